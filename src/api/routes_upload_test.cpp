#include "api/routes_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api/testing/test_services.h"
#include "base/json_text.h"
#include "http/testing/http_test_client.h"
#include "sys/fs.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

namespace fs = std::filesystem;
using http::testing::roundTrip;
using http::testing::TestServer;
using testing::TestServices;
using tmux::testing::Sandbox;
using tmux::testing::writeTestFile;
using transcript::claudeSnapshot;

json body(const http::testing::RawResponse& r) { return json::parse(r.body, nullptr, false); }

std::string form(const std::string& field, const std::string& filename, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

http::testing::RawResponse post(int port, const std::string& query, const std::string& b,
                                const std::string& type = "multipart/form-data; boundary=XyZ") {
  return roundTrip(port, "POST /upload" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                             type + "\r\nContent-Length: " + std::to_string(b.size()) +
                             "\r\nConnection: close\r\n\r\n" + b);
}

// Names in dir, hidden ones included.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real = sb.root() + "/real";
    fs::create_directories(real);
    dir = sb.root() + "/proj";
    fs::create_directories(dir);
    // The upload directory is a link: files land in its target.
    fs::create_symlink(real, dir + "/.vorby-uploads");
  }
  std::unique_ptr<TestServices> env() {
    claudeSnapshot s;
    s.SessionID = "aaaa1111-2222";
    s.Cwd = dir;
    return std::make_unique<TestServices>(TestServices::Options{
        .scan = [s] { return Result<std::vector<claudeSnapshot>>(std::vector{s}); }});
  }
  Sandbox sb;
  std::string dir, real;
};

