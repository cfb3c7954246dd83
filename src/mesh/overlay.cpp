#include "mesh/overlay.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace vorby::mesh {
namespace {

// Relay buffer per direction: large enough that a bulk transfer moves in few
// system calls, small enough for many idle relays.
constexpr size_t kRelayBuffer = 32 * 1024;
// The idle watchdog: how often it looks, and how long a relay may carry no
// byte in either direction before it is cut.
constexpr std::chrono::seconds kIdleCheckEvery{75};
constexpr int64_t kIdleLimitMillis = 300 * 1000;

// ---- addresses and prefixes ------------------------------------------------

struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::string zone;                 // an IPv6 scope ("eth0"), or empty
};

struct IpPrefix {
  IpAddr addr;
  int bits = 0;
};

// A textual IPv4 or IPv6 address, an IPv6 one optionally with "%zone".
// IPv4 in dotted decimal only (no leading zeros, no shorthand forms).
Result<IpAddr> parseIP(std::string_view text) {
  IpAddr a;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1)
      return fail("not an IP address: {}", goQuote(text));
    return a;
  }
  a.v6 = true;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    a.zone = s.substr(pct + 1);
    if (a.zone.empty()) return fail("IPv6 zone must not be empty");
    s.resize(pct);
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1)
    return fail("not an IP address: {}", goQuote(text));
  return a;
}

std::string ipString(const IpAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!a.zone.empty()) s += "%" + a.zone;
  return s;
}

int bitLen(const IpAddr& a) { return a.v6 ? 128 : 32; }

// "address/length"; the address is kept as written (not masked).
Result<IpPrefix> parsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = parseIP(text.substr(0, slash));
  if (!addr) return std::unexpected(addr.error());
  if (!addr->zone.empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits = text.substr(slash + 1);
  int64_t n = -1;
  bool digits = !bits.empty() && bits.size() <= 3 &&
                bits.find_first_not_of("0123456789") == std::string_view::npos &&
                !(bits.size() > 1 && bits[0] == '0');
  if (!digits || !parseInt64(bits, &n) || n > bitLen(*addr))
    return fail("bad prefix length {}", goQuote(bits));
  return IpPrefix{*addr, static_cast<int>(n)};
}

std::string prefixString(const IpPrefix& p) {
  return fmt::format("{}/{}", ipString(p.addr), p.bits);
}

// Whether p holds a. A zoned address, or one of the other family, is never
// inside (an IPv4-mapped IPv6 address is IPv6 here).
bool prefixContains(const IpPrefix& p, const IpAddr& a) {
  if (!a.zone.empty() || a.v6 != p.addr.v6) return false;
  int whole = p.bits / 8, rest = p.bits % 8;
  for (int i = 0; i < whole; ++i)
    if (a.bytes[i] != p.addr.bytes[i]) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (p.addr.bytes[whole] & mask);
}

