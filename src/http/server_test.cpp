#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "http/answer.h"
#include "http/testing/http_test_client.h"
#include "sys/clock.h"
#include "sys/testing/eventually.h"
#include "tmux/testing/sandbox.h"

namespace vorby::http {
namespace {

using namespace std::chrono_literals;
using testing::request;
using testing::roundTrip;
using testing::TestServer;

Handler echoBody() {
  return [](Exchange& ex) {
    auto body = ex.readBody(16);
    if (!body) {
      ctrlErr(ex,
              body.error().kind == ErrorKind::tooLarge ? http::status::payload_too_large
                                                       : http::status::bad_request,
              body.error().message);
      return;
    }
    ctrlJSON(ex, http::status::ok, json{{"body", *body}, {"q", ex.query("q")}});
  };
}

TEST(Server, AnswersAndKeepsAlive) {
  TestServer s(echoBody());
  int fd = testing::dial(s.port());
  std::string two =
      "POST /a?q=a%20b+c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(in.find(R"({"body":"abc","q":"a b c"})"), std::string::npos) << in;
  EXPECT_NE(in.find(R"({"body":"","q":""})"), std::string::npos) << in;
}

TEST(Server, BodyLimitAndChunkedBodies) {
  TestServer s(echoBody());
  auto big = request(s.port(), "POST", "/", {}, std::string(100, 'x'));
  EXPECT_EQ(big.status, 413);
  auto chunked = roundTrip(s.port(),
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "{\"body\":\"abcde\",\"q\":\"\"}\n");
}

TEST(Server, MalformedAndOversizedRequests) {
  ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  TestServer s(echoBody(), opts);
  EXPECT_EQ(roundTrip(s.port(), "NOT A REQUEST\r\n\r\n").status, 400);
  EXPECT_EQ(roundTrip(s.port(), "GET / HTTP/1.1\r\n\r\n").status, 400);  // no Host
  std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n";
  EXPECT_EQ(roundTrip(s.port(), huge).status, 431);
  // A length that is not one number is refused, never read as an empty body.
  for (std::string length : {"abc", "-1", "3x", "1,2", "0x3", "", " ", "+3",
                             "99999999999999999999999", "3\r\nContent-Length: 4"}) {
    auto r = roundTrip(s.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
                                     "\r\nConnection: close\r\n\r\nabc");
    EXPECT_EQ(r.status, 400) << length << ": " << r.body;
  }
  // The server is still there.
  EXPECT_EQ(request(s.port(), "GET", "/").status, 200);
}

// Beast throws for a single field name or value over 65,535 bytes, below the
// header limit; that must be a 431 for one request, not the end of the process.
TEST(Server, OversizedFieldIsA431AndTheServerLives) {
  TestServer s(echoBody());
  for (std::string raw :
       {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(65536, 'a') + "\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(65536, 'a') + ": 1\r\n\r\n"})
    EXPECT_EQ(roundTrip(s.port(), raw).status, 431);
  EXPECT_EQ(request(s.port(), "GET", "/").status, 200);
}

TEST(Server, NothingAHandlerThrowsEndsTheProcess) {
  TestServer s([](Exchange& ex) {
    if (ex.path() == "/int") throw 42;
    if (ex.path() == "/std") throw std::length_error("too long");
    ctrlText(ex, http::status::ok, "text/plain", "ok");
  });
  std::mutex mu;
  std::string logged;
  LogCapture capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  EXPECT_EQ(request(s.port(), "GET", "/int").status, 500);
  EXPECT_EQ(request(s.port(), "GET", "/std?token=the-secret").status, 500);
  EXPECT_EQ(request(s.port(), "GET", "/").body, "ok");
  // The log names the path, never the query: it may carry a credential.
  std::lock_guard lock(mu);
  EXPECT_NE(logged.find("panic serving /std: too long"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("the-secret"), std::string::npos) << logged;
}

// A declared length above Beast's default body limit reaches the handler,
// which applies its own limit.
TEST(Server, LargeBodiesAreTheHandlersToJudge) {
  TestServer s([](Exchange& ex) {
    auto body = ex.readBody(4 << 20);
    if (!body) return ctrlErr(ex, http::status::payload_too_large, body.error().message);
    ctrlText(ex, http::status::ok, "text/plain", std::to_string(body->size()));
  });
  auto two = request(s.port(), "POST", "/", {}, std::string(2 << 20, 'x'));
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.body, std::to_string(2 << 20));
  auto over = roundTrip(s.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.header("content-type"), "application/json; charset=utf-8");
}

TEST(Server, IdleKeptAliveConnectionsAreClosed) {
  ServerOptions opts;
  opts.idleTimeout = 200ms;
  TestServer s(echoBody(), opts);
  int fd = testing::dial(s.port());
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The answer, then the end of the connection once it has been idle.
  for (ssize_t n = 1; n > 0 && ::poll(&p, 1, 10000) == 1;) {
    n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    if (n == 0) in += "<closed>";
  }
  ::close(fd);
  EXPECT_TRUE(in.starts_with("HTTP/1.1 200")) << in;
  EXPECT_TRUE(in.ends_with("<closed>")) << in;
}

TEST(Server, ConnectionsBeyondTheLimitAreAnswered503) {
  ServerOptions opts;
  opts.maxConnections = 2;
  TestServer s(echoBody(), opts);
  int a = testing::dial(s.port()), b = testing::dial(s.port());
  ASSERT_TRUE(sys::testing::eventually([&] { return s.server().openConnections() == 2; }, 2000));
  auto busy = request(s.port(), "GET", "/");
  EXPECT_EQ(busy.status, 503);
  ::close(a);
  ::close(b);
  EXPECT_TRUE(sys::testing::eventually([&] { return s.server().openConnections() == 0; }, 2000));
  EXPECT_EQ(request(s.port(), "GET", "/").status, 200);
}

// Connections over the limit that send nothing are answered and set aside at
// once: each used to hold the accept loop for 50 ms, so 300 of them took 15 s
// to be answered, and a request behind them waited as long. The bound below is
// many times what the loop needs on a slow machine and a third of the old delay.
TEST(Server, SilentConnectionsOverTheLimitDelayNoOne) {
  ServerOptions opts;
  opts.maxConnections = 1;
  TestServer s(echoBody(), opts);
  int holder = testing::dial(s.port());
  ASSERT_TRUE(sys::testing::eventually([&] { return s.server().openConnections() == 1; }, 2000));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(testing::dial(s.port()));
  // Each silent client reads its 503 without having sent a byte.
  int answered = 0;
  for (int fd : silent) {
    auto left = 30s - (std::chrono::steady_clock::now() - t0);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0s ||
        ::poll(&p, 1,
               static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) != 1) {
      break;
    }
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 503 ")) {
      ++answered;
    }
  }
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(answered, 300);
  EXPECT_LT(took, 5s);
  for (int fd : silent) ::close(fd);
  // The slot freed, the next request is served.
  ::close(holder);
  EXPECT_TRUE(sys::testing::eventually([&] { return s.server().openConnections() == 0; }, 2000));
  EXPECT_EQ(request(s.port(), "GET", "/").status, 200);
}

TEST(Server, EveryAnswerButTheUIsIsSandboxed) {
  TestServer s([](Exchange& ex) {
    if (ex.path() == "/ui") ex.setDefaultHeader(std::string(kCSPHeader), "default-src 'self'");
    if (ex.path() == "/stream") {
      ex.startStream(http::response<http::empty_body>{http::status::ok, 11});
      return;
    }
    ctrlText(ex, http::status::ok, "text/html", "<script>");
  });
  EXPECT_EQ(request(s.port(), "GET", "/x").header("content-security-policy"),
            "default-src 'none'; sandbox");
  EXPECT_EQ(request(s.port(), "GET", "/stream").header("content-security-policy"),
            "default-src 'none'; sandbox");
  EXPECT_EQ(request(s.port(), "GET", "/ui").header("content-security-policy"),
            "default-src 'self'");
  EXPECT_EQ(roundTrip(s.port(), "NOT A REQUEST\r\n\r\n").header("content-security-policy"),
            "default-src 'none'; sandbox");
}

TEST(Server, SlowHeaderIsCutAtTheDeadline) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  TestServer s(echoBody(), opts);
  int fd = testing::dial(s.port());
  ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the server closes the connection
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(sys::testing::eventually([&] { return s.server().openConnections() == 0; }, 1000));
}

TEST(Server, ShutdownClosesIdleAtOnceAndWaitsForBusyWithinGrace) {
  std::atomic<bool> release{false}, busyStarted{false};
  ServerOptions opts;
  opts.shutdownGrace = 500ms;
  Server server(
      [&](Exchange& ex) {
        if (ex.path() == "/slow") {
          busyStarted = true;
          release.wait(false);
        }
        ctrlText(ex, http::status::ok, "text/plain", "ok");
      },
      opts);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::stop_source src;
  std::jthread t([&] { (void)server.serve(src.get_token()); });
  int idle = testing::dial(server.port());  // idle keep-alive connection
  std::jthread busy([&] { testing::request(server.port(), "GET", "/slow"); });
  // Both connections open and the slow request in its handler (a request not yet read
  // when the shutdown begins is idle, and rightly closed at once).
  EXPECT_TRUE(
      sys::testing::eventually([&] { return server.openConnections() == 2 && busyStarted; }, 2000));
  auto start = std::chrono::steady_clock::now();
  src.request_stop();
  t.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 400ms);  // waited for the busy request...
  EXPECT_LT(took, 3s);     // ...but not beyond the grace period
  release = true;
  release.notify_all();
  ::close(idle);
}

