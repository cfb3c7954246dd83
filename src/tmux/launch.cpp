/*
 * Supplies the steps around starting Claude Code in a new tmux session: its name, permission flag
 * and environment, the folder's entry in Claude Code's user file, and the wait for the session id
 * to show up in the pane map. The steps do not call one another. Name counter and user-file lock
 * are shared by the whole process. Updating the user file is best effort and reports nothing,
 * while a bad permission mode is an error.
 */
#include "tmux/launch.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/json_text.h"
#include "base/text.h"
#include "sys/fs.h"
#include "tmux/pane_map.h"
#include "transcript/claude_paths.h"

namespace vorby::tmux {
namespace {

constexpr std::string_view kTrustTmpSuffix = ".vorby-trust-tmp";
constexpr auto kHookPoll = std::chrono::milliseconds(250);

// Claude Code's user file is a few hundred kilobytes at most; refuse absurd sizes.
constexpr int64_t kUserFileLimit = 64 << 20;

// Reads through a document and notes whether any number would be written back
// changed: an integer too large for 64 bits (held as a rounded double) or a
// number beyond a double's range (held as infinity, written as null).
class LossyNumberCheck : public nlohmann::json_sax<json> {
 public:
  bool lossy = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // The parser delivers an integer too large for 64 bits as a float, but with its original text.
  // 18446744073709551616 thus arrives without ".", "e" or "E" and is marked lossy, while 1.5
  // passes.
  bool number_float(number_float_t v, const string_t& s) override {
    if (s.find_first_of(".eE") == string_t::npos || !std::isfinite(v)) lossy = true;
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

std::mutex& trustMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The result starts with a space so that it can be appended to a command. skip wins before mode is
// even checked, and only a mode found in kPermModes reaches the command text.
Result<std::string> claudePermSuffix(bool skip, std::string_view mode) {
  if (skip) return std::string(" --dangerously-skip-permissions");
  if (mode.empty() || mode == "default") return std::string();
  for (std::string_view m : kPermModes)
    if (m == mode) return " --permission-mode " + std::string(mode);
  return fail("invalid permission_mode {} (want default|acceptEdits|plan|bypassPermissions)",
              goQuote(mode));
}

uint64_t nextNameCounter() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

// Four bytes make eight hex digits, the length canonicalTmuxName uses for longer ids. If random is
// empty or fails, the counter fills in, starting with "cc-00000001".
std::string newTmuxNameWith(const std::function<bool(std::span<uint8_t>)>& random) {
  uint8_t b[4] = {};
  if (random && random(b))
    return fmt::format("cc-{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
  return fmt::format("cc-{:08x}", nextNameCounter());
}

std::string newTmuxName() {
  return newTmuxNameWith([](std::span<uint8_t> buf) {
    // An error (-1) or a short read both count as failure and lead to the counter.
    return ::getrandom(buf.data(), buf.size(), 0) == static_cast<ssize_t>(buf.size());
  });
}

std::vector<std::string> sandboxEnvArgsFor(bool skip, bool root) {
  if (skip && root) return {"-e", "IS_SANDBOX=1"};
  return {};
}

std::vector<std::string> sandboxEnvArgs(bool skip) {
  return sandboxEnvArgsFor(skip, ::geteuid() == 0);
}

Result<std::string> absolutePath(std::string_view dir) {
  if (dir.starts_with('/')) return sys::cleanPath(dir);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail("getwd: {}", std::strerror(errno));
  return sys::joinPath(buf, dir);
}

void trustFolder(std::string_view dir) {
  auto abs = absolutePath(dir);
  if (!abs || sys::homeDir().empty()) return;
  std::string path = sys::linkTarget(transcript::claudeUserFile());

  // Held from reading to replacing, so that two threads cannot each write back a copy lacking the
  // other's entry.
  std::lock_guard lock(trustMu());
  auto text = sys::readFile(path, kUserFileLimit);
  if (!text) return;
  LossyNumberCheck check;
  // Checked before the document is built, since a rounded number can no longer be recognised
  // there.
  if (!json::sax_parse(*text, &check) || check.lossy) return;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;

  // operator[] adds a null member when the key is absent; the next line turns that, or any other
  // non-object, into an object.
  json& projects = doc["projects"];
  if (!projects.is_object()) projects = json::object();
  json& entry = projects[*abs];
  if (!entry.is_object()) entry = json::object();
  // An entry already true ends here without a write; false or a non-boolean is overwritten.
  if (auto it = entry.find("hasTrustDialogAccepted");
      it != entry.end() && it->is_boolean() && it->get<bool>())
    return;
  entry["hasTrustDialogAccepted"] = true;

  std::string out;
  try {
    // Strict handling throws on invalid UTF-8, for instance in the folder's path, and the file
    // then stays as it was.
    out = doc.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return;
  }
  (void)sys::replaceFile(path, path + std::string(kTrustTmpSuffix), out, 0600);
}

// The map is read at least once, even with a limit of zero. An empty result means either timeout
// or stop.
std::string waitNewSessionId(std::string_view name, std::chrono::milliseconds limit,
                             std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    if (auto m = loadPaneMap()) {
      for (const auto& [pane, e] : *m)
        if (e.Name == name && !e.Sid.empty()) return e.Sid;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) return "";
    std::unique_lock lock(mu);
    // Nothing notifies cv; it serves as a sleep that a stop request can interrupt. With 100 ms
    // left it waits 100, not 250.
    cv.wait_for(lock, stop, std::min<std::chrono::nanoseconds>(kHookPoll, deadline - now),
                [] { return false; });
  }
}

}  // namespace vorby::tmux
