#include "claude/trust.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/json_depth.h"
#include "base/json_text.h"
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

std::optional<std::string> withFolderTrusted(std::string_view text, const std::string& absDir) {
  json doc = parseJsonLimited(text, "user file").value_or(json());
  if (!doc.is_object()) return std::nullopt;
  LossyNumberCheck check;
  if (!json::sax_parse(text, &check) || check.lossy) return std::nullopt;

  json& projects = doc["projects"];
  if (!projects.is_object()) projects = json::object();
  json& entry = projects[absDir];
  if (!entry.is_object()) entry = json::object();
  if (auto it = entry.find("hasTrustDialogAccepted");
      it != entry.end() && it->is_boolean() && it->get<bool>())
    return std::nullopt;
  entry["hasTrustDialogAccepted"] = true;

  std::string out;
  try {
    out = doc.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return out;
}

void trustFolder(std::string_view dir, const std::string& userFile) {
  auto abs = absolutePath(dir);
  if (!abs || userFile.empty()) return;
  std::string path = sys::linkTarget(userFile);

  std::lock_guard lock(trustMu());
  auto text = sys::readRegularFile(path, kUserFileLimit);
  if (!text) return;
  auto out = withFolderTrusted(*text, *abs);
  if (!out) return;
  (void)sys::writeFileAtomic(path, *out, 0600);
}

}  // namespace vorby::claude
