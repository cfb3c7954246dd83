#include "http/static_ui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "api/testing/test_services.h"
#include "http/file_server.h"
#include "http/testing/http_test_client.h"

namespace vorby::api {
namespace {

using http::testing::request;
namespace fs = std::filesystem;

class StaticUITest : public ::testing::Test {
 protected:
  StaticUITest() : server_(svc_.handler()) {}
  ~StaticUITest() override {
    setServedUIDir("");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // A tree on disk with a version, an index, an asset and an old mtime.
  void useDiskTree() {
    dir_ = fs::temp_directory_path() / ("vorby-ui-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "assets");
    std::ofstream(dir_ / "VERSION") << "9.9.9\n";
    std::ofstream(dir_ / "index.html") << "<!doctype html><title>disk</title>";
    std::ofstream(dir_ / "assets" / "app.js") << "console.log(1)";
    struct utimbuf t {
      1700000000, 1700000000
    };
    ::utime((dir_ / "assets" / "app.js").c_str(), &t);
    setServedUIDir(dir_.string());
  }
  int port() { return server_.port(); }
  testing::TestServices svc_;
  http::testing::TestServer server_;
  fs::path dir_;
};

TEST_F(StaticUITest, EmbeddedShellAndFallback) {
  auto root = request(port(), "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<!doctype html>"), std::string::npos);
  for (const char* p :
       {"/some/client/route", "/missing.js", "/a/../../etc/passwd", "/%2e%2e/x", "/bad%zzescape"}) {
    auto r = request(port(), "GET", p);
    if (r.status == 301) continue;  // unclean paths are redirected first
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, root.body) << p;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << p;
  }
  auto idx = request(port(), "GET", "/index.html");
  EXPECT_EQ(idx.status, 301);
  EXPECT_EQ(idx.header("location"), "./");
  auto ver = request(port(), "GET", "/VERSION");
  EXPECT_EQ(ver.status, 200);
  EXPECT_EQ(ver.header("content-type"), "text/plain; charset=utf-8");
  // Six bytes is the shortest three-part version with its newline, as in "0.1.0\n".
  EXPECT_TRUE(ver.body.size() >= 6 && ver.body.back() == '\n');
  EXPECT_EQ(ver.header("last-modified"), "");  // embedded files carry no time
}

TEST_F(StaticUITest, ByteRanges) {
  // Both ends are inclusive, so 0-2 is three bytes.
  auto r = request(port(), "GET", "/VERSION", {{"Range", "bytes=0-2"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 3u);
  // Compares only up to the slash: the total after it changes with the version's length.
  EXPECT_EQ(r.header("content-range").substr(0, 10), "bytes 0-2/");
  EXPECT_EQ(request(port(), "GET", "/VERSION", {{"Range", "bytes=999-"}}).status, 416);
  EXPECT_EQ(request(port(), "GET", "/VERSION", {{"Range", "bytes=-2"}}).status, 206);
}

TEST_F(StaticUITest, SwitchToDiskTreeWithConditionalRequests) {
  useDiskTree();
  EXPECT_EQ(request(port(), "GET", "/VERSION").body, "9.9.9\n");
  EXPECT_EQ(request(port(), "GET", "/client/route").body, "<!doctype html><title>disk</title>");
  auto js = request(port(), "GET", "/assets/app.js");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  // An equal time counts as unmodified; the earlier date below gets the full file.
  auto notModified = request(port(), "GET", "/assets/app.js",
                             {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  auto modified = request(port(), "GET", "/assets/app.js",
                          {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(modified.status, 200);
  auto dir = request(port(), "GET", "/assets");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.header("location"), "assets/");
  // A tree that lost its index answers 404 with the JSON error.
  fs::remove(dir_ / "index.html");
  auto gone = request(port(), "GET", "/anything");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"spa index.html missing\"}\n");
}

TEST(SniffContentType, Cases) {
  EXPECT_EQ(sniffContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("0.1.0\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string("\x89PNG\r\n\x1A\n", 8)), "image/png");
  // The explicit length matters: without it the string would end at the leading NUL.
  EXPECT_EQ(sniffContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  EXPECT_EQ(contentTypeByExtension("fonts/a.WOFF2"), "font/woff2");
  EXPECT_EQ(contentTypeByExtension("VERSION"), "");
}

}  // namespace
}  // namespace vorby::api
