/*
 * Builds a WireGuard peer out of command-line tools, step by step, and takes it down again.
 * start() wraps startUnchecked(), which makes the namespace and veth pair, generates the keys,
 * runs wireguard-go on a thread and configures its interface once it answers. Nearly all commands
 * go through run(), or through must() when a failed exit has to stop the setup. Flags and paths
 * recorded along the way tell teardown() what exists, so it can clean up after a setup that
 * stopped halfway. setPeer() and exec() need a successful start().
 */
#include "wireguard/testing/wg_peer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

namespace vorby::mesh::testing {
namespace {

// Shared by all peers of the process: numbers their names and also shifts where the search for a
// free subnet begins.
std::atomic<int> counter{0};

// Strips only the end, where the tools put their newline.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> WgPeer::unavailable() {
  if (::geteuid() != 0) return "needs root (network namespaces)";
  for (const char* tool : {"wireguard-go", "wg", "ip"}) {
    if (sys::lookPath(tool).empty()) return fmt::format("{} is not installed", tool);
  }
  if (!std::filesystem::exists("/dev/net/tun")) return "no /dev/net/tun";
  return std::nullopt;
}

WgPeer::WgPeer(std::string address) : address_(std::move(address)) {
  // The atomic increment gives each peer its own n, even when constructed on several threads. With
  // process id 4194304 and n 12 the interface is vwg4194304x12, 13 characters long.
  const int n = counter++;
  const int pid = ::getpid();
  ns_ = fmt::format("vorbywg-{}-{}", pid, n);
  // Interface names have at most 15 characters.
  ifname_ = fmt::format("vwg{}x{}", pid, n);
  vethRoot_ = fmt::format("vwr{}x{}", pid, n);
  vethNs_ = fmt::format("vwn{}x{}", pid, n);
}

WgPeer::~WgPeer() { teardown(); }

Result<sys::ProcessResult> WgPeer::run(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout,
                                       std::optional<std::string> input) {
  sys::ProcessRequest req;
  req.argv = argv;
  req.capture = sys::Capture::kCombined;
  req.timeout = timeout;
  req.stdinData = std::move(input);
  return sys::systemRunner().run(req);
}

// Tells two failures apart: the runner giving no result, wrapped with the program's name, and a
// command that ran but did not succeed, reported with its full line and output. argv must not be
// empty.
Result<void> WgPeer::must(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (!r) return wrapErr(r, argv[0]);
  if (!r->ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return fail("{}: {}: {}", cmd, r->describe(), trim(r->output));
  }
  return {};
}

Result<void> WgPeer::start() {
  auto r = startUnchecked();
  // Clean up at once, so that a failed start leaves no namespace or daemon behind while the object
  // lives on.
  if (!r) teardown();
  return r;
}

Result<void> WgPeer::startUnchecked() {
  // A /30 whose third octet no address on the machine uses yet.
  auto addrs = run({"ip", "-o", "-4", "addr", "show"});
  if (!addrs || !addrs->ok()) return fail("ip addr show failed");
  int third = -1;
  for (int i = 0; i < 256; ++i) {
    // The start depends on process and counter, so that peers begin their search at different
    // places. With process id 1000 and counter 1 the first try is 1007 % 256 = 239; the loop then
    // tries every octet once, wrapping after 255.
    const int x = (::getpid() + counter * 7 + i) % 256;
    // The leading space and the trailing dot make the match exact: octet 2 is not found in
    // 10.201.23.1.
    if (addrs->output.find(fmt::format(" 10.201.{}.", x)) == std::string::npos) {
      third = x;
      break;
    }
  }
  if (third < 0) return fail("no free 10.201.x.0/30");
  rootAddr_ = fmt::format("10.201.{}.1", third);
  nsAddr_ = fmt::format("10.201.{}.2", third);

  if (auto r = must({"ip", "netns", "add", ns_}); !r) return r;
  // Set right after the step it stands for, so that teardown deletes only a namespace made here.
  nsMade_ = true;
  if (auto r = must({"ip", "link", "add", vethRoot_, "type", "veth", "peer", "name", vethNs_});
      !r) {
    return r;
  }
  vethMade_ = true;
  // The order matters: the inner end must be in the namespace before the "ip -n" commands can find
  // it there, and moving an interface drops its addresses, so its address is added after the move.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", vethNs_, "netns", ns_},
           {"ip", "addr", "add", rootAddr_ + "/30", "dev", vethRoot_},
           {"ip", "link", "set", vethRoot_, "up"},
           {"ip", "-n", ns_, "addr", "add", nsAddr_ + "/30", "dev", vethNs_},
           {"ip", "-n", ns_, "link", "set", vethNs_, "up"},
           {"ip", "-n", ns_, "link", "set", "lo", "up"}}) {
    if (auto r = must(argv); !r) return r;
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-wgpeer-XXXXXX").string();
  // mkdtemp fills in the X characters in place, hence the writable string. dir_ is set only on
  // success, because teardown deletes whatever it names.
  if (!::mkdtemp(tmpl.data())) return fail("mkdtemp failed");
  dir_ = tmpl;
  auto key = run({"wg", "genkey"});
  if (!key || !key->ok()) return fail("wg genkey failed");
  // wg set takes the private key as a file path, not as an argument.
  keyFile_ = dir_ + "/private.key";
  {
    std::ofstream f(keyFile_);
    f << key->output;
  }
  std::filesystem::permissions(
      keyFile_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // wg pubkey reads the private key from standard input.
  auto pub = run({"wg", "pubkey"}, std::chrono::seconds(10), key->output);
  if (!pub || !pub->ok()) return fail("wg pubkey failed");
  publicKey_ = trim(pub->output);

  // wireguard-go in the foreground, ended through the stop token at teardown.
  daemon_ = std::jthread([this, ns = ns_, ifname = ifname_](std::stop_token stop) {
    sys::ProcessRequest req;
    req.argv = {"ip", "netns", "exec", ns, "wireguard-go", "-f", ifname};
    req.capture = sys::Capture::kNone;
    req.stop = stop;
    (void)sys::systemRunner().run(req);
  });
  // Up once its control socket answers.
  bool ready = false;
  // Up to 100 tries with 50 ms between them, so about 5 s plus the time of the commands. This runs
  // in the root namespace and still reaches the daemon, since the control socket is a file.
  for (int i = 0; i < 100 && !ready; ++i) {
    auto show = run({"wg", "show", ifname_, "listen-port"});
    ready = show && show->ok();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) return fail("wireguard-go did not come up on {}", ifname_);
  if (auto r = must({"ip", "netns", "exec", ns_, "wg", "set", ifname_, "private-key", keyFile_,
                     "listen-port", "0"});
      !r) {
    return r;
  }
  // Port 0 left the choice to the system, so the actual port has to be read back.
  auto port = run({"ip", "netns", "exec", ns_, "wg", "show", ifname_, "listen-port"});
  if (!port || !port->ok()) return fail("wg show listen-port failed");
  listenPort_ = uint16_t(std::stoi(trim(port->output)));
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "-n", ns_, "addr", "add", address_, "dev", ifname_},
           {"ip", "-n", ns_, "link", "set", ifname_, "up"}}) {
    if (auto r = must(argv); !r) return r;
  }
  return {};
}

