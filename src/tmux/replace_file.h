// Replacing a file through a temporary file of a fixed name beside it, for the
// files whose temporary name is part of their contract (the pane map's
// "<map>.tmp", the settings file's "<settings>.vorby.tmp").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::tmux {

// Writes data to tmpPath with exactly `mode`, flushes it to disk when `sync`
// is set, and renames it over path, so readers see the old or the new file and
// never a part. The caller makes sure no one else writes tmpPath at the same
// time. The temporary file is removed when any step fails.
Result<void> replaceFile(const std::string& path, const std::string& tmpPath, std::string_view data,
                         mode_t mode, bool sync = true);

}  // namespace vorby::tmux