// "ip:port", "[ipv6]:port" (brackets exactly when the address is IPv6).
std::optional<IpAddr> parseAddrPort(std::string_view s) {
  std::string_view ip, port;
  bool bracketed = !s.empty() && s.front() == '[';
  if (bracketed) {
    auto end = s.find("]:");
    if (end == std::string_view::npos) return std::nullopt;
    ip = s.substr(1, end - 1);
    port = s.substr(end + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ip = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  int64_t n = -1;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos ||
      port.size() > 5 || !parseInt64(port, &n) || n > 65535)
    return std::nullopt;
  auto a = parseIP(ip);
  if (!a || a->v6 != bracketed) return std::nullopt;
  return *a;
}

// ---- rule grammar -----------------------------------------------------------

std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> items;
  for (auto item : split(text, ",")) {
    item = trimSpace(item);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// A decimal port, 1 to 65535, surrounding white space ignored; errors quote
// the text as given.
Result<int> parsePort(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (!t.empty() && t.front() == '+' && t.size() > 1 && t[1] != '-') t.remove_prefix(1);
  int64_t n = 0;
  if (!parseInt64(t, &n) || n < 1 || n > 65535)
    return failAs(ErrorKind::invalid, "bad port {}", goQuote(text));
  return static_cast<int>(n);
}

Result<std::pair<int, int>> parsePortPair(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return failAs(ErrorKind::invalid, "want overlayPort:localPort, got {}", goQuote(text));
  auto a = parsePort(text.substr(0, colon));
  if (!a) return std::unexpected(a.error());
  auto b = parsePort(text.substr(colon + 1));
  if (!b) return std::unexpected(b.error());
  return std::pair{*a, *b};
}

// An allow item: a prefix, or a single address standing for the prefix of
// its full length (its zone dropped).
Result<IpPrefix> parseAllowPrefix(std::string_view item) {
  if (item.find('/') != std::string_view::npos) return parsePrefix(item);
  auto a = parseIP(item);
  if (!a) return std::unexpected(a.error());
  a->zone.clear();
  return IpPrefix{*a, bitLen(*a)};
}

// ---- the listeners ----------------------------------------------------------

// One relay listener: the listener it accepts from, its accept task, and a
// task per accepted connection, at most maxRelays of them. Closing it ends the
// accept task, cancels the dials under way and closes every accepted
// connection, which ends its relay; the destructor waits for all of them, so
// no task outlives the object (nor the networks and clock it was started with,
// which the caller keeps alive longer).
class RelayListener final : public Listener {
 public:
  // Whether an accepted connection may be served; a refused one is closed.
  using Admit = std::function<bool(Conn&)>;
  // Serves one accepted connection in its own task; `stop` fires when the
  // tunnel stops or the listener closes.
  using Serve = std::function<void(std::stop_token stop, Conn&)>;

  // `name` says which listener in its log lines ("overlay :7699").
  RelayListener(std::unique_ptr<Listener> inner, std::stop_token tunnel, std::string name,
                int maxRelays, Admit admit, Serve serve)
      : inner_(std::move(inner)),
        onTunnelStop_(std::move(tunnel), [this] { stop_.request_stop(); }),
        name_(std::move(name)),
        maxRelays_(static_cast<size_t>(std::max(maxRelays, 1))),
        admit_(std::move(admit)),
        serve_(std::move(serve)) {}

  Result<void> start() {
    auto t = startThread([this] { acceptLoop(); });
    if (!t) return std::unexpected(t.error());
    acceptTask_ = std::move(*t);
    return {};
  }

  ~RelayListener() override {
    close();
    if (acceptTask_.joinable()) acceptTask_.join();
    // The accept task is gone, so the list changes no more.
    for (auto& t : tasks_)
      if (t->thread.joinable()) t->thread.join();
  }

  Result<std::unique_ptr<Conn>> accept() override {
    return fail("accept: this listener serves its own connections");
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& t : tasks_) t->conn->close();
    }
    stop_.request_stop();
    inner_->close();
  }

 private:
  struct Task {
    std::unique_ptr<Conn> conn;
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop() {
    for (;;) {
      auto c = inner_->accept();
      if (!c) return;
      reapFinished();
      if (admit_ && !admit_(**c)) {
        (*c)->close();
        continue;
      }
      std::lock_guard lock(mu_);
      if (closed_) {
        (*c)->close();
        return;
      }
      // Full: the caller learns at once rather than waiting in a queue, and
      // a burst of them is one log line.
      if (tasks_.size() >= maxRelays_) {
        if (!refusing_) {
          logf(kLogMain, "{}: {} connections open, refusing new ones", name_, maxRelays_);
          refusing_ = true;
        }
        (*c)->close();
        continue;
      }
      refusing_ = false;
      auto task = std::make_unique<Task>();
      task->conn = std::move(*c);
      Task* t = task.get();
      auto thread = startThread([this, t] {
        serve_(stop_.get_token(), *t->conn);
        t->done.store(true);
      });
      if (!thread) {
        logf(kLogMain, "{}: {}", name_, thread.error().message);
        t->conn->close();
        continue;
      }
      t->thread = std::move(*thread);
      tasks_.push_back(std::move(task));
    }
  }

  // Joins and frees the tasks that have finished, so a long-lived listener
  // does not collect them. Runs on the accept task only.
  void reapFinished() {
    std::list<std::unique_ptr<Task>> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if ((*it)->done.load())
          finished.splice(finished.end(), tasks_, it++);
        else
          ++it;
      }
    }
    for (auto& t : finished) t->thread.join();
  }

  std::unique_ptr<Listener> inner_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> onTunnelStop_;
  const std::string name_;
  const size_t maxRelays_;
  Admit admit_;
  Serve serve_;
  std::mutex mu_;
  bool closed_ = false;                     // guarded by mu_
  bool refusing_ = false;                   // guarded by mu_: the last one was refused for room
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by mu_
  std::jthread acceptTask_;
};

Result<std::unique_ptr<Listener>> serveListener(std::unique_ptr<Listener> inner,
                                                std::stop_token stop, std::string name,
                                                int maxRelays, RelayListener::Admit admit,
                                                RelayListener::Serve serve) {
  auto l = std::make_unique<RelayListener>(std::move(inner), std::move(stop), std::move(name),
                                           maxRelays, std::move(admit), std::move(serve));
  if (auto started = l->start(); !started) return std::unexpected(started.error());
  return l;
}

