#include "api/routes_term.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include "api/testing/term_test_client.h"
#include "api/testing/test_services.h"
#include "http/testing/http_test_client.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using http::testing::request;
using http::testing::TestServer;
using testing::TestServices;
using tmux::testing::eventually;
using tmux::testing::Sandbox;

// Every message the server sends is binary.
struct Client : testing::TermClient {
  bool readUntil(const std::function<bool(const std::string&)>& pred, std::string* all = nullptr) {
    return TermClient::readUntil(
        [&](const std::string& m) {
          EXPECT_TRUE(ws.got_binary());
          return pred(m);
        },
        all);
  }
};

class TermTest : public ::testing::Test {
 protected:
  std::string clients(const std::string& session) {
    return sb.tmux({"list-clients", "-t", session, "-F", "#{client_width}x#{client_height}"});
  }
  Sandbox sb;
};

TEST_F(TermTest, RunsATmuxClientBothWays) {
  TestServices svc;
  TestServer s(svc.handler());
  Client c;
  c.open(s.port(), "/term?session=work&cmd=cat");
  EXPECT_EQ(c.res[boost::beast::http::field::sec_websocket_protocol], "tty");
  c.sendText(R"({"AuthToken": "", "columns": 100, "rows": 30})");
  ASSERT_TRUE(eventually([&] { return clients("work") == "100x30\n"; })) << clients("work");

  c.sendBinary("9");
  EXPECT_TRUE(c.readUntil([](const std::string& m) { return m == "9"; }));
  c.sendBinary("0");                                // nothing to write
  c.sendBinary("1{\"columns\": 90, \"rows\": 0}");  // not applied
  c.sendBinary("0hello-term\r");
  std::string out;
  EXPECT_TRUE(c.readUntil(
      [&](const std::string&) { return out.find("hello-term") != std::string::npos; }, &out));
  c.sendBinary("1{\"columns\": 90, \"rows\": 20}");
  EXPECT_TRUE(eventually([&] { return clients("work") == "90x20\n"; })) << clients("work");

  // A second terminal attaches to the same session.
  Client d;
  d.open(s.port(), "/term?session=work");
  d.sendBinary("x");  // not a handshake: 80 x 24
  EXPECT_TRUE(eventually([&] {
    std::string l = clients("work");
    return l.find("80x24") != std::string::npos && l.find("90x20") != std::string::npos;
  })) << clients("work");

  // Closing the browsers ends their tmux clients, not the session.
  c.drop();
  d.drop();
  EXPECT_TRUE(eventually([&] { return clients("work").empty(); })) << clients("work");
  EXPECT_EQ(sb.tmux({"has-session", "-t", "=work"}), "");
}

TEST_F(TermTest, AHandshakeThatNeverComesStartsNothing) {
  TestServices svc({.termFirstMessageWait = std::chrono::milliseconds(300)});
  TestServer s(svc.handler());
  Client c;
  c.open(s.port(), "/term?session=quiet&cmd=cat");
  EXPECT_FALSE(c.readUntil([](const std::string&) { return true; }));
  EXPECT_THAT(sb.tmux({"has-session", "-t", "=quiet"}), ::testing::StartsWith("ERROR"));
}

TEST_F(TermTest, AnOversizedMessageEndsTheTerminal) {
  TestServices svc;
  TestServer s(svc.handler());
  Client c;
  c.open(s.port(), "/term?session=big&cmd=cat");
  c.sendText("{}");
  ASSERT_TRUE(eventually([&] { return clients("big") == "80x24\n"; })) << clients("big");
  boost::system::error_code ec;
  c.ws.binary(true);
  c.ws.write(net::buffer(std::string((8 << 20) + 1, '0')), ec);
  EXPECT_FALSE(c.readUntil([](const std::string&) { return false; }));
  EXPECT_TRUE(eventually([&] { return clients("big").empty(); })) << clients("big");
  EXPECT_EQ(sb.tmux({"has-session", "-t", "=big"}), "");
}

// A client cannot make the user's tmux server draw a window of 65535 x 65535,
// nor have the service hold every keep-alive it sends without reading.
TEST_F(TermTest, SizesAreCutAndAClientThatDoesNotReadIsCutOff) {
  TestServices svc;
  TestServer s(svc.handler());
  Client c;
  c.open(s.port(), "/term?session=huge&cmd=cat");
  c.sendText(R"({"columns": 65535, "rows": 65535})");
  ASSERT_TRUE(eventually([&] { return clients("huge") == "1000x1000\n"; })) << clients("huge");
  c.sendBinary("1{\"columns\": 90, \"rows\": 20}");
  ASSERT_TRUE(eventually([&] { return clients("huge") == "90x20\n"; })) << clients("huge");
  c.sendBinary("1{\"columns\": 65535, \"rows\": 2000}");
  ASSERT_TRUE(eventually([&] { return clients("huge") == "1000x1000\n"; })) << clients("huge");

  // Keep-alives of 8 MiB, none of their echoes read: the service ends the
  // terminal once a few are waiting, and the client's sends then fail.
  const std::string ping = "9" + std::string((8 << 20) - 1, 'p');
  boost::system::error_code ec;
  c.ws.binary(true);
  int sent = 0;
  for (; sent < 64 && !ec; ++sent) c.ws.write(net::buffer(ping), ec);
  EXPECT_TRUE(ec) << "all " << sent << " keep-alives were taken";
  EXPECT_TRUE(eventually([&] { return clients("huge").empty(); })) << clients("huge");
  EXPECT_EQ(sb.tmux({"has-session", "-t", "=huge"}), "");
}

