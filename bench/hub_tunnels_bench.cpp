// The hub's idle tunnels: N simulated devices, each a WebSocket to /mesh with
// a completed WireGuard handshake, against a hub in a process of its own
// (this binary with --hub). Reports the hub's resident memory per tunnel, and
// the time until every device is back after the hub is killed and started
// again, the devices redialling as `vorby connect` does (1 s, then doubling
// up to 30 s while dials fail).
//
//   hub_tunnels_bench [--devices N]        (default 200)
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "bench_support.h"
#include "http/answer.h"
#include "hub/routes_device.h"
#include "hub/secret_token.h"
#include "hub/sqlite_store.h"
#include "hub/tunnels.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "wireguard/machine.h"
#include "wireguard/noise.h"
#include "wstunnel/ws_conn.h"

// One binary plays both sides: main either becomes the hub through runHub, or starts itself as the
// hub with HubProcess and runs the simulated devices as threads. The two processes meet through a
// temporary directory, which holds the store, the hub's key and the devices' tokens, and through
// one ready line on a pipe. Each device thread works on its own Live slot while a single tickAll
// thread drives the timers of all the machines, the slot's mutex keeping the two apart. Fleet
// counts the devices with a completed handshake, and main waits on that count after the first
// start and after the restart.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using vorby::bench::Clock;
namespace hub = vorby::hub;
namespace wg = vorby::mesh::wg;
namespace http = vorby::http;

wg::Key fromHex(const std::string& h) {
  wg::Key k{};
  sodium_hex2bin(k.data(), k.size(), h.data(), h.size(), nullptr, nullptr, nullptr);
  return k;
}
std::string base64(const wg::Key& k) {
  std::string out(sodium_base64_ENCODED_LEN(k.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes libsodium's closing NUL: 45 for 32 bytes, so 44 characters remain
  // after the pop.
  out.pop_back();
  return out;
}

void raiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  // Raising the soft limit up to the hard one needs no privilege; each tunnel takes a descriptor
  // in the hub and another in the device process.
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

int64_t rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // stoll skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  // Reached when the process is gone or its status has no such line.
  return 0;
}

// ---- The hub process --------------------------------------------------------

// Makes the devices on the first run (dir/devices.txt: token, private key,
// one a line) and serves until SIGTERM.
int runHub(const std::string& dir, int port, int devices) {
  raiseFileLimit();
  auto store = hub::openSqliteStore(dir + "/hub.db");
  if (!store) return std::fprintf(stderr, "store: %s\n", store.error().message.c_str()), 1;
  wg::Key key{};
  // The key file marks the directory as set up. A restarted hub finds it, keeps the identity the
  // devices already know, and skips creating them a second time.
  if (auto k = vorby::sys::readRegularFile(dir + "/hub.key")) {
    key = fromHex(*k);
  } else {
    randombytes_buf(key.data(), key.size());
    (void)vorby::sys::writeFileAtomic(dir + "/hub.key", vorby::toHex(std::span<const uint8_t>(key)), 0600);
    auto user = (*store)->addUser("bench", true, 0);
    std::string list;
    for (int i = 0; i < devices; ++i) {
      wg::Key priv{};
      randombytes_buf(priv.data(), priv.size());
      const std::string token = hub::newSecret("vm_");
      hub::Device d{.id = "d" + std::to_string(i), .userId = user->id, .name = "d"};
      d.publicKey = base64(wg::noise::publicKey(priv));
      // The store gets the token's hash, while the plain token goes to devices.txt for the device
      // side to dial with.
      if (auto r = (*store)->addDevice(d, hub::hashSecret(token)); !r) {
        return std::fprintf(stderr, "device: %s\n", r.error().message.c_str()), 1;
      }
      list += token + " " + vorby::toHex(std::span<const uint8_t>(priv)) + "\n";
    }
    (void)vorby::sys::writeFileAtomic(dir + "/devices.txt", list, 0600);
  }
  hub::BlobStore blobs(dir + "/transcripts", 1 << 30);
  // Every device redials at once after a restart: room for all of them.
  http::ServerOptions so;
  // 200 devices give a limit of 864.
  so.maxConnections = 4 * devices + 64;
  // The router can be built only after listen(), because the URLs and the host allow list contain
  // the real port, which is unknown beforehand when port is 0. The server's handler refers to this
  // variable, so it must be filled before serve() runs.
  std::unique_ptr<http::Router> router;
  http::Server server([&](http::Exchange& ex) { (*router)(ex); }, so);
  if (auto r = server.listen("127.0.0.1:" + std::to_string(port)); !r) {
    return std::fprintf(stderr, "listen: %s\n", r.error().message.c_str()), 1;
  }
  const std::string base = "127.0.0.1:" + std::to_string(server.port());
  hub::DeviceApi api(**store, blobs, vorby::sys::systemClock(),
                     hub::HubSettings{.publicUrl = "http://" + base,
                                      .meshUrl = "ws://" + base + "/mesh",
                                      .cloudPublicKey = base64(wg::noise::publicKey(key))});
  auto tunnels = hub::Tunnels::create(**store, api, {.privateKey = key});
  if (!tunnels || !(*tunnels)->start()) return std::fprintf(stderr, "tunnels\n"), 1;
  auto routes = hub::deviceRoutes(api);
  routes.push_back((*tunnels)->route());
  router = std::make_unique<http::Router>(
      std::move(routes),
      [](http::Exchange& ex) {
        http::ctrlErr(ex, boost::beast::http::status::not_found, "not found");
      },
      http::HostAllowList::forService(base, ""));
  std::stop_source stop;
  // sigwait needs the signal blocked in the thread that waits, and a new thread inherits its
  // creator's mask, so the block has to come before waiter starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::jthread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.request_stop();
  });
  // HubProcess::start parses this line for the port and key and takes it as the sign that the hub
  // is listening. Standard output is a pipe there and so fully buffered; without the flush the
  // parent would wait forever.
  std::printf("ready %d %s\n", server.port(), base64(wg::noise::publicKey(key)).c_str());
  std::fflush(stdout);
  (void)server.serve(stop.get_token());
  (*tunnels)->stop();
  return 0;
}

