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

namespace vorby::mesh {
namespace {

using testing::bytes;
using testing::readExactly;
using testing::readToEnd;

// Gives the blocked call in another thread time to block; the test passes
// either way, it only shows less when the call has not blocked yet.
void letItBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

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
    std::thread t([&] { got = (*ln)->accept(); });
    letItBlock();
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
    std::thread t([&] {
      uint8_t buf[16];
      got = (*server)->read(buf);
    });
    letItBlock();
    (*server)->close();
    t.join();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("use of closed network connection"), std::string::npos);
  }
  {  // write, with the peer not reading: it blocks once the socket buffers fill
    Result<void> got;
    std::thread t([&] {
      std::vector<uint8_t> big(64 << 20);
      got = (*client)->writeAll(big);
    });
    letItBlock();
    (*client)->close();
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
  std::thread t([&] {
    // The first dials fill the queue and succeed; the next one waits.
    for (;;) {
      waited = net.dialTCP("127.0.0.1", full, stop.get_token());
      if (!waited) return;
      queued.push_back(std::move(*waited));
      if (queued.size() > 8) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
