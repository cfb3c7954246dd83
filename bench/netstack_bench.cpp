// Throughput of the overlay's TCP/IP stack (lwIP) against the kernel's, both
// ways, through a TUN device in a network namespace: 256 MiB per direction
// in 32 KiB reads and writes, as the relays do them. Needs root.
//
//   netstack_bench [MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "netstack/netstack.h"
#include "netstack/testing/netstack_kernel_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vorby::mesh;
using vorby::mesh::testing::KernelPeer;
using vorby::mesh::testing::kPeerAddr;

constexpr size_t kChunk = 32 * 1024;
constexpr const char* kStackAddr = "100.64.0.7";

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "netstack_bench: %s\n", what.c_str());
  std::exit(1);
}

sockaddr_in sockAddr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

size_t kernelDrain(int s) {
  std::vector<uint8_t> buf(kChunk);
  size_t total = 0;
  for (ssize_t n; (n = ::recv(s, buf.data(), buf.size(), 0)) > 0;) total += static_cast<size_t>(n);
  return total;
}

void kernelFill(int s, size_t bytes) {
  std::vector<uint8_t> buf(kChunk, 'k');
  for (size_t sent = 0; sent < bytes;) {
    ssize_t n = ::send(s, buf.data(), std::min(buf.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) die("kernel send failed");
    sent += static_cast<size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
}

void report(const char* what, size_t bytes, Clock::duration took, double cpu) {
  const double secs = std::chrono::duration<double>(took).count();
  std::printf("%-28s %6.1f MB/s  (%zu MiB in %.2f s, %.2f s CPU)\n", what,
              static_cast<double>(bytes) / 1e6 / secs, bytes >> 20, secs, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  if (!testing::haveRoot()) die("needs root (a network namespace and a TUN device)");
  auto peer = KernelPeer::create();
  if (!peer) die(peer.error().message);
  auto addr = vorby::parseIp(kStackAddr);
  auto stack = Netstack::create(*addr);
  if (!stack) die(stack.error().message);
  testing::Pump pump((*peer)->tunFd(), **stack);

  // Kernel to stack: a kernel client sends, a stack listener reads.
  {
    auto l = (*stack)->listenTCP(kStackAddr, 5001);
    if (!l) die(l.error().message);
    auto s = (*peer)->socket();
    if (!s) die(s.error().message);
    sockaddr_in a = sockAddr(kStackAddr, 5001);
    if (::connect(*s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect failed");
    auto c = (*l)->accept();
    if (!c) die(c.error().message);
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto sender = std::async(std::launch::async, [&] { kernelFill(*s, bytes); });
    std::vector<uint8_t> buf(kChunk);
    size_t got = 0;
    while (true) {
      auto n = (*c)->read(buf);
      if (!n) die(n.error().message);
      if (*n == 0) break;
      got += *n;
    }
    sender.get();
    report("kernel -> stack (receive)", got, Clock::now() - t0, cpuSeconds() - cpu0);
    if (got != bytes) die("short transfer");
    ::close(*s);
  }

  // Stack to kernel: the stack dials a kernel listener and writes.
  {
    auto ls = (*peer)->socket();
    if (!ls) die(ls.error().message);
    sockaddr_in a = sockAddr(kPeerAddr, 5002);
    if (::bind(*ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*ls, 1) != 0) {
      die("kernel listen failed");
    }
    auto c = (*stack)->dialTCP(kPeerAddr, 5002, {});
    if (!c) die(c.error().message);
    int s = ::accept(*ls, nullptr, nullptr);
    if (s < 0) die("kernel accept failed");
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto receiver = std::async(std::launch::async, [&] { return kernelDrain(s); });
    std::vector<uint8_t> buf(kChunk, 's');
    for (size_t sent = 0; sent < bytes; sent += kChunk) {
      if (auto w = (*c)->writeAll({buf.data(), std::min(kChunk, bytes - sent)}); !w) {
        die(w.error().message);
      }
    }
    (*c)->closeWrite();
    const size_t got = receiver.get();
    report("stack -> kernel (send)", got, Clock::now() - t0, cpuSeconds() - cpu0);
    if (got != bytes) die("short transfer");
    ::close(s);
    ::close(*ls);
  }
  return 0;
}
