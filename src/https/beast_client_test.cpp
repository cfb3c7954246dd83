/*
 * Checks the URL splitter on its own, then the HTTPS client over real sockets against a test hub
 * that records requests and can be told to misbehave. The hub is shared by the fixture's tests: a
 * test may set a fault for a path, send through a client it made itself, and compare the answer or
 * the exact error text, sometimes also the hub's request record. Faults and records outlive a
 * test, so SetUp clears the faults, and a test that counts requests takes its starting count
 * before it acts. Calls to be interrupted run on a second thread while the test thread triggers
 * the stop.
 */
#include "https/beast_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "mesh/testing/enrol_device.h"
#include "mesh/testing/test_hub.h"
#include "sys/testing/eventually.h"
#include "wstunnel/ws_conn.h"

namespace vorby::https {
namespace {

using mesh::testing::TestHub;
using Listener = TestHub::Listener;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(ParseHubURL, Splits) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    uint16_t port;
    std::string hostPort, target, display;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/connect", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/connect",
       "127.0.0.1:8080"},
      {"https://hub.example/api/pair/poll?id=a%20b", true, "hub.example", 443, "hub.example",
       "/api/pair/poll?id=a%20b", "hub.example:443"},
      {"HTTPS://[::1]:8443", true, "::1", 8443, "[::1]:8443", "/", "[::1]:8443"},
      {"http://[::1]/x", false, "::1", 80, "[::1]", "/x", "[::1]:80"},
      {"http://hub?token=t#frag", false, "hub", 80, "hub", "/?token=t", "hub:80"},
  };
  for (const auto& c : cases) {
    auto u = parseHttpURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->hostPort, c.hostPort) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->display, c.display) << c.url;
  }
}

// Messages are compared whole, so a refusal that quoted any of the query would fail here. The
// ports sit on the edges of the range: 0 is refused, and 65536 is one more than 16 bits hold, so
// it must not wrap round to 0. The line break in the last URL would otherwise end the request line
// and start a header of the URL's choosing.
TEST(ParseHubURL, RefusesWithoutQuotingTheQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://hub/x?token=SECRET", "unsupported scheme \"ftp\" in hub url"},
      {"hub/x?token=SECRET", "hub url has no scheme"},
      {"http://:80/x?token=SECRET", "hub url has no host"},
      {"http://hub:0/x?token=SECRET", "bad port \"0\" in hub url"},
      {"http://hub:65536/x?token=SECRET", "bad port \"65536\" in hub url"},
      {"http://hub:/x?token=SECRET", "bad port \"\" in hub url"},
      {"http://hub:8x/x?token=SECRET", "bad port \"8x\" in hub url"},
      {"http://::1/x?token=SECRET", "an IPv6 address in a hub url needs brackets"},
      {"http://[::1/x?token=SECRET", "hub url has an unclosed \"[\""},
      {"http://[::1]x/x?token=SECRET", "hub url has text after \"]\""},
      {"http://[hub]/x?token=SECRET", "bad IPv6 address \"hub\" in hub url"},
      {"http://me:pw@hub/x?token=SECRET", "user info in a hub url is not supported"},
      {"http://hub/x?token=SECRET\r\nX: y", "hub url holds a space or a control character"},
  };
  for (const auto& [url, message] : cases) {
    auto u = parseHttpURL(url);
    ASSERT_FALSE(u) << url;
    EXPECT_EQ(u.error().message, message) << url;
    EXPECT_EQ(u.error().kind, ErrorKind::invalid) << url;
  }
}

// One test hub for the suite; each test clears the faults the one before set.
class HubClientTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so the hub hangs on a static pointer that
  // lasts from the first test of the suite to the last.
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  // Done before a test rather than after it, so a test that an ASSERT ended early cannot leave its
  // fault to the next one.
  void SetUp() override { hub_->control("DELETE", "fault"); }

  // With false the client knows the system store alone, and the hub's certificate then has no
  // issuer it can find.
  static std::unique_ptr<BeastHttpsClient> client(bool trustTestCA = true) {
    auto c = BeastHttpsClient::create(
        {.caFile = trustTestCA ? hub_->caFile() : "", .userAgent = "vorby-test/1"});
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }

  // The default stop token belongs to no stop source, so it can never ask for a stop; only the
  // deadline bounds such a call.
  static Result<HttpsResponse> get(HttpsClient& c, const std::string& url,
                                   std::chrono::milliseconds deadline = 20s,
                                   std::stop_token stop = {}) {
    return c.send({.method = "GET", .url = url, .deadline = deadline}, stop);
  }

  // The host and port as error texts and the Host header spell them; the IPv6 listener alone needs
  // brackets.
  static std::string where(Listener l = Listener::http) {
    return (l == Listener::https6 ? "[::1]:" : "127.0.0.1:") + std::to_string(hub_->port(l));
  }

  static TestHub* hub_;
};

