#include "claude/trust.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/display_safe.h"
#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/log.h"
#include "claude/claude_paths.h"
#include "sys/fs.h"

namespace vorby::claude {
namespace {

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
  bool number_float(number_float_t v, const string_t& s) override {
    // An integer too large for 64 bits arrives here as a float whose text has no '.', 'e' or 'E':
    // 18446744073709551616 does, while 18446744073709551615 still goes to number_unsigned.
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

Result<std::string> absolutePath(std::string_view dir) {
  if (dir.starts_with('/')) return sys::cleanPath(dir);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail("getwd: {}", std::strerror(errno));
  return sys::joinPath(buf, dir);
}

Result<std::optional<std::string>> withFolderTrusted(std::string_view text,
                                                     const std::string& absDir) {
  auto parsed = parseJsonLimited(text, "user file");
  if (!parsed) return std::unexpected(parsed.error());
  json doc = std::move(*parsed);
  if (!doc.is_object()) return fail("not a JSON object");
  LossyNumberCheck check;
  if (!json::sax_parse(text, &check) || check.lossy)
    return fail("holds a number that would not be written back as it stands");

  json& projects = doc["projects"];
  if (!projects.is_object()) projects = json::object();
  json& entry = projects[absDir];
  if (!entry.is_object()) entry = json::object();
  if (auto it = entry.find("hasTrustDialogAccepted");
      it != entry.end() && it->is_boolean() && it->get<bool>())
    return std::optional<std::string>();
  entry["hasTrustDialogAccepted"] = true;

  std::string out;
  try {
    out = doc.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return fail("cannot be written back: {}", e.what());
  }
  return std::optional<std::string>(std::move(out));
}

namespace {

Result<void> markTrusted(std::string_view dir, const std::string& path) {
  auto abs = absolutePath(dir);
  if (!abs) return std::unexpected(abs.error());

  std::lock_guard lock(trustMu());
  // Until Claude Code has run once there is no user file, and making one here
  // would be guessing at its contents.
  auto text = sys::readRegularFileIfExists(path, kUserFileLimit);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  auto out = withFolderTrusted(**text, *abs);
  if (!out) return std::unexpected(out.error());
  if (!*out) return {};
  return sys::writeFileAtomic(path, **out, 0600);
}

}  // namespace

void trustFolder(std::string_view dir, const std::string& userFile) {
  if (userFile.empty()) return;
  // Claude Code then shows its trust dialog, which the user can answer, so the
  // launch goes on; the log says why it had to.
  std::string path = sys::linkTarget(userFile);
  if (auto ok = markTrusted(dir, path); !ok)
    logf(kLogMain, "cannot mark {} trusted in {}: {}", displaySafe(dir, kDisplayPathMaxChars),
         displaySafe(path, kDisplayPathMaxChars), displaySafe(ok.error().message));
}

}  // namespace vorby::claude