// Relays an overlay connection to the loopback port of a host service.
void proxyConn(std::stop_token stop, const OverlayEnv& env, Conn& conn, int loopbackPort) {
  std::string addr = fmt::format("127.0.0.1:{}", loopbackPort);
  auto local = env.host.dialTCP("127.0.0.1", static_cast<uint16_t>(loopbackPort), stop);
  if (!local) {
    logf(kLogMain, "overlay proxy dial {}: {}", addr, local.error().message);
    conn.close();
    return;
  }
  relay(conn, **local, env.clock);
  conn.close();
  (*local)->close();
}

// Relays a loopback connection to an address and port on the overlay.
void forwardToOverlay(std::stop_token stop, const OverlayEnv& env, Conn& conn,
                      const forwardSpec& spec) {
  auto remote = env.stack.dialTCP(spec.dst, static_cast<uint16_t>(spec.dstPort), stop);
  if (!remote) {
    logf(kLogMain, "overlay forward dial {}:{}: {}", spec.dst, spec.dstPort,
         remote.error().message);
    conn.close();
    return;
  }
  relay(conn, **remote, env.clock);
  conn.close();
  (*remote)->close();
}

}  // namespace

// ---- rules ------------------------------------------------------------------

bool exposeSpec::permits(std::string_view remoteAddr) const {
  if (allow.empty()) return true;
  auto addr = parseAddrPort(remoteAddr);
  if (!addr) return false;
  for (const auto& text : allow) {
    auto p = parsePrefix(text);
    if (p && prefixContains(*p, *addr)) return true;
  }
  return false;
}

std::string exposeSpec::allowDesc() const {
  if (allow.empty()) return "ANY";
  std::string out;
  for (const auto& p : allow) {
    if (!out.empty()) out += "|";
    out += p;
  }
  return out;
}

void OverlayRules::SetLocalControlPort(int port) {
  if (port >= 1 && port <= 65535) localControlPort = port;
}

Result<void> OverlayRules::SetOverlayExpose(std::string_view text) {
  std::vector<exposeSpec> specs;
  for (auto rule : splitList(text)) {
    auto at = rule.find('@');
    auto ports = parsePortPair(rule.substr(0, at));
    if (!ports)
      return failAs(ErrorKind::invalid, "expose {}: {}", goQuote(rule), ports.error().message);
    exposeSpec spec{.overlayPort = ports->first, .localPort = ports->second};
    if (at != std::string_view::npos) {
      for (auto item : split(rule.substr(at + 1), "|")) {
        item = trimSpace(item);
        if (item.empty()) continue;
        auto p = parseAllowPrefix(item);
        if (!p)
          return failAs(ErrorKind::invalid, "expose {}: bad allow {}: {}", goQuote(rule),
                        goQuote(item), p.error().message);
        spec.allow.push_back(prefixString(*p));
      }
    }
    specs.push_back(std::move(spec));
  }
  exposeSpecs = std::move(specs);
  return {};
}

Result<void> OverlayRules::SetOverlayForward(std::string_view text) {
  std::vector<forwardSpec> specs;
  for (auto rule : splitList(text)) {
    auto parts = split(rule, ":");
    if (parts.size() != 3)
      return failAs(ErrorKind::invalid, "forward {}: want localPort:overlayIP:overlayPort",
                    goQuote(rule));
    auto local = parsePort(parts[0]);
    if (!local)
      return failAs(ErrorKind::invalid, "forward {}: {}", goQuote(rule), local.error().message);
    auto ip = parseIP(trimSpace(parts[1]));
    if (!ip)
      return failAs(ErrorKind::invalid, "forward {}: bad overlay IP: {}", goQuote(rule),
                    ip.error().message);
    auto port = parsePort(parts[2]);
    if (!port)
      return failAs(ErrorKind::invalid, "forward {}: {}", goQuote(rule), port.error().message);
    specs.push_back({.localPort = *local, .dst = ipString(*ip), .dstPort = *port});
  }
  forwardSpecs = std::move(specs);
  return {};
}

void OverlayRules::addAutoForward(int localPort, std::string_view dst, int dstPort) {
  for (const auto& f : forwardSpecs)
    if (f.localPort == localPort) return;
  auto ip = parseIP(trimSpace(dst));
  if (!ip) return;
  forwardSpecs.push_back(
      {.localPort = localPort, .dst = ipString(*ip), .dstPort = dstPort, .fromHub = true});
}

// ---- relays -----------------------------------------------------------------

