// What a request line and its headers carry, one field per input line:
//   1. a path to percent-decode
//   2. a raw query string (and the Origin-style URL read from the same text)
//   3. a Range header
//   4. the size of the file it is asked of (decimal; 1000 when it does not parse)
//   5. a Last-Event-ID header
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "http/file_server.h"
#include "http/url.h"

using namespace vorby::http;

namespace {

std::string percentAll(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  std::vector<std::string_view> f;
  while (f.size() < 4) {
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    f.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  f.push_back(in);
  f.resize(5);

  // The path.
  for (Plus plus : {Plus::literal, Plus::space}) {
    if (auto d = percentDecode(f[0], plus))
      FUZZ_CHECK(d->size() <= f[0].size(), "decoding shrinks");
  }
  auto escaped = escapePath(f[0]);
  FUZZ_CHECK(percentDecode(escaped, Plus::literal) == std::string(f[0]),
             "an escaped path decodes back");

  // The query.
  for (std::string_view name : {"session", "path", "tail"}) (void)queryValue(f[1], name);
  std::string pair = percentAll(f[0]) + "=" + percentAll(f[4]);
  FUZZ_CHECK(queryValue(pair, std::string(f[0])) == std::string(f[4]),
             "an encoded pair is found by its name with its value");
  if (auto host = urlHost(f[1]))
    FUZZ_CHECK(host->size() < f[1].size(), "the host is part of the URL");

  // The range of a file.
  int64_t fileSize = 1000;
  if (!vorby::parseInt64(f[3], &fileSize) || fileSize < 0) fileSize = 1000;
  std::vector<ByteRange> ranges;
  if (parseRange(f[2], fileSize, &ranges)) {
    for (const auto& r : ranges) {
      FUZZ_CHECK(r.start >= 0 && r.length >= 1, "a range holds a byte");
      FUZZ_CHECK(r.start < fileSize && r.length <= fileSize - r.start, "a range lies in the file");
    }
  }

  // The resume offset of an event stream.
  int64_t offset = 0;
  if (vorby::parseInt64(f[4], &offset)) {
    int64_t again = 0;
    FUZZ_CHECK(vorby::parseInt64(std::to_string(offset), &again) && again == offset,
               "an offset's decimal form reads back");
    FUZZ_CHECK(f[4].find_first_not_of("-0123456789") == std::string_view::npos,
               "an offset is a decimal number");
  }
  return 0;
}
