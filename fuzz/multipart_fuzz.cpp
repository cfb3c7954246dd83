// An upload's body. The input's first line is the request's Content-Type
// header; the rest is the body, handed to the parser in reads whose size the
// header line's length picks. Small limits make every limit and the move of
// large files to a temporary file reachable.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_check.h"
#include "http/multipart.h"

using namespace vorby::http;

namespace {

class Chunks : public BodySource {
 public:
  Chunks(std::string_view body, size_t chunk) : body_(body), chunk_(chunk) {}
  vorby::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, body_.size()});
    body_.copy(buf, k);
    body_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view body_;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view contentType = in.substr(0, nl), body = in.substr(nl + 1);
  auto boundary = multipartBoundary(contentType);
  if (!boundary) return 0;
  FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70, "a boundary has 1 to 70 characters");

  MultipartLimits limits{
      .maxBodyBytes = 16 << 10,
      .memoryBytes = 512,
      .maxValueBytes = 1024,
      .maxParts = 16,
      .maxHeaderBytes = 512,
  };
  Chunks src(body, contentType.size() % 7 == 0 ? 4096 : contentType.size() % 7);
  auto form = parseMultipartForm(src, *boundary, limits);
  if (!form) {
    FUZZ_CHECK(form.error().kind != vorby::ErrorKind::tooLarge ||
                   body.size() > size_t(limits.maxBodyBytes),
               "only a body above the limit is too large");
    return 0;
  }
  FUZZ_CHECK(body.size() <= size_t(limits.maxBodyBytes), "a body above the limit fails");
  FUZZ_CHECK(form->values.size() + form->files.size() <= limits.maxParts, "parts are limited");
  int64_t total = 0, inMemory = 0;
  for (const auto& [name, value] : form->values) total += int64_t(name.size() + value.size());
  for (const auto& [name, file] : form->files) {
    auto content = file.readAll();
    FUZZ_CHECK(content && int64_t(content->size()) == file.size(), "a file reads back whole");
    total += file.size();
    if (file.inMemory()) inMemory += file.size();
  }
  FUZZ_CHECK(total <= int64_t(body.size()), "parts are made of the body's bytes");
  FUZZ_CHECK(inMemory <= limits.memoryBytes, "files in memory stay within the budget");
  return 0;
}
