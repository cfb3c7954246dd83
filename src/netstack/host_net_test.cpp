#include "netstack/host_net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netstack/testing/conn_io.h"
#include "sys/testing/blocked.h"

namespace vorby::mesh {
namespace {

using testing::bytes;
using testing::readExactly;
using testing::readToEnd;

using sys::testing::WatchedThread;

TEST(HostNetworkTest, CarriesBytesAndHalfCloseOverIPv4AndIPv6) {
  struct Case {
    std::string ip, remotePrefix;
  };
  for (const auto& tc : std::vector<Case>{{"127.0.0.1", "127.0.0.1:"}, {"::1", "[::1]:"}}) {
    SCOPED_TRACE(tc.ip);
    HostNetwork net;
    auto ln = net.listen(tc.ip, 0);
    ASSERT_TRUE(ln) << ln.error().message;
    auto client = net.dialTCP(tc.ip, (*ln)->port(), {});
    ASSERT_TRUE(client) << client.error().message;
    auto server = (*ln)->accept();
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ((*client)->remoteAddr(), tc.remotePrefix + std::to_string((*ln)->port()));
    EXPECT_TRUE((*server)->remoteAddr().starts_with(tc.remotePrefix)) << (*server)->remoteAddr();

    ASSERT_TRUE((*client)->writeAll(bytes("ping")));
    (*client)->closeWrite();
    EXPECT_EQ(readToEnd(**server), "ping");
    // The half-closed side still reads what the other side sends.
    ASSERT_TRUE((*server)->writeAll(bytes("pong")));
    EXPECT_EQ(readExactly(**client, 4), "pong");
  }
}

TEST(HostNetworkTest, CloseFromAnotherThreadEndsBlockedCalls) {
  HostNetwork net;
  auto ln = net.listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  uint16_t port = (*ln)->port();

  {  // accept
    Result<std::unique_ptr<Conn>> got;
    WatchedThread w;
    std::thread t([&] {
      w.enter();
      got = (*ln)->accept();
    });
    EXPECT_TRUE(w.blocked());
    (*ln)->close();
    t.join();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("use of closed network connection"), std::string::npos);
    // A closed listener refuses callers instead of queueing them.
    auto late = net.dialTCP("127.0.0.1", port, {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message,
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  }

  auto ln2 = net.listen("127.0.0.1", 0);
  ASSERT_TRUE(ln2);
  auto client = net.dialTCP("127.0.0.1", (*ln2)->port(), {});
  ASSERT_TRUE(client);
  auto server = (*ln2)->accept();
  ASSERT_TRUE(server);

  {  // read
    Result<size_t> got;
    WatchedThread w;
    std::thread t([&] {
      w.enter();
      uint8_t buf[16];
      got = (*server)->read(buf);
    });
    EXPECT_TRUE(w.blocked());
    (*server)->close();
    t.join();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("use of closed network connection"), std::string::npos);
  }
  {  // write, with the peer open but not reading: it blocks once the socket buffers fill
    // (the peer above is closed, and a closed peer may take everything).
    auto writer = net.dialTCP("127.0.0.1", (*ln2)->port(), {});
    ASSERT_TRUE(writer);
    auto idle = (*ln2)->accept();
    ASSERT_TRUE(idle);
    Result<void> got;
    WatchedThread w;
    std::vector<uint8_t> big(64 << 20);
    std::thread t([&] {
      w.enter();
      got = (*writer)->writeAll(big);
    });
    EXPECT_TRUE(w.blocked());
    (*writer)->close();
    t.join();
    ASSERT_FALSE(got);
  }
}

TEST(HostNetworkTest, DialFailsOnRefusalAndCancel) {
  HostNetwork net;
  uint16_t port;
  {
    auto ln = net.listen("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    port = (*ln)->port();
  }
  std::string where = "dial tcp 127.0.0.1:" + std::to_string(port);
  auto refused = net.dialTCP("127.0.0.1", port, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, where + ": connect: connection refused");

  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = net.dialTCP("127.0.0.1", port, stopped.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, where + ": operation was canceled");

  // A connect left waiting: a listener whose accept queue is full drops new
  // handshakes, so the dial would retry for minutes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t full = ntohs(sa.sin_port);
  std::vector<std::unique_ptr<Conn>> queued;
  std::stop_source stop;
  Result<std::unique_ptr<Conn>> waited;
  WatchedThread w;
  std::thread t([&] {
    w.enter();
    // The first dials fill the queue and succeed; the next one waits.
    for (;;) {
      waited = net.dialTCP("127.0.0.1", full, stop.get_token());
      if (!waited) return;
      queued.push_back(std::move(*waited));
      if (queued.size() > 8) return;
    }
  });
  EXPECT_TRUE(w.blocked());
  stop.request_stop();
  t.join();
  ::close(fd);
  ASSERT_FALSE(waited) << "no dial waited";
  EXPECT_EQ(waited.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(full) + ": operation was canceled");
}

TEST(HostNetworkTest, ListenOnATakenPortFails) {
  HostNetwork net;
  auto first = net.listen("127.0.0.1", 0);
  ASSERT_TRUE(first);
  uint16_t port = (*first)->port();
  auto second = net.listenTCP("127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace vorby::mesh