TestHub* HubClientTest::hub_ = nullptr;

TEST_F(HubClientTest, RoundTripsPlainAndTls) {
  auto c = client();
  for (Listener l : {Listener::http, Listener::https, Listener::https6}) {
    SCOPED_TRACE(hub_->url("", l));
    if (hub_->port(l) == 0) continue;  // no IPv6 here
    std::string body = R"({"code":"good-code","hostname":"box"})";
    auto r = c->send({.method = "POST",
                      .url = hub_->url("/connect", l),
                      .headers = {{"Content-Type", "application/json"}},
                      .body = body},
                     {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    auto answer = json::parse(r->body);
    EXPECT_EQ(answer["name"], "box");
    EXPECT_FALSE(answer["mesh_token"].get<std::string>().empty());

    // The newest record is the POST just answered, because this test sends one request at a time.
    // It has to be read before the next send puts another record behind it.
    json seen = hub_->requests().back();
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/connect");
    EXPECT_EQ(seen["body"], body);
    EXPECT_EQ(seen["tls"], l != Listener::http);
    EXPECT_EQ(seen["headers"]["content-type"], "application/json");
    EXPECT_EQ(seen["headers"]["user-agent"], "vorby-test/1");
    EXPECT_EQ(seen["headers"]["host"], where(l));

    // A status other than 200 is an answer, not a failure.
    auto refused = c->send({.method = "POST",
                            .url = hub_->url("/connect", l),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = R"({"code":"nope"})"},
                           {});
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 403);
    // The body of a refusal has to come through unchanged too, since a caller may want to read the
    // reason in it.
    EXPECT_EQ(refused->body, R"({"error": "bad code"})");
  }
}

TEST_F(HubClientTest, TlsChecksTheChainAndTheName) {
  std::string path = "/api/device/config?token=SECRET";
  auto untrusting = client(false);
  auto trusting = client();
  std::string wrongName = std::to_string(hub_->port(Listener::httpsWrongName));
  struct Case {
    HttpsClient* c;
    std::string url, message;
  };
  // The first case fails on the chain, as the client lacks the test CA. The other two trust that
  // CA and go to the same listener, so the name alone is at fault: OpenSSL reports an IP address
  // mismatch when the URL holds an address and a hostname mismatch when it holds a name. All three
  // paths carry a token, which the whole-text comparison shows to be absent from the message.
  const Case cases[] = {
      {untrusting.get(), hub_->url(path, Listener::https),
       "tls handshake with " + where(Listener::https) +
           ": certificate verify failed (unable to get local issuer certificate)"},
      {trusting.get(), hub_->url(path, Listener::httpsWrongName),
       "tls handshake with " + where(Listener::httpsWrongName) +
           ": certificate verify failed (IP address mismatch)"},
      {trusting.get(), "https://localhost:" + wrongName + path,
       "tls handshake with localhost:" + wrongName +
           ": certificate verify failed (hostname mismatch)"},
  };
  for (const auto& c : cases) {
    auto r = get(*c.c, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The right name passes, by address and by name (SNI and the name check).
  for (std::string url :
       {hub_->url(path, Listener::https),
        "https://localhost:" + std::to_string(hub_->port(Listener::https)) + path}) {
    auto r = get(*trusting, url);
    ASSERT_TRUE(r) << url << ": " << r.error().message;
    EXPECT_EQ(r->status, 401);  // the hub's own answer to an unknown token
  }
  // OpenSSL cannot match an address with a zone: refused, not let through unchecked.
  if (int v6 = hub_->port(Listener::https6)) {
    auto r = get(*trusting, "https://[::1%lo]:" + std::to_string(v6) + path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tls handshake with [::1%lo]:" + std::to_string(v6) +
                                     ": cannot check the certificate's name");
  }
}

// What a hub can do wrong, each an error that names the stage and the host and
// keeps the query's token out.
TEST_F(HubClientTest, TransportFailuresAreClearErrors) {
  // Finds a port that refuses connections. Binding with port 0 lets the kernel pick a free one,
  // getsockname reads which it was, and the socket is closed without ever listening.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int closedPort = ntohs(a.sin_port);
  ::close(s);

  std::string read = "read answer from " + where() + ": ";
  struct Case {
    json fault;  // null: none
    std::string url;
    std::string message;
    // Every failure counts as unavailable except an oversized answer, whose cases set tooLarge
    // themselves.
    ErrorKind kind = ErrorKind::unavailable;
  };
  // Both oversized answers are 1048577 bytes, one over the limit. The second is chunked, so no
  // total length is announced ahead of the body and the client has to notice the excess while it
  // reads. The trickle sends 1000 pieces 0.1 s apart, so data keeps arriving and only a deadline
  // on the whole exchange, not one on each read, can end it.
  const Case cases[] = {
      {nullptr, "http://127.0.0.1:" + std::to_string(closedPort) + "/x?token=SECRET",
       "connect 127.0.0.1:" + std::to_string(closedPort) + ": connection refused"},
      {{{"mode", "drop"}},
       hub_->url("/x?token=SECRET"),
       read + "connection closed without an answer"},
      {{{"mode", "cut"}},
       hub_->url("/x?token=SECRET"),
       read + "connection closed before the answer was complete"},
      {{{"mode", "big"}, {"size", kMaxAnswer + 1}},
       hub_->url("/x?token=SECRET"),
       read + "answer larger than 1 MiB",
       ErrorKind::tooLarge},
      {{{"mode", "big"}, {"size", kMaxAnswer + 1}, {"chunked", true}},
       hub_->url("/x?token=SECRET"),
       read + "answer larger than 1 MiB",
       ErrorKind::tooLarge},
      {{{"mode", "trickle"}, {"size", 1000}, {"interval", 0.1}},
       hub_->url("/x?token=SECRET"),
       read + "timed out after 1 s"},
      {{{"mode", "drop"}},
       hub_->url("/x?token=SECRET", Listener::https),
       "read answer from " + where(Listener::https) + ": connection closed without an answer"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    // The cases share the path "/x", so the fault of the case before must go first; the refused
    // connection sets none.
    hub_->control("DELETE", "fault");
    if (!tc.fault.is_null()) {
      json f = tc.fault;
      // The fault names the path without the query, yet it applies to the URLs above that carry
      // one.
      f["path"] = "/x";
      hub_->fault(f);
    }
    auto start = std::chrono::steady_clock::now();
    // The one-second deadline is the "1 s" that the trickle case expects in its message. The other
    // cases have to fail for their own reason within that second, or they would read as timeouts.
    auto r = get(*c, tc.url, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.message);
    EXPECT_EQ(r.error().kind, tc.kind);
    EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos);
    // A trickling answer ends at the deadline, not when the hub stops sending (100 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

TEST_F(HubClientTest, UnresolvableNameIsAnErrorOfTheLookup) {
  // A label longer than 63 characters: the resolver refuses it without asking
  // a name server, so nothing leaves the machine.
  std::string name = std::string(64, 'a') + ".invalid";
  auto c = client();
  auto r = get(*c, "http://" + name + "/x?token=SECRET", 5s);
  ASSERT_FALSE(r);
  // The port in the message is the default for http, as the URL names none, and the reason is the
  // resolver's own text with its first letter in lower case.
  EXPECT_EQ(r.error().message, "resolve " + name + ":80: name or service not known");
}

// The limit is inclusive: 1048576 bytes arrive whole, plain or chunked, while the failure cases
// above show one byte more being refused.
TEST_F(HubClientTest, AnswerOfExactlyTheLimitIsWhole) {
  auto c = client();
  for (bool chunked : {false, true}) {
    hub_->fault({{"path", "/x"}, {"mode", "big"}, {"size", kMaxAnswer}, {"chunked", chunked}});
    auto r = get(*c, hub_->url("/x"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body.size(), kMaxAnswer);
    hub_->control("DELETE", "fault");
  }
}

TEST_F(HubClientTest, StopEndsACallAtOnce) {
  hub_->fault({{"path", "/x"}, {"mode", "stall"}});
  auto c = client();
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  // The hub has served earlier tests, so its record is not empty; one entry more than this count
  // means the new request has arrived.
  const size_t asked = hub_->requests().size();
  // The call blocks its thread until it ends, so it gets one of its own and leaves this thread
  // free to trigger the stop.
  auto call = std::async(std::launch::async,
                         [&] { return get(*c, hub_->url("/x"), 60s, stop.get_token()); });
  // Once the hub has the request, the call waits for its answer.
  EXPECT_TRUE(sys::testing::eventually([&] { return hub_->requests().size() > asked; }));
  stop.request_stop();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read answer from " + where() + ": stopped");
  // The call's own deadline is 60 s, so ending within 30 s shows that the stop ended it and not
  // the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // Stopped before it starts: no connection is made.
  size_t before = hub_->requests().size();
  // A stop source stays triggered for good, so this token already asks for a stop when the call
  // begins. The error therefore names the connect stage, and the hub's count stays where it was.
  auto again = get(*c, hub_->url("/x"), 60s, stop.get_token());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "connect " + where() + ": stopped");
  EXPECT_EQ(hub_->requests().size(), before);
}

// The sockets this process holds that a child it starts would inherit.
std::vector<std::string> inheritableSockets() {
  std::vector<std::string> out;
  // Linux lists each open descriptor here as a link named by its number; for a socket the target
  // reads like "socket:[12345]".
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    int fd = std::stoi(e.path().filename().string());
    // Another thread may close a descriptor between the listing and this call. fcntl then gives
    // -1, and the entry is skipped.
    int flags = ::fcntl(fd, F_GETFD);
    if (target.starts_with("socket:") && flags >= 0 && !(flags & FD_CLOEXEC))
      out.push_back(std::to_string(fd) + " " + target);
  }
  return out;
}

// Neither a call in flight nor the tunnel WebSocket leaks into a child the
// process starts meanwhile (a tmux server would hold them open for good).
TEST_F(HubClientTest, TheHubsSocketsAreCloseOnExec) {
  // The stall keeps the first call's socket open while the WebSocket is dialled and the
  // descriptors are scanned.
  hub_->fault({{"path", "/x"}, {"mode", "stall"}, {"seconds", 20}});
  auto c = client();
  std::stop_source stop;
  size_t before = hub_->requests().size();
  auto call = std::async(std::launch::async,
                         [&] { return get(*c, hub_->url("/x"), 60s, stop.get_token()); });
  ASSERT_TRUE(sys::testing::eventually([&] { return hub_->requests().size() > before; }));
  json device = mesh::testing::enrolDevice(*hub_, Listener::https);
  auto ws = mesh::dialWebSocket(
      device["mesh_url"].get<std::string>() + "?token=" + device["mesh_token"].get<std::string>(),
      {.caFile = hub_->caFile()}, {});
  ASSERT_TRUE(ws) << ws.error().message;
  // The scan covers the whole process, so any other socket opened without close-on-exec fails the
  // test as well. Comparing with an empty list, rather than asking whether it is empty, makes a
  // failure print the descriptors.
  EXPECT_EQ(inheritableSockets(), std::vector<std::string>{});
  stop.request_stop();
  // Waits for the stopped call to finish, which must be with an error, as the hub never answered
  // it.
  EXPECT_FALSE(call.get());
}

// Written out as it stands, the value would reach the hub as two headers. The refusal names the
// header but not its value, which may be a credential, and the unchanged count shows that nothing
// was sent.
TEST_F(HubClientTest, HeaderWithALineBreakIsRefused) {
  auto c = client();
  size_t before = hub_->requests().size();
  auto r = c->send({.method = "GET",
                    .url = hub_->url("/api/pair/poll?id=p"),
                    .headers = {{"Authorization", "Bearer x\r\nX-Evil: 1"}}},
                   {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "header Authorization holds a line break");
  EXPECT_EQ(hub_->requests().size(), before);
}

TEST_F(HubClientTest, CallsFromManyThreadsAtOnce) {
  auto c = client();
  std::string port = std::to_string(hub_->port(Listener::https));
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 8; ++i) {
    // Half by name, so lookups run beside each other too.
    std::string url =
        (i % 2 ? "https://localhost:" : "https://127.0.0.1:") + port + "/api/device/config?token=x";
    // The URL is copied because the loop variable is gone before the thread is done. The client is
    // taken by reference: it is declared before the futures, and a future from std::async waits
    // for its thread when destroyed, so the client outlives them all.
    calls.push_back(std::async(std::launch::async, [&c, url] {
      int ok = 0;
      for (int j = 0; j < 4; ++j) {
        auto r = get(*c, url);
        // A failed call adds 0 without its missing response being read. A 401 is the hub's answer
        // to an unknown token, so it proves a complete TLS exchange.
        ok += r && r->status == 401;
      }
      return ok;
    }));
  }
  // Eight threads with four calls each share one client; checking the sums here keeps the
  // assertions on the test's own thread.
  for (auto& f : calls) EXPECT_EQ(f.get(), 4);
}

// The test hub's side of pairing, the device config and sync, as the device
// code will meet it.
TEST_F(HubClientTest, HubPairsAndSyncs) {
  auto c = client();
  auto call = [&](std::string method, std::string path, std::string body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r =
        c->send({.method = method, .url = hub_->url(path), .headers = headers, .body = body}, {});
    EXPECT_TRUE(r) << r.error().message;
    // Status 0 is no HTTP status, so after a failed call the comparisons below fail instead of
    // reading a response that is not there.
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  auto [startStatus, startBody] = call("POST", "/api/pair/start", R"({"pubkey":"PK"})");
  ASSERT_EQ(startStatus, 200);
  json start = json::parse(startBody);
  std::string id = start["pairId"], bearer = "Bearer " + start["pollToken"].get<std::string>();
  EXPECT_EQ(start["expiresInSec"], 600);
  EXPECT_EQ(start["linkUrl"], hub_->url("/pair/" + id));

  std::string poll = "/api/pair/poll?id=" + id;
  EXPECT_EQ(call("GET", poll, "", {{"Authorization", "Bearer wrong"}}).first, 401);
  EXPECT_EQ(json::parse(call("GET", poll, "", {{"Authorization", bearer}}).second)["status"],
            "pending");
  // Approves the pairing through the hub's control side, so the next poll with the same bearer
  // token sees the new status and the mesh token.
  hub_->control("POST", "pair/" + id, {{"status", "approved"}});
  json approved = json::parse(call("GET", poll, "", {{"Authorization", bearer}}).second);
  EXPECT_EQ(approved["status"], "approved");
  std::string token = approved["mesh_token"];
  EXPECT_FALSE(token.empty());
  EXPECT_FALSE(approved["mesh_url"].get<std::string>().empty());
  // A test can take keys out of the answer, or put in a status of its own.
  hub_->control("POST", "pair/" + id,
                {{"status", "approved"}, {"fields", {{"mesh_token", nullptr}}}});
  EXPECT_FALSE(json::parse(call("GET", poll, "", {{"Authorization", bearer}}).second)
                   .contains("mesh_token"));

  auto [cfgStatus, cfgBody] = call("GET", "/api/device/config?token=" + token);
  EXPECT_EQ(cfgStatus, 200);
  EXPECT_EQ(json::parse(cfgBody)["cloud_overlay_ip"], "100.64.0.1");

  auto [pushStatus, pushBody] =
      call("POST", "/api/device/sessions?token=" + token, R"({"sessions":[{"id":"s1"}]})");
  EXPECT_EQ(pushStatus, 200);
  EXPECT_EQ(json::parse(pushBody)["have"], json::object());
  std::string blob = "/api/device/sessions/s1/blob?token=" + token + "&from=";
  // A blob grows by appending, and "from" must equal the bytes the hub already holds. "ab\n" at 0
  // makes 3; a write at 1 then conflicts, and the 409 still reports 3, the offset a sender could
  // go on from. The next sessions call lists the same 3 under "have".
  EXPECT_EQ(call("PUT", blob + "0", "ab\n"), std::make_pair(200, std::string(R"({"bytes": 3})")));
  EXPECT_EQ(call("PUT", blob + "1", "x"), std::make_pair(409, std::string(R"({"bytes": 3})")));
  EXPECT_EQ(json::parse(call("POST", "/api/device/sessions?token=" + token, R"({"sessions":[]})")
                            .second)["have"]["s1"],
            3);
  json state = hub_->control("GET", "state");
  EXPECT_EQ(state["blobs"]["s1"], "YWIK");  // "ab\n"
  EXPECT_EQ(state["pairings"][id]["request"]["pubkey"], "PK");
}

TEST(BeastHttpsClient, UnusableCAFileIsAnError) {
  // One file cannot be opened, the other opens but holds no certificate. Both have to fail in
  // create, before a call could run with less trust than was asked for.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/ca.pem", "no such file or directory"},
      {VORBY_SOURCE_DIR "/tests/hub/README.md", "no certificate or crl found"},
  };
  for (const auto& [file, why] : cases) {
    auto c = BeastHttpsClient::create({.caFile = file});
    ASSERT_FALSE(c) << file;
    EXPECT_EQ(c.error().message, "tls: CA file " + file + ": " + why);
  }
}

}  // namespace
}  // namespace vorby::https