Result<void> WgPeer::setPeer(const std::string& publicKey, const std::string& allowedIps,
                             const std::string& endpoint, int keepalive) {
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   ns_,
                                   "wg",
                                   "set",
                                   ifname_,
                                   "peer",
                                   publicKey,
                                   "allowed-ips",
                                   allowedIps,
                                   "persistent-keepalive",
                                   std::to_string(keepalive)};
  // Without an endpoint argument, a new peer can be reached only after it has sent something
  // itself.
  if (!endpoint.empty()) {
    argv.push_back("endpoint");
    argv.push_back(endpoint);
  }
  return must(argv);
}

// Uses run() and not must(), so a command that fails comes back as a result whose status and
// output the test can inspect.
Result<sys::ProcessResult> WgPeer::exec(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, timeout);
}

// Runs from the destructor and after a failed start, possibly both. Joining the thread and
// resetting the flags and dir_ turn a second call into almost nothing. Results of the commands are
// ignored, so one failed step does not keep the later ones from running.
void WgPeer::teardown() {
  if (daemon_.joinable()) {
    // Removing its interface lets wireguard-go end by itself (and remove its
    // control socket); the stop token is the backstop.
    if (nsMade_) (void)run({"ip", "-n", ns_, "link", "del", ifname_});
    // Waits at most 40 times 50 ms, about 2 s, for the socket to vanish before forcing the end.
    for (int i = 0; i < 40 && std::filesystem::exists("/var/run/wireguard/" + ifname_ + ".sock");
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The stop has to come before the join, which would otherwise wait for as long as the daemon
    // runs.
    daemon_.request_stop();
    daemon_.join();
  }
  std::error_code ec;
  std::filesystem::remove("/var/run/wireguard/" + ifname_ + ".sock", ec);
  // Deleting one end of a veth pair removes the other too.
  if (vethMade_) (void)run({"ip", "link", "del", vethRoot_});
  vethMade_ = false;
  if (nsMade_) (void)run({"ip", "netns", "del", ns_});
  nsMade_ = false;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

}  // namespace vorby::mesh::testing
