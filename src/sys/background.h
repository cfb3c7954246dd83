// Handing the rest of a short command's work to a background process, so that
// a caller waiting for the command is not held by it.
#pragma once

namespace vorby::sys {

// Forks and ends the calling process at once with status 0, without running
// destructors or exit handlers: nothing it holds is released or flushed, and
// its descriptors (a held flock(2) included) stay open in the copy. Returns
// only in the copy, which leads a session of its own (out of the caller's
// process group and terminal) and has /dev/null as its standard streams, so a
// caller reading our output to its end does not wait for it. When the fork
// fails it returns in the calling process, which then does the work itself.
void continueInBackground();

}  // namespace vorby::sys
