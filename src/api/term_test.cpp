#include "api/term.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include "api/testing/term_test_client.h"
#include "api/testing/test_services.h"
#include "http/testing/http_test_client.h"
#include "tmux/testing/sandbox.h"

namespace vorby::control {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using testing::request;
using testing::TestServer;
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
}  // namespace vorby::control
