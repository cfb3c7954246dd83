// The tmux session listing: whatever tmux prints (names and paths are the
// user's own text), the parser keeps one record per non-empty session name.
#include <string>
#include <unordered_set>

#include "fuzz/fuzz_check.h"
#include "tmux/adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  std::unordered_set<std::string> names;
  for (const auto& p : vorby::tmux::parsePaneListing(in)) {
    FUZZ_CHECK(!p.Name.empty(), "a listed session has a name");
    FUZZ_CHECK(names.insert(p.Name).second, "one record per session name");
    FUZZ_CHECK(p.StatusLines >= 0 && p.StatusLines <= 5, "status lines lie in 0..5");
    FUZZ_CHECK(p.Name.find('\n') == std::string::npos && p.Cwd.find('\n') == std::string::npos,
               "no field spans lines");
  }
  int n = vorby::tmux::statusLineCount(in);
  FUZZ_CHECK(n >= 0 && n <= 5, "status lines lie in 0..5");
  return 0;
}