// A handler that waits with the exchange's stop token lets a shutdown finish
// at once, and serve() returns with every connection thread ended.
TEST(Server, ShutdownWakesWaitingHandlers) {
  std::atomic<bool> started{false};
  ServerOptions opts;
  opts.shutdownGrace = 30s;
  Server server(
      [&](Exchange& ex) {
        started = true;
        sys::systemClock().sleepFor(ex.stop(), std::chrono::minutes(10));
        ctrlText(ex, http::status::ok, "text/plain", "ok");
      },
      opts);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::stop_source src;
  std::jthread t([&] { (void)server.serve(src.get_token()); });
  std::jthread client([&] { testing::request(server.port(), "GET", "/"); });
  ASSERT_TRUE(sys::testing::eventually([&] { return started.load(); }, 2000));
  auto start = std::chrono::steady_clock::now();
  src.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(server.openConnections(), 0);
}

TEST(Server, StreamingWritesReachTheClientAtOnce) {
  TestServer s([](Exchange& ex) {
    http::response<http::empty_body> head{http::status::ok, 11};
    head.set(http::field::content_type, "text/event-stream");
    ex.startStream(std::move(head));
    ex.writeChunk("data: one\n\n");
    ex.writeChunk("data: two\n\n");
  });
  auto r = request(s.port(), "GET", "/events");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data: one\n\ndata: two\n\n");
}