TEST_F(UploadTest, StoresTheFileInTheSessionsDirectory) {
  auto svc = env();
  TestServer s(svc->handler());
  auto r = post(s.port(), "?session=cc-aaaa1111", form("file", "shot.P-NG", "PNGDATA"));
  ASSERT_EQ(r.status, 200) << r.body;
  json j = body(r);
  std::string name = j["name"];
  EXPECT_THAT(name, ::testing::MatchesRegex("[0-9a-f]{32}\\.png"));
  EXPECT_EQ(j["path"], real + "/" + name);
  EXPECT_EQ(j["size"], 7);
  EXPECT_EQ(sys::readRegularFile(real + "/" + name).value_or(""), "PNGDATA");
  struct stat st {};
  ASSERT_EQ(::stat((real + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(real), std::vector<std::string>{name});  // no temporary file left

  // Without a session: the home directory's uploads folder, created on demand.
  auto h = post(s.port(), "", form("file", "notes", "x"));
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_THAT(body(h)["path"].get<std::string>(),
              ::testing::StartsWith(sb.root() + "/.vorby/uploads/"));
  EXPECT_THAT(body(h)["name"].get<std::string>(), ::testing::EndsWith(".bin"));
}

TEST_F(UploadTest, BadBodiesLeaveNothing) {
  sb.setEnv("VORBY_MAX_UPLOAD_BYTES", "300");
  auto svc = env();
  TestServer s(svc->handler());
  std::string head = form("file", "a.png", "");
  std::string fits = form("file", "a.png", std::string(300 - head.size(), 'x'));
  std::string over = form("file", "a.png", std::string(301 - head.size(), 'x'));
  struct Case {
    const char* name;
    std::string type, body;
    int status;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"one byte over", "multipart/form-data; boundary=XyZ", over, 413,
       "file too large (max 300 bytes)"},
      {"no boundary", "multipart/form-data", fits, 400, "bad or empty multipart body: "},
      {"not multipart", "application/json", "{}", 400, "bad or empty multipart body: "},
      {"truncated", "multipart/form-data; boundary=XyZ", fits.substr(0, fits.size() - 9), 400,
       "bad or empty multipart body: "},
      {"empty", "multipart/form-data; boundary=XyZ", "", 400, "bad or empty multipart body: "},
      {"other field", "multipart/form-data; boundary=XyZ", form("img", "a.png", "x"), 400,
       "missing form field 'file'"},
  };
  for (const auto& c : cases) {
    auto r = post(s.port(), "?session=cc-aaaa1111", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_THAT(body(r)["error"].get<std::string>(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_THAT(entries(real), ::testing::IsEmpty()) << c.name;
  }
  auto ok = post(s.port(), "?session=cc-aaaa1111", fits);
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// A declared length over the limit is answered at once; the body it announces
// need not come (the request deadline is long: the answer must not wait for it).
TEST_F(UploadTest, ADeclaredLengthOverTheLimitIsRefusedAtOnce) {
  sb.setEnv("VORBY_UPLOAD_TIMEOUT_SEC", "30");
  auto svc = env();
  TestServer s(svc->handler());
  auto r = roundTrip(s.port(),
                     "POST /upload?session=cc-aaaa1111 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: multipart/form-data; boundary=XyZ\r\n"
                     "Content-Length: 999999999999\r\n\r\n");
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_EQ(body(r), json({{"error", "file too large (max 33554432 bytes)"}}));
  EXPECT_THAT(entries(real), ::testing::IsEmpty());
}

TEST_F(UploadTest, UploadDirForSession) {
  auto e = env();
  const Services& svc = e->services();
  sys::ProcessRunner& runner = sys::systemRunner();
  std::string fallback = sb.root() + "/.vorby/uploads";
  EXPECT_EQ(uploadDirForSession("cc-aaaa1111", svc, runner), dir + "/.vorby-uploads");
  EXPECT_EQ(uploadDirForSession("cc-aaaa", svc, runner), dir + "/.vorby-uploads");
  EXPECT_EQ(uploadDirForSession(" ", svc, runner), fallback);
  EXPECT_EQ(uploadDirForSession("cc-bbbb", svc, runner), fallback);
  EXPECT_EQ(uploadDirForSession("work", svc, runner), fallback);
  EXPECT_EQ(uploadDirForSession("cc-", svc, runner), fallback);
  TestServices failing({.scan = [] { return Result<std::vector<claudeSnapshot>>(fail("no")); }});
  EXPECT_EQ(uploadDirForSession("cc-aaaa1111", failing.services(), runner), fallback);
}

TEST_F(UploadTest, NewSessionsUploadToTheDirectoryThePaneMapGives) {
  // A session started by /new: a random tmux name that carries no part of its id.
  std::string other = sb.root() + "/other";
  fs::create_directories(other);
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-5e1f00d2", "-c", other, "sleep 60"}), "");
  std::string paneId = sb.tmux({"display-message", "-p", "-t", "cc-5e1f00d2", "#{pane_id}"});
  paneId.pop_back();
  auto mapWith = [&](const std::string& name) {
    writeTestFile(sb.paneMapPath(), R"({")" + paneId + R"(": {"sid": "9b2c7d4e-1111", "name": ")" +
                                        name + R"(", "cwd": ")" + other + R"("}})");
  };
  auto scanOf = [](std::vector<claudeSnapshot> snaps) {
    return std::make_unique<TestServices>(TestServices::Options{
        .scan = [snaps] { return Result<std::vector<claudeSnapshot>>(snaps); }});
  };
  claudeSnapshot known;
  known.SessionID = "9b2c7d4e-1111";
  known.Cwd = dir;
  sys::ProcessRunner& runner = sys::systemRunner();
  std::string fallback = sb.root() + "/.vorby/uploads";

  mapWith("cc-5e1f00d2");
  // Known to the scan: its directory there.
  EXPECT_EQ(uploadDirForSession("cc-5e1f00d2", scanOf({known})->services(), runner),
            dir + "/.vorby-uploads");
  // No transcript yet: the directory the hook reported.
  EXPECT_EQ(uploadDirForSession("cc-5e1f00d2", scanOf({})->services(), runner),
            other + "/.vorby-uploads");
  // An entry left from a pane of another name (tmux reuses pane ids) says nothing.
  mapWith("cc-0ld00000");
  EXPECT_EQ(uploadDirForSession("cc-5e1f00d2", scanOf({known})->services(), runner), fallback);

  // The upload itself lands there, and is answered with that path.
  mapWith("cc-5e1f00d2");
  auto svc = scanOf({});
  TestServer s(svc->handler());
  auto r = post(s.port(), "?session=cc-5e1f00d2", form("file", "shot.png", "PNG"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(body(r)["path"].get<std::string>(),
              ::testing::StartsWith(other + "/.vorby-uploads/"));
}

}  // namespace
}  // namespace vorby::api
