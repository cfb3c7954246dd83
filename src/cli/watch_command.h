// `vorby watch`: the state of every live session as the running service sees
// it (GET /sse/events), printed as lines for a person or, with --json, as one
// JSON object per line for a script (a notifier, a chat bot).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lang.h"
#include "cli/commands.h"

namespace vorby::cli {

Result<int> runWatch(const std::vector<std::string>& args, const Invocation& inv);

// The data of the Server-Sent Events in an HTTP response body as it arrives
// (chunked transfer coding undone when `chunked`): feed it bytes, get the
// events it completed. Comments (": ping") are dropped; a malformed chunk
// size ends the stream (failed()).
class EventStreamDecoder {
 public:
  explicit EventStreamDecoder(bool chunked) : chunked_(chunked) {}
  std::vector<std::string> feed(std::string_view bytes);
  bool failed() const { return failed_; }

 private:
  std::vector<std::string> events(std::string_view body);
  bool chunked_;
  bool failed_ = false;
  bool ended_ = false;  // the last chunk came
  std::string raw_;     // undecoded chunked bytes
  int64_t left_ = 0;    // bytes left in the current chunk; -1 while its CRLF is due
  std::string text_;    // event text not yet complete
};

// The terminal lines of one event (each ending in "\n"), every outside text
// display-safe: the time, the tmux session, the state in words, the title and
// the folder; for a menu, its question, the command or diff it asks about and
// its options. Empty for an event that does not parse.
std::string formatWatchEvent(std::string_view event, Lang lang, const std::string& home,
                             std::string_view time);

}  // namespace vorby::cli
