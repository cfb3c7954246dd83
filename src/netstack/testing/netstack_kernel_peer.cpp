/*
 * Builds a network namespace with a TUN device by running the ip command, then shuttles raw IP
 * packets between that device and a user-space stack. KernelPeer owns the namespace and the
 * descriptor, while Pump only borrows the descriptor and the Tun, so both must outlive it. Traffic
 * from a socket made by the peer leaves through the device, is read by one Pump thread and written
 * to the stack; a second thread carries the replies back.
 */
#include "netstack/testing/netstack_kernel_peer.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/process.h"

namespace vorby::mesh::testing {
namespace {

Result<void> ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = sys::systemRunner().run({.argv = args, .capture = sys::Capture::kCombined});
  if (!r) return wrapErr(r, "ip");
  if (!r->ok()) return fail("{}: {}: {}", fmt::join(args, " "), r->describe(), r->output);
  return {};
}

}  // namespace

bool haveRoot() { return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0; }

Result<std::unique_ptr<KernelPeer>> KernelPeer::create() {
  static std::atomic<int> seq{0};
  const int n = seq++;
  const std::string ns = fmt::format("vorby-net-{}-{}", ::getpid(), n);
  // Interface names hold at most 15 characters, so the pid is cut to five digits: pid 1234567 with
  // n 0 gives vnt34567x0.
  const std::string dev = fmt::format("vnt{}x{}", ::getpid() % 100000, n);
  if (auto r = ip({"netns", "add", ns}); !r) return std::unexpected(r.error());
  auto cleanup = [&] { (void)ip({"netns", "del", ns}); };
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    cleanup();
    return fail("open /dev/net/tun: {}", std::strerror(errno));
  }
  ifreq ifr{};
  // IFF_NO_PI keeps the four-byte header off each packet, so Pump can hand buffers on unchanged.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    cleanup();
    return fail("TUNSETIFF: {}", std::strerror(errno));
  }
  // From here the peer owns both resources, so a failing command below releases them through its
  // destructor.
  auto peer = std::unique_ptr<KernelPeer>(new KernelPeer(ns, fd));
  // The move comes first, because the later commands look for the device inside the namespace.
  for (auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", dev, "netns", ns},
           {"-n", ns, "addr", "add", std::string(kPeerAddr) + "/16", "dev", dev},
           {"-n", ns, "link", "set", dev, "mtu", "1420", "up"},
           {"-n", ns, "link", "set", "lo", "up"}}) {
    if (auto r = ip(args); !r) return std::unexpected(r.error());
  }
  return peer;
}

KernelPeer::~KernelPeer() {
  ::close(fd_);
  (void)ip({"netns", "del", ns_});
}

Result<int> KernelPeer::socket() const {
  // Sockets belong to the namespace of the thread that creates them, so make
  // it on a thread that has entered the namespace.
  Result<int> out = fail("unset");
  // setns changes only the calling thread, so the caller stays in its own namespace.
  std::thread t([&] {
    int nsfd = ::open(fmt::format("/var/run/netns/{}", ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      out = fail("enter {}: {}", ns_, std::strerror(errno));
    } else if (int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); s < 0) {
      out = fail("socket: {}", std::strerror(errno));
    } else {
      out = s;
    }
    if (nsfd >= 0) ::close(nsfd);
  });
  t.join();
  return out;
}

Pump::Pump(int tunFd, wg::Tun& tun, Drop dropOut)
    : fd_(tunFd), tun_(tun), dropOut_(std::move(dropOut)) {
  in_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop see stop_ even when no packets arrive.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) (void)tun_.write({buf.data(), static_cast<size_t>(n)});
    }
  });
  out_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto n = tun_.read(buf);
      if (!n) return;
      if (dropOut_ && dropOut_({buf.data(), *n})) continue;
      (void)!::write(fd_, buf.data(), *n);
    }
  });
}

Pump::~Pump() {
  stop_ = true;
  // Closing ends the read that out_ may be blocked in; joining before that could hang.
  tun_.close();
  in_.join();
  out_.join();
}

}  // namespace vorby::mesh::testing