// ---- The devices ------------------------------------------------------------

struct HubProcess {
  pid_t pid = -1;
  int port = 0;
  std::string publicKey;

  bool start(const char* self, const std::string& dir, int port, int devices) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {
        self, "--hub", dir, "--port", std::to_string(port), "--devices", std::to_string(devices)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ) != 0) return false;
    posix_spawn_file_actions_destroy(&fa);
    // With its own copy of the write end open, the parent would never see end of file from a hub
    // that exits without printing, and the read below would hang.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    std::smatch m;
    static const std::regex re(R"(ready (\d+) (\S+))");
    // The whole line has to match, so the empty line left by a hub that failed to start gives
    // false.
    if (!std::regex_match(line, m, re)) return false;
    this->port = std::stoi(m[1]);
    publicKey = m[2];
    return true;
  }
  // Also waits for the exit, so the port and the data directory are free for a new hub once this
  // returns. Resetting pid turns a second call into a no-op.
  void kill(int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A device's machine and connection while it has one, for the ticker.
struct Live {
  // Guards both pointers and the use of the machine behind them. The objects belong to runDevice's
  // loop, which clears the pointers under this lock before they are destroyed.
  std::mutex m;
  wg::Machine* machine = nullptr;
  vorby::mesh::WsConn* conn = nullptr;
};

struct Fleet {
  std::vector<std::unique_ptr<Live>> live;
  // Devices whose current connection has completed a handshake; a drop takes the device off again.
  std::atomic<int> up{0};
  std::atomic<int> port{0};
  wg::Key hubPublic{};
  std::mutex m;
  std::condition_variable_any cv;
};

// Nothing notifies this private condition variable and the predicate stays false, so only the
// timeout or a stop request ends the wait. A plain sleep would hold up the shutdown by as much as
// 30 s.
void sleepFor(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
}

// One device: dial, handshake, then idle on the WebSocket until it drops;
// redial as `vorby connect` does.
void runDevice(std::stop_token st, Fleet& fleet, Live& live, std::string token, wg::Key priv) {
  auto pause = 1000ms;
  // Just a label for the machine: whatever endpoint a datagram carries, it goes out on the one
  // WebSocket.
  const wg::Endpoint hubEp{"ws-cloud", {'c'}};
  while (!st.stop_requested()) {
    const auto dialedAt = Clock::now();
    auto conn = vorby::mesh::dialWebSocket(
        "ws://127.0.0.1:" + std::to_string(fleet.port.load()) + "/mesh?token=" + token,
        {.handshakeDeadline = 20s}, st);
    if (!conn) {
      sleepFor(st, pause);
      // Dials that keep failing are spaced 1, 2, 4, 8, 16 and then 30 s apart.
      pause = std::min<std::chrono::milliseconds>(pause * 2, 30000ms);
      continue;
    }
    // A new machine for each connection: no session with an earlier hub process carries over, so
    // the device counts as up only after a fresh handshake.
    wg::Machine m(wg::systemRandom(), Clock::now(), std::chrono::system_clock::now());
    std::unique_lock lk(live.m);
    m.setPrivateKey(priv);
    m.addPeer(fleet.hubPublic);
    m.setEndpoint(fleet.hubPublic, hubEp);
    m.addAllowedIp(fleet.hubPublic, *wg::Prefix::parse("100.64.0.0/16"));
    // Collects what the setup calls want sent; the first pass of the loop below writes it, before
    // anything is read.
    wg::Output out;
    m.setPersistentKeepalive(Clock::now(), fleet.hubPublic, 25s, out);
    m.up(Clock::now(), out);
    live.machine = &m;
    live.conn = conn->get();
    bool counted = false;
    for (;;) {
      bool ok = true;
      for (auto& d : out.datagrams) ok = ok && (*conn)->writeBinary(d.bytes, 10s).has_value();
      out = {};
      if (!ok) break;
      // counted limits the increment to one per connection and tells the code after the loop
      // whether there is one to take back.
      if (!counted && m.stats(fleet.hubPublic).handshakes > 0) {
        counted = true;
        fleet.up++;
        fleet.cv.notify_all();
      }
      // An idle tunnel can block in read() for a long time, and the ticker needs the lock
      // meanwhile to send retries and keepalives. The message is handed to the machine only once
      // the lock is held again.
      lk.unlock();
      auto msg = (*conn)->read(65536);
      lk.lock();
      if (!msg) break;
      m.receive(Clock::now(), *msg, hubEp, out);
    }
    // m and conn end with this pass of the outer loop; clearing the pointers first keeps tickAll
    // from following them afterwards.
    live.machine = nullptr;
    live.conn = nullptr;
    lk.unlock();
    if (counted) {
      fleet.up--;
      fleet.cv.notify_all();
    }
    // A connection that held a minute starts the schedule again.
    pause = Clock::now() - dialedAt >= 60s ? 1000ms : pause;
    // A drop waits before redialling too: a tunnel that held 90 s waits 1 s here and leaves 2 s
    // for the next pause, while one that held 10 s carries on with the pause it had.
    sleepFor(st, pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 30000ms);
  }
}

// The devices' timers (handshake retries, with a cookie when the hub is
// under load), as a device's timer thread runs them.
void tickAll(std::stop_token st, Fleet& fleet) {
  while (!st.stop_requested()) {
    for (auto& l : fleet.live) {
      std::lock_guard lk(l->m);
      // The device is between connections and has no timers to run.
      if (!l->machine) continue;
      wg::Output out;
      l->machine->tick(Clock::now(), out);
      // The bound is short because one thread serves the whole fleet, and a stalled connection
      // delays every device after it.
      for (auto& d : out.datagrams) (void)l->conn->writeBinary(d.bytes, 1s);
    }
    sleepFor(st, 100ms);
  }
}

// False when fewer than n devices are up as the bound runs out.
bool waitUp(Fleet& f, int n, std::chrono::seconds bound) {
  std::unique_lock lk(f.m);
  return f.cv.wait_for(lk, bound, [&] { return f.up.load() >= n; });
}

}  // namespace

