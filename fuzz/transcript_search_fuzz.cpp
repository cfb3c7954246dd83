// Search over transcript lines: tool output, fetched pages and pasted text all
// end up in them. The input is a transcript, searched for a literal with letters
// folding and for an expression; every hit must lie on a line of the input, and
// its snippet must be valid UTF-8 without a control character, since snippets
// are printed to terminals as they are.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "transcript/search.h"

using namespace vorby::transcript;

namespace {

bool printable(std::string_view s) {
  if (vorby::validUTF8(s) != s) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
  }
  return true;
}

void search(const std::string& path, std::string_view text, const SearchQuery& q) {
  auto m = Matcher::compile(q);
  if (!m) return;
  auto hits = searchFile(path, **m, {}, 0);
  for (const auto& h : hits.hits) {
    FUZZ_CHECK(h.start >= 0 && h.start < h.cursor && h.cursor <= int64_t(text.size()) &&
                   text[size_t(h.cursor - 1)] == '\n' &&
                   (h.start == 0 || text[size_t(h.start - 1)] == '\n'),
               "a hit is a whole line of the input");
    FUZZ_CHECK(printable(h.before) && printable(h.match) && printable(h.after),
               "a snippet is printable UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  int fd = ::memfd_create("transcript", 0);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < in.size()) {
    ssize_t n = ::write(fd, in.data() + done, in.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  search(path, in, {.pattern = "e"});
  search(path, in, {.pattern = "[a-z]+\\s", .regexp = true, .caseSensitive = true});
  ::close(fd);
  return 0;
}
