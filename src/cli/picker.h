// The full-screen chooser of `vorby attach` and `vorby new`: directories with
// sessions, a directory's sessions, and a directory browser; single key
// presses in raw mode, drawing on the alternate screen, the terminal restored
// on every way out. The loops take their input, output and screen size
// through PickerIO, so they run against scripted keys in tests.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/picker_draw.h"
#include "cli/session_list.h"

namespace vorby::cli {

enum class Key {
  kNone,
  kUp,
  kDown,
  kRight,
  kLeft,
  kEnter,
  kEscape,
  kQuit,
  kRefresh,
  kNew,
  kPerm,
  kSkip,
  kError
};

// A source of input bytes. next(timeoutMs) answers a byte, -1 when none
// arrived in time (timeoutMs 0: none waiting), -2 on error or end of input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int next(int timeoutMs) = 0;
};

// Decodes one key press. A lone ESC (nothing waiting after it) is escape; an
// arrow key's bytes arrive together.
Key readKey(ByteSource& in);

struct PickerIO {
  ByteSource& in;
  std::function<void(const std::string&)> write;  // sends a drawn screen
  std::function<Screen()> size;                   // the terminal's size now
  Lang lang = Lang::en;                           // of the texts drawn
};

struct PickerResult {
  std::string action;  // "attach", "new" or empty (left without a choice)
  std::string sid;
  std::string dir;
  sessionOpts opts;
};

// The picker loop over the groups that `load` returns (called again on "r").
PickerResult pickerLoop(PickerIO& io, const std::function<Result<std::vector<dirGroup>>()>& load,
                        std::vector<dirGroup> groups, const std::string& cwd,
                        const std::string& home, sessionOpts opts);

// The directory browser; answers the chosen directory, or nothing.
std::optional<std::string> pickDir(PickerIO& io, const std::string& start, sessionOpts& opts,
                                   const std::string& home);

// Subdirectories of dir (symbolic links to directories included), without
// hidden ones, sorted by lower-cased name; none when unreadable.
std::vector<std::string> subdirs(const std::string& dir);

// The real terminal versions: standard input must be a terminal.
// A stop request ends them as if the user had quit. `home` is shown as "~".
Result<PickerResult> runPicker(std::stop_token stop, sessionOpts opts,
                               const std::function<Result<std::vector<CLISessionRow>>()>& rows,
                               const std::string& home, Lang lang = Lang::en);
// Answers the chosen directory (nullopt: left without a choice); updates opts.
Result<std::optional<std::string>> browseDir(std::stop_token stop, const std::string& start,
                                             sessionOpts& opts, const std::string& home,
                                             Lang lang = Lang::en);

bool stdinIsTTY();

}  // namespace vorby::cli