// A window takes the size of its largest client; when the last browser
// terminal leaves, the window goes back to the session's default size instead
// of keeping the last one's (a phone's 52 columns for every later capture),
// and still follows the clients that attach after.
TEST_F(TermTest, TheWindowSizeComesBackWhenTheTerminalCloses) {
  TestServices svc;
  TestServer s(svc.handler());
  sb.tmux({"new-session", "-d", "-s", "pocket", "cat"});
  auto window = [&] {
    return sb.tmux({"display-message", "-p", "-t", "=pocket:", "#{window_width}x#{window_height}"});
  };
  ASSERT_EQ(window(), "80x24\n");
  auto open = [&](Client& c, int cols, int rows) {
    c.open(s.port(), "/term?session=pocket");
    c.sendText(fmt::format(R"({{"AuthToken": "", "columns": {}, "rows": {}}})", cols, rows));
  };

  Client desk, phone;
  open(desk, 150, 45);
  open(phone, 52, 51);
  ASSERT_TRUE(eventually([&] { return window() == "150x50\n"; })) << window();
  phone.drop();
  EXPECT_TRUE(eventually([&] { return window() == "150x44\n"; })) << window();
  desk.drop();
  EXPECT_TRUE(eventually([&] { return window() == "80x24\n"; })) << window();

  Client again;
  open(again, 52, 51);
  EXPECT_TRUE(eventually([&] { return window() == "52x50\n"; })) << window();
  again.drop();
  EXPECT_TRUE(eventually([&] { return window() == "80x24\n"; })) << window();
}

// The terminal of an offline session whose folder is gone says why it cannot
// resume it and starts nothing (no shell in another folder passing for it).
TEST_F(TermTest, ASessionThatCannotResumeIsNotReplacedByAShell) {
  transcript::claudeSnapshot gone;
  gone.SessionID = "7c560201-aaaa";
  gone.Cwd = sb.root() + "/gone";
  TestServices svc({.scan = [gone] {
    return Result<std::vector<transcript::claudeSnapshot>>(std::vector{gone});
  }});
  TestServer s(svc.handler());
  Client c;
  c.open(s.port(), "/term?session=cc-7c560201");
  c.sendText("{}");
  std::string out;
  EXPECT_TRUE(c.readUntil(
      [&](const std::string&) { return out.find("no longer exists") != std::string::npos; }, &out));
  EXPECT_THAT(out, ::testing::HasSubstr("vorby: cannot resume cc-7c560201: the session's folder "
                                        "no longer exists: " +
                                        sb.root() + "/gone"));
  EXPECT_THAT(sb.tmux({"has-session", "-t", "=cc-7c560201"}), ::testing::StartsWith("ERROR"));
}

TEST_F(TermTest, RefusesBeforeUpgrading) {
  sb.setEnv("VORBY_TERM_ORIGINS", "*.example.org");
  TestServices svc;
  TestServer s(svc.handler());
  auto none = request(s.port(), "GET", "/term?session=%20");
  EXPECT_EQ(none.status, 400);
  EXPECT_THAT(none.body, ::testing::HasSubstr("session required"));
  auto evil = request(s.port(), "GET", "/term?session=work",
                      {{"Origin", "http://evil.test"}, {"Host", "127.0.0.1"}});
  EXPECT_EQ(evil.status, 403);
  auto ok = request(s.port(), "GET", "/term?session=work",
                    {{"Origin", "https://a.example.org"}, {"Host", "127.0.0.1"}});
  EXPECT_NE(ok.status, 403);  // not an upgrade request: Beast refuses it
}

TEST_F(TermTest, RefusesADirectoryCutShortByNul) {
  TestServices svc;
  TestServer s(svc.handler());
  auto r = request(s.port(), "GET", "/term?session=nul&cmd=cat&cwd=/tmp%00/etc");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"bad path"})"
                    "\n");
  EXPECT_NE(sb.tmux({"has-session", "-t", "=nul"}), "");  // nothing was started
}

}  // namespace
}  // namespace vorby::api
