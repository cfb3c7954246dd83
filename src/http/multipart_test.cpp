/*
 * Runs the multipart parser against bodies built as strings and compares the resulting forms, or
 * the exact error kinds and messages. Small helpers assemble parts into a framed body, and a fake
 * source deals it out in chunks of a chosen size, so the same body can be cut at many places. The
 * fixture gives each parsing test its own spill directory and limits, which a test adjusts before
 * it parses. After the test body has ended and its forms are destroyed, the fixture checks that no
 * file and no descriptor is left. The boundary tests at the end need none of this and run without
 * the fixture.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorby::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Hands out the body `chunk` bytes at a time; fails after `failAfter` bytes
// when that is set.
class ChunkSource : public BodySource {
 public:
  // chunk must be above zero: a read that returns 0 bytes means the end of the body. The default
  // failAfter is the largest size_t, an offset no body reaches.
  ChunkSource(std::string body, size_t chunk, size_t failAfter = std::string::npos)
      : body_(std::move(body)), chunk_(chunk), failAfter_(failAfter) {}
  Result<size_t> read(char* buf, size_t n) override {
    // Counted before the failure check, so a read that fails counts too.
    ++reads;
    if (off_ >= failAfter_) return fail("connection reset");
    // The smallest of four bounds wins. With chunk 10 and failAfter 500, fifty reads return 10
    // bytes each and the next one fails. Once the body is used up the third bound is 0, which
    // gives the end-of-body result.
    size_t k = std::min({n, chunk_, body_.size() - off_, failAfter_ - off_});
    body_.copy(buf, k, off_);
    off_ += k;
    return k;
  }
  int reads = 0;

 private:
  std::string body_;
  size_t chunk_;
  size_t off_ = 0;
  size_t failAfter_;
};

struct Part {
  std::string headers;  // without the final empty line
  std::string content;
};

// The line break written after p.content belongs to the delimiter that follows, so a parser must
// not return it as content. The preamble and epilogue put bytes on both sides of the framing that
// must not show up in the form.
std::string body(const std::string& boundary, const std::vector<Part>& parts,
                 const std::string& nl = "\r\n") {
  std::string b = "preamble to ignore" + nl;
  for (const Part& p : parts) b += "--" + boundary + nl + p.headers + nl + nl + p.content + nl;
  return b + "--" + boundary + "--" + nl + "epilogue";
}

// Name and filename go in unescaped, so a caller that wants a quote in them passes the backslash
// as well. The break between the two headers is CRLF whatever line break body() is given.
Part filePart(const std::string& name, const std::string& filename, const std::string& content) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
              "\"\r\nContent-Type: image/png",
          content};
}

Part valuePart(const std::string& name, const std::string& value) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"", value};
}

// The count includes the descriptor the directory iterator itself holds open. Both calls include
// it, so it cancels out when two counts are compared.
size_t openFds() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

class Multipart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and tmpl
    // holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vorby-multipart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    limits_.spillDir = dir_;
    fdsBefore_ = openFds();
  }
  void TearDown() override {
    // Whatever happened, nothing is left on disk and no descriptor stays open.
    EXPECT_TRUE(fs::is_empty(dir_));
    // Forms are locals of the test body and are gone by now, so a descriptor still open here was
    // not released by its owner. A test that opens a file of its own must close it before it ends.
    EXPECT_EQ(openFds(), fdsBefore_);
    fs::remove_all(dir_);
  }
  Result<MultipartForm> parse(const std::string& b, size_t chunk = 1 << 16,
                              const std::string& boundary = "XyZ") {
    ChunkSource src(b, chunk);
    return parseMultipartForm(src, boundary, limits_);
  }

  fs::path dir_;
  MultipartLimits limits_;
  size_t fdsBefore_ = 0;
};

// Content that looks almost like a delimiter must come through untouched,
// however the body is cut into reads.
TEST_F(Multipart, PartsSurviveEveryChunking) {
  // The s suffix keeps the zero byte; a plain literal would be cut off there. The text has the
  // boundary run on into other characters, cut short, split by a blank and followed by a zero
  // byte, and it both starts and ends with such a near miss.
  const std::string tricky =
      "\r\n--XyZz is content\r\n--Xy\r\n-- XyZ\n--XyZ\x00\xff end\r\n\r\n--XyZnot"s;
  // Five parts give two values and two files. An empty filename counts as none, so "empty" becomes
  // a value; filename* is percent-decoded as UTF-8; the part whose disposition is attachment is
  // dropped without an error.
  const std::string b =
      body("XyZ",
           {valuePart("session", "cc-1234"),
            filePart("file", "a/b/photo \\\"1\\\".PNG", tricky),
            {"Content-Disposition: form-data; name=\"other\"; filename*=UTF-8''%E5%9B%BE.jpg", ""},
            {"Content-Disposition: form-data; name=\"empty\"; filename=\"\"", "v"},
            {"Content-Disposition: attachment; name=\"skipped\"", "gone"}});
  // Chunk 1 puts a read edge inside every delimiter and header, while 1 << 16 offers the whole
  // body at once.
  for (size_t chunk : {1, 2, 3, 7, 64, 1 << 16}) {
    auto form = parse(b, chunk);
    ASSERT_TRUE(form) << chunk << ": " << form.error().message;
    ASSERT_EQ(form->values.size(), 2u);
    EXPECT_EQ(form->values[0], (std::pair<std::string, std::string>{"session", "cc-1234"}));
    EXPECT_EQ(form->values[1], (std::pair<std::string, std::string>{"empty", "v"}));
    const FormFile* f = form->file("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename(), "a/b/photo \"1\".PNG");
    EXPECT_EQ(f->contentType(), "image/png");
    EXPECT_EQ(*f->readAll(), tricky) << chunk;
    EXPECT_EQ(f->size(), static_cast<int64_t>(tricky.size()));
    ASSERT_NE(form->file("other"), nullptr);
    EXPECT_EQ(form->file("other")->filename(), "图.jpg");
    EXPECT_EQ(form->file("other")->size(), 0);
    EXPECT_EQ(form->file("skipped"), nullptr);
  }
}

TEST_F(Multipart, LineFeedOnlyBodies) {
  // The line feed inside the content must survive, although a line feed also starts the delimiter
  // here.
  auto form = parse(body("XyZ", {filePart("file", "x.txt", "one\ntwo")}, "\n"), 5);
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(*form->file("file")->readAll(), "one\ntwo");
}

TEST_F(Multipart, FilesSpillPastTheMemoryBudget) {
  limits_.memoryBytes = 10;
  const std::string ten(10, 'a'), six(6, 'b'), big(200000, 'c');
  auto form = parse(body("XyZ", {filePart("a", "a", ten)}), 3);
  ASSERT_TRUE(form);
  // Ten bytes against a budget of ten: the budget is inclusive.
  EXPECT_TRUE(form->file("a")->inMemory());

  form = parse(
      body("XyZ", {filePart("a", "a", six), filePart("b", "b", six), filePart("c", "c", big)}),
      5);  // small reads: "b" is partly in memory when it spills
  ASSERT_TRUE(form) << form.error().message;
  // The earlier form still holds its ten bytes while this body is parsed, yet "a" stays in memory,
  // so the budget belongs to one call and not to the process.
  EXPECT_TRUE(form->file("a")->inMemory());
  EXPECT_FALSE(form->file("b")->inMemory());  // 6 + 6 passes the budget of 10
  EXPECT_FALSE(form->file("c")->inMemory());
  EXPECT_EQ(*form->file("b")->readAll(), six);
  // Spilled files have no name on disk even while the form lives.
  EXPECT_TRUE(fs::is_empty(dir_));

  FILE* out = ::tmpfile();
  ASSERT_NE(out, nullptr);
  auto n = form->file("c")->copyTo(::fileno(out));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, static_cast<int64_t>(big.size()));
  std::string back(big.size(), '\0');
  // Copying has moved the file offset to the end, so the content is read back from an explicit
  // offset of 0.
  ASSERT_EQ(::pread(::fileno(out), back.data(), back.size(), 0), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(back, big);
  ::fclose(out);
}

TEST_F(Multipart, BodyLimitIsExactToTheByte) {
  limits_.memoryBytes = 16;  // the file spills before the limit is reached
  const std::string b = body("XyZ", {filePart("file", "f.bin", std::string(5000, 'z'))});
  for (size_t chunk : {1, 1000, 1 << 16}) {
    limits_.maxBodyBytes = static_cast<int64_t>(b.size());
    EXPECT_TRUE(parse(b, chunk)) << chunk;
    // The byte over the limit is the last one of the epilogue. The form is complete by then, and
    // the parse must fail all the same.
    limits_.maxBodyBytes = static_cast<int64_t>(b.size()) - 1;
    auto form = parse(b, chunk);
    ASSERT_FALSE(form) << chunk;
    EXPECT_EQ(form.error().kind, ErrorKind::tooLarge);
    EXPECT_EQ(form.error().message, "request body too large");
  }
  // The epilogue counts: the body is what the limit is about.
  limits_.maxBodyBytes = static_cast<int64_t>(b.size());
  auto form = parse(b + "x");
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().kind, ErrorKind::tooLarge);
}

TEST_F(Multipart, NeverReadsFarPastTheLimit) {
  limits_.maxBodyBytes = 100;
  // The source would hand out 65536 bytes per read, so only the size the parser asks for keeps it
  // near the limit. Asking for just 100 bytes first would take a second read to find the excess.
  // The source is built here because parse() hides its read counter.
  ChunkSource src(std::string(1 << 20, 'p'), 1 << 16);
  auto form = parseMultipartForm(src, "XyZ", limits_);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().kind, ErrorKind::tooLarge);
  EXPECT_EQ(src.reads, 1);  // one read of 101 bytes proves it
}

TEST_F(Multipart, TruncatedBodiesFail) {
  // The file has ten bytes, so late cuts can hit after it has spilled, and TearDown then checks
  // the cleanup on the error path.
  limits_.memoryBytes = 8;
  const std::string b = body("XyZ", {valuePart("v", "value"), filePart("file", "f", "0123456789")});
  const size_t complete = b.find("--XyZ--") + 7;  // the close delimiter is all that is needed
  for (size_t cut = 0; cut < b.size(); ++cut) {
    auto form = parse(b.substr(0, cut), 3);
    if (cut >= complete) {
      EXPECT_TRUE(form) << cut;
    } else {
      ASSERT_FALSE(form) << cut;
      EXPECT_EQ(form.error().kind, ErrorKind::invalid);
      // Only the start is compared, which leaves the rest of the message free to say where the
      // body stopped.
      EXPECT_TRUE(form.error().message.starts_with("multipart: body ended")) << cut;
    }
  }
}

TEST_F(Multipart, WrongOrMissingBoundaryInBody) {
  // With another boundary the whole body reads as preamble. The last text below is longer than one
  // 65536-byte chunk, so the search must also carry on across reads.
  const std::string b = body("Other", {filePart("file", "f", "data")});
  for (const std::string& text :
       {b, std::string(), std::string("\r\n"), std::string(100000, 'x')}) {
    auto form = parse(text);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().message, "multipart: body ended before the first boundary");
  }
  // A close delimiter at once is an empty form.
  auto form = parse("--XyZ--");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->file("file"), nullptr);
}

TEST_F(Multipart, DamagedFraming) {
  // The wanted message is compared in full. In the first case the blank makes the line a
  // delimiter, but its bare line feed doesn't match the CRLF set by the first boundary line. The
  // large header has 20000 bytes against the default limit of 16384.
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"boundary then LF in a CRLF body",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ \nrest",
       "multipart: malformed boundary line"},
      {"single dash after boundary",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ-x",
       "multipart: malformed boundary line"},
      {"header without colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nv\r\n--XyZ--",
       "multipart: malformed part header line"},
      {"header block too large",
       "--XyZ\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\nv\r\n--XyZ--",
       "multipart: part headers too large"},
      {"unterminated quote",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--",
       "multipart: bad Content-Disposition: unterminated quoted parameter"},
  };
  for (const auto& c : cases) {
    auto form = parse(c.body, 5);
    ASSERT_FALSE(form) << c.name;
    EXPECT_EQ(form.error().message, c.want) << c.name;
  }
}

TEST_F(Multipart, TooManyPartsAndValues) {
  limits_.maxParts = 3;
  std::vector<Part> parts(4, valuePart("v", "x"));
  auto form = parse(body("XyZ", parts));
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "multipart: too many parts");

  // The part limit goes back up so that only the value limit can fail: five bytes against four.
  limits_.maxParts = 1000;
  limits_.maxValueBytes = 4;
  form = parse(body("XyZ", {valuePart("v", "12345")}));
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "multipart: form values too large");
}

TEST_F(Multipart, SourceErrorsAndDeadline) {
  limits_.memoryBytes = 4;  // a spilled file is open when the error comes
  const std::string b = body("XyZ", {filePart("file", "f", std::string(1000, 'q'))});
  // Offset 500 lies inside the file's content, well past the four bytes allowed in memory.
  ChunkSource broken(b, 10, 500);
  auto form = parseMultipartForm(broken, "XyZ", limits_);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "read body: connection reset");

  // Each read takes a second on this clock; the deadline is three seconds out.
  auto t = std::chrono::steady_clock::time_point{};
  // Time moves on each call of the clock, not on each read, so the test relies on the parser
  // asking once before every read.
  limits_.now = [&t] { return t += std::chrono::seconds(1); };
  limits_.deadline = std::chrono::steady_clock::time_point{} + std::chrono::seconds(3);
  ChunkSource slow(b, 10);
  form = parseMultipartForm(slow, "XyZ", limits_);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "read body: request deadline passed");
  // The clock gives 1, 2 and 3 seconds. The first two are before the deadline and allow a read;
  // the third equals it, and that already counts as passed.
  EXPECT_EQ(slow.reads, 2);
}

TEST(MultipartBoundary, FromContentType) {
  EXPECT_EQ(*multipartBoundary("multipart/form-data; boundary=abc"), "abc");
  // Media type and parameter names match in any letter case, and a quoted value may hold blanks
  // and punctuation, though not a blank at the end.
  EXPECT_EQ(*multipartBoundary("Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b'()+_,-./:=?\""),
            "a b'()+_,-./:=?");
  EXPECT_EQ(*multipartBoundary("multipart/form-data; boundary=----WebKitFormBoundaryx7Jq"),
            "----WebKitFormBoundaryx7Jq");
  // An empty boundary, quoted or not, gives the same error as a missing one. A header that doesn't
  // parse, such as one with a stray "b" parameter without a value, is reported like a wrong media
  // type.
  struct Case {
    const char* ct;
    const char* want;
  } bad[] = {
      {"", "request Content-Type isn't multipart/form-data"},
      {"text/plain; boundary=abc", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=abc", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"a\r\nb\"", "invalid multipart boundary"},
      {"multipart/form-data; boundary=\"ends \"", "invalid multipart boundary"},
      {"multipart/form-data; boundary=a;b", "request Content-Type isn't multipart/form-data"},
  };
  for (const auto& c : bad) {
    auto b = multipartBoundary(c.ct);
    ASSERT_FALSE(b) << c.ct;
    EXPECT_EQ(b.error().message, c.want) << c.ct;
  }
  // RFC 2046 allows at most 70 characters, so 71 is the first length refused.
  EXPECT_FALSE(multipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')));
  EXPECT_TRUE(multipartBoundary("multipart/form-data; boundary=" + std::string(70, 'a')));
}

}  // namespace
}  // namespace vorby::http