// A stream whose client stops reading ends once a write has waited the stall
// time, and what it wrote before (a piece of megabytes among them) arrived
// whole: large pieces go out without a copy, in the same framing.
TEST(Server, AStreamThatIsNotReadEndsAfterTheStall) {
  ServerOptions opts;
  opts.writeStall = 300ms;
  std::atomic<bool> cut = false;
  const std::string big(3 << 20, 'x');
  TestServer s(
      [&](Exchange& ex) {
        http::response<http::empty_body> head{http::status::ok, 11};
        head.set(http::field::content_type, "text/event-stream");
        ex.startStream(std::move(head));
        for (int i = 0; i < 1000; ++i) {
          if (!ex.writeChunk(big)) {
            cut = true;
            return;
          }
        }
      },
      opts);
  int fd = testing::dial(s.port());
  std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(tmux::testing::eventually([&] { return cut.load(); }, 10000))
      << "the stream waits for ever";
  // What arrived is chunk after chunk of the piece, as written.
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) in.append(buf, n);
  ::close(fd);
  auto body = in.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  std::string first = fmt::format("{:x}\r\n", big.size());
  EXPECT_EQ(in.substr(body + 4, first.size()), first);
  EXPECT_EQ(in.find_first_not_of('x', body + 4 + first.size()),
            body + 4 + first.size() + big.size());
}

TEST(SplitHostPort, Forms) {
  std::string h, p;
  ASSERT_TRUE(splitHostPort("[::1]:8080", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "8080");
  ASSERT_TRUE(splitHostPort(":7699", &h, &p));
  EXPECT_EQ(h, "");
  EXPECT_FALSE(splitHostPort("::1", &h, &p));
  EXPECT_FALSE(splitHostPort("localhost", &h, &p));
}

}  // namespace
}  // namespace vorby::http