int main(int argc, char** argv) {
  // A return of 1 only means that the library was initialised already.
  if (sodium_init() < 0) return 1;
  const int devices = vorby::bench::arg(argc, argv, "--devices", 200);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--hub") {
      return runHub(argv[i + 1], vorby::bench::arg(argc, argv, "--port", 0), devices);
    }
  }
  raiseFileLimit();
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-hubbench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path only after this call.
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");

  HubProcess hubProc;
  if (!hubProc.start(self.c_str(), dir, 0, devices)) return std::fprintf(stderr, "no hub\n"), 1;
  std::this_thread::sleep_for(500ms);  // the idle hub's memory, settled
  const int64_t before = rssKiB(hubProc.pid);

  Fleet fleet;
  fleet.port = hubProc.port;
  {
    wg::Key k{};
    size_t len = 0;
    sodium_base642bin(k.data(), k.size(), hubProc.publicKey.data(), hubProc.publicKey.size(),
                      nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    fleet.hubPublic = k;
  }
  std::vector<std::jthread> fleetThreads;
  {
    // The file is complete by now, since the hub writes it before printing its ready line.
    std::istringstream list(*vorby::sys::readRegularFile(dir + "/devices.txt"));
    std::string token, priv;
    std::vector<std::pair<std::string, wg::Key>> all;
    while (list >> token >> priv) all.emplace_back(token, fromHex(priv));
    // Every slot exists before the first thread starts: tickAll walks this vector without a lock,
    // so it must not grow later.
    for (size_t i = 0; i < all.size(); ++i) fleet.live.push_back(std::make_unique<Live>());
    for (size_t i = 0; i < all.size(); ++i) {
      fleetThreads.emplace_back(runDevice, std::ref(fleet), std::ref(*fleet.live[i]), all[i].first,
                                all[i].second);
    }
    fleetThreads.emplace_back(tickAll, std::ref(fleet));
  }
  const auto t0 = Clock::now();
  if (!waitUp(fleet, devices, 120s)) {
    std::fprintf(stderr, "only %d of %d devices came up\n", fleet.up.load(), devices);
  }
  const double firstUp = vorby::bench::ms(Clock::now() - t0);
  std::this_thread::sleep_for(2s);  // idle: what the tunnels hold at rest
  const int64_t after = rssKiB(hubProc.pid);
  // A growth of 10000 KiB over 200 devices prints 50.0 KiB per tunnel.
  std::printf(
      "devices %d: all up in %.0f ms; hub RSS %lld KiB idle, %lld KiB with the tunnels: "
      "%.1f KiB per tunnel\n",
      devices, firstUp, (long long)before, (long long)after, double(after - before) / devices);

  // The hub is killed and started again on the same port and data.
  const int port = hubProc.port;
  const auto killedAt = Clock::now();
  hubProc.kill(SIGKILL);
  {
    std::unique_lock lk(fleet.m);
    // The old connections have to be seen as dropped first, or their count could satisfy waitUp
    // before any device had reached the new hub.
    fleet.cv.wait_for(lk, 30s, [&] { return fleet.up.load() == 0; });
  }
  HubProcess again;
  // The port must be the earlier one, because the devices go on dialling the value stored in
  // fleet.port.
  if (!again.start(self.c_str(), dir, port, devices)) return std::fprintf(stderr, "no hub\n"), 1;
  const auto readyAt = Clock::now();
  const bool back = waitUp(fleet, devices, 180s);
  const auto allBack = Clock::now();
  std::printf(
      "restart: %s %d of %d devices back %.0f ms after the kill (%.0f ms after the new hub "
      "was ready)\n",
      back ? "all" : "only", fleet.up.load(), devices, vorby::bench::ms(allBack - killedAt),
      vorby::bench::ms(allBack - readyAt));
  std::printf("hub RSS after the restart: %lld KiB\n", (long long)rssKiB(again.pid));

  // All threads are asked to stop before any is joined, so they wind down together. Ending the hub
  // then drops the connections, which releases the threads blocked in read(), and clear() joins
  // them.
  for (auto& t : fleetThreads) t.request_stop();
  again.kill(SIGTERM);
  fleetThreads.clear();
  std::filesystem::remove_all(dir);
  return 0;
}