Result<std::unique_ptr<Listener>> startOverlayProxy(std::stop_token stop, const OverlayEnv& env,
                                                    const std::string& overlayAddr, int overlayPort,
                                                    int loopbackPort) {
  auto ln = env.stack.listenTCP(overlayAddr, static_cast<uint16_t>(overlayPort));
  if (!ln)
    return fail("mesh: overlay listen {}:{}: {}", overlayAddr, overlayPort, ln.error().message);
  auto l = serveListener(std::move(*ln), std::move(stop), fmt::format("overlay :{}", overlayPort),
                         env.maxRelays, nullptr, [env, loopbackPort](std::stop_token s, Conn& c) {
                           proxyConn(std::move(s), env, c, loopbackPort);
                         });
  if (!l)
    return fail("mesh: overlay listen {}:{}: {}", overlayAddr, overlayPort, l.error().message);
  return l;
}

Result<std::unique_ptr<Listener>> startOverlayExpose(std::stop_token stop, const OverlayEnv& env,
                                                     const std::string& overlayAddr,
                                                     const exposeSpec& spec) {
  auto ln = env.stack.listenTCP(overlayAddr, static_cast<uint16_t>(spec.overlayPort));
  if (!ln)
    return fail("mesh: overlay expose listen {}:{}: {}", overlayAddr, spec.overlayPort,
                ln.error().message);
  auto admit = [spec](Conn& c) {
    std::string remote = c.remoteAddr();
    if (spec.permits(remote)) return true;
    logf(kLogMain, "overlay expose :{} denied {} (allow {})", spec.overlayPort, remote,
         spec.allowDesc());
    return false;
  };
  auto l = serveListener(std::move(*ln), std::move(stop),
                         fmt::format("overlay expose :{}", spec.overlayPort), env.maxRelays, admit,
                         [env, port = spec.localPort](std::stop_token s, Conn& c) {
                           proxyConn(std::move(s), env, c, port);
                         });
  if (!l)
    return fail("mesh: overlay expose listen {}:{}: {}", overlayAddr, spec.overlayPort,
                l.error().message);
  return l;
}

Result<std::unique_ptr<Listener>> startLocalForward(std::stop_token stop, const OverlayEnv& env,
                                                    const forwardSpec& spec) {
  auto ln = env.host.listenTCP("127.0.0.1", static_cast<uint16_t>(spec.localPort));
  if (!ln)
    return fail("mesh: local forward listen 127.0.0.1:{}: {}", spec.localPort, ln.error().message);
  auto l = serveListener(
      std::move(*ln), std::move(stop), fmt::format("local forward :{}", spec.localPort),
      env.maxRelays, nullptr,
      [env, spec](std::stop_token s, Conn& c) { forwardToOverlay(std::move(s), env, c, spec); });
  if (!l)
    return fail("mesh: local forward listen 127.0.0.1:{}: {}", spec.localPort, l.error().message);
  return l;
}

void relay(Conn& a, Conn& b, sys::Clock& clock) {
  std::atomic<int64_t> lastActivity{clock.monotonicMillis()};
  // Fired when the relay is over: both directions reached their end of
  // stream, or one of them failed. It ends the watchdog's wait.
  std::stop_source over;
  std::atomic<int> ended{0};
  auto copy = [&](Conn& src, Conn& dst) {
    std::vector<uint8_t> buf(kRelayBuffer);
    bool endOfStream = false;
    for (;;) {
      auto n = src.read(buf);
      if (n && *n == 0) endOfStream = true;
      if (!n || *n == 0) break;
      lastActivity.store(clock.monotonicMillis());
      if (!dst.writeAll(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    dst.closeWrite();
    // A caller that half-closes often still waits for the answer (a request
    // sent whole, then the reply read to its end): the other direction goes
    // on. A failure ends the relay at once.
    if (!endOfStream || ended.fetch_add(1) == 1) over.request_stop();
  };
  {
    auto ab = startThread(copy, std::ref(a), std::ref(b));
    Result<std::jthread> ba = std::unexpected(Error{});
    if (ab) ba = startThread(copy, std::ref(b), std::ref(a));
    if (ab && ba) {
      // The watchdog runs on this thread: it sleeps on the relay's clock
      // until its next check or until the relay is over.
      while (clock.sleepFor(over.get_token(), kIdleCheckEvery)) {
        if (clock.monotonicMillis() - lastActivity.load() > kIdleLimitMillis) break;
      }
    } else {
      logf(kLogMain, "overlay relay {}: {}", a.remoteAddr(),
           ab ? ba.error().message : ab.error().message);
    }
    // Closing both ends any direction still blocked in a read or write, so
    // both tasks can be joined.
    a.close();
    b.close();
  }
}

}  // namespace vorby::mesh
