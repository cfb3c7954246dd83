// `vorby connect` as a user runs it, against the test hub: enrolment by code,
// web pairing approved on the hub's side, reuse of the saved identity, the
// in-process control service answering to the hub's names, and Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/testing/http_test_client.h"
#include "mesh/host_net.h"
#include "mesh/testing/conn_io.h"
#include "mesh/testing/test_hub.h"
#include "mesh/testing/wg_peer.h"
#include "sys/fs.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vorby::mesh::testing::TestHub;
using vorby::mesh::testing::WgPeer;

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A `vorby connect` with its own home, its output in files the test reads
// while it runs.
class Connect {
 public:
  Connect(const std::string& home, std::vector<std::string> args) : home_(home) {
    static int n = 0;
    std::string base = home + "/run-" + std::to_string(n++);
    outFile_ = base + ".out";
    errFile_ = base + ".err";
    std::vector<std::string> argv = {VORBY_BINARY, "connect"};
    argv.insert(argv.end(), args.begin(), args.end());
    // No login-shell probe, no hook, no tmux of the developer's, and an
    // xdg-open that only notes the link it was asked to open.
    std::filesystem::create_directories(home + "/bin");
    vorby::sys::writeFileAtomic(home + "/bin/xdg-open",
                                "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n", 0755);
    std::vector<std::string> env = {"HOME=" + home,
                                    "SHELL=/bin/false",
                                    "PATH=" + home + "/bin:/usr/bin:/bin",
                                    "VORBY_NO_HOOK=1",
                                    "TMUX_TMPDIR=" + home + "/tmux",
                                    "VORBY_CLAUDE_DIR=" + home + "/projects"};
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, VORBY_BINARY, &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Connect() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return vorby::sys::readFile(outFile_).value_or(""); }
  std::string err() const { return vorby::sys::readFile(errFile_).value_or(""); }
  bool says(const std::string& text) const {
    return eventually([&] { return (out() + err()).find(text) != std::string::npos; });
  }
  // Ctrl-C; the exit status, or -1 when it did not end within 10 s.
  int interrupt() {
    ::kill(pid_, SIGINT);
    return wait(10s);
  }
  int wait(std::chrono::milliseconds limit) {
    int st = 0;
    bool done = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The in-process control service's port, from its log line.
  int servicePort() const {
    std::smatch m;
    std::string e = err();
    static const std::regex re(R"(control service \(in-process\) on 127\.0\.0\.1:(\d+))");
    return std::regex_search(e, m, re) ? std::stoi(m[1]) : 0;
  }

 private:
  std::string home_, outFile_, errFile_;
  pid_t pid_ = -1;
};

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-connect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string hubTarget() const { return "127.0.0.1:" + std::to_string(hub_.port()); }
  int healthz(int port, const std::string& host) {
    return vorby::control::testing::request(port, "GET", "/healthz", {{"Host", host}}).status;
  }
  // Every byte the device printed or logged, to look for secrets in.
  static void expectNoSecret(const std::string& text, const nlohmann::json& state) {
    for (const char* key : {"mesh_token", "private_key"}) {
      std::string secret = state.value(key, "");
      ASSERT_FALSE(secret.empty()) << key;
      EXPECT_EQ(text.find(secret), std::string::npos) << key << " shown";
    }
  }
  nlohmann::json savedState() const {
    auto text = vorby::sys::readFile(home_ + "/.vorby/conn-" + std::string("127.0.0.1_") +
                                     std::to_string(hub_.port()) + ".json");
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }
  int hubCalls(const std::string& path) const {
    int n = 0;
    for (const auto& r : hub_.requests()) n += r.value("path", "") == path;
    return n;
  }

  TestHub hub_;
  std::string home_;
};

TEST_F(ConnectTest, CodeEnrolsServesTheHubsNamesAndStopsOnCtrlC) {
  Connect c(home_, {hubTarget() + "/good-code"});
  ASSERT_TRUE(c.says("holding mesh tunnel (Ctrl-C to stop)")) << c.out() << c.err();
  EXPECT_EQ(c.out(), "✓ connected to " + hubTarget() +
                         " — device \"vm\", overlay IP 100.64.0.2\n  holding mesh tunnel "
                         "(Ctrl-C to stop)\n")
      << c.out();
  int port = c.servicePort();
  ASSERT_GT(port, 0) << c.err();
  // What the hub relays names the hub or the device's overlay address; other names are refused.
  EXPECT_EQ(healthz(port, "127.0.0.1:" + std::to_string(port)), 200);
  EXPECT_EQ(healthz(port, hubTarget()), 200);
  EXPECT_EQ(healthz(port, "100.64.0.2:7699"), 200);
  EXPECT_EQ(healthz(port, "100.64.0.3:7699"), 403);
  EXPECT_EQ(healthz(port, "evil.example"), 403);
  EXPECT_EQ(c.interrupt(), 0) << c.err();

  auto state = savedState();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.value("overlay_ip", ""), "100.64.0.2");
  struct stat dir {
  }, file{};
  ASSERT_EQ(::stat((home_ + "/.vorby").c_str(), &dir), 0);
  ASSERT_EQ(
      ::stat((home_ + "/.vorby/conn-127.0.0.1_" + std::to_string(hub_.port()) + ".json").c_str(),
             &file),
      0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  expectNoSecret(c.out() + c.err(), state);

  // Without a code the saved identity is used as it is: no enrolment, no pairing.
  int enrolments = hubCalls("/connect") + hubCalls("/api/pair/start");
  Connect again(home_, {hubTarget()});
  ASSERT_TRUE(again.says("跳过配对")) << again.err();
  ASSERT_TRUE(again.says("holding mesh tunnel"));
  ASSERT_TRUE(again.says("vorby: mesh up (overlay 100.64.0.2 via " + hubTarget() + ")"));
  EXPECT_EQ(hubCalls("/connect") + hubCalls("/api/pair/start"), enrolments);
  EXPECT_EQ(again.interrupt(), 0) << again.err();
}

TEST_F(ConnectTest, WebPairingApprovedOnTheHub) {
  Connect c(home_, {hubTarget(), "--no-serve"});
  ASSERT_TRUE(c.says("在浏览器里打开以下链接")) << c.out() << c.err();
  ASSERT_TRUE(c.says("等待网页端批准…(链接 10 分钟内有效,Ctrl-C 取消)"));
  std::string pairId;
  ASSERT_TRUE(eventually([&] {
    auto pairings = hub_.control("GET", "state")["pairings"];
    if (pairings.empty()) return false;
    pairId = pairings.begin().key();
    return true;
  }));
  // The link went to the browser too.
  ASSERT_TRUE(eventually([&] {
    return vorby::sys::readFile(home_ + "/opened").value_or("").find("/pair/") != std::string::npos;
  })) << vorby::sys::readFile(home_ + "/opened").value_or("(nothing opened)");
  hub_.control("POST", "pair/" + pairId, {{"status", "approved"}});
  ASSERT_TRUE(c.says("✓ 已接入 — device")) << c.out() << c.err();
  EXPECT_NE(c.out().find("✓ 已批准,正在接入…\n"), std::string::npos) << c.out();
  EXPECT_EQ(c.servicePort(), 0);  // --no-serve: no service in this process
  EXPECT_EQ(c.interrupt(), 0) << c.err();
  expectNoSecret(c.out() + c.err(), savedState());
}

TEST_F(ConnectTest, RefusedCodeAndCtrlCWhilePairing) {
  Connect bad(home_, {hubTarget() + "/wrong", "--no-serve"});
  EXPECT_EQ(bad.wait(15s), 1);
  EXPECT_NE(bad.err().find("vorby: connect: enrollment rejected (403): bad code"),
            std::string::npos)
      << bad.err();
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.vorby/conn-127.0.0.1_" +
                                       std::to_string(hub_.port()) + ".json"));

  Connect waiting(home_, {hubTarget(), "--no-serve"});
  ASSERT_TRUE(waiting.says("等待网页端批准"));
  EXPECT_EQ(waiting.interrupt(), 1);  // the wait ends with the stop's error
  EXPECT_NE(waiting.err().find("context canceled"), std::string::npos) << waiting.err();
  EXPECT_GE(hubCalls("/api/pair/poll"), 1);
}

// A loopback TCP service that answers every caller with one line and closes.
class LineServer {
 public:
  explicit LineServer(std::string line) {
    auto ln = net_.listen("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    thread_ = std::jthread([this, line] {
      for (;;) {
        auto c = ln_->accept();
        if (!c) return;
        (void)(*c)->writeAll(vorby::mesh::testing::bytes(line));
        (*c)->closeWrite();
        (void)vorby::mesh::testing::readToEnd(**c);
      }
    });
  }
  ~LineServer() { ln_->close(); }
  int port() const { return ln_->port(); }

 private:
  vorby::mesh::HostNetwork net_;
  std::unique_ptr<vorby::mesh::HostListener> ln_;
  std::jthread thread_;
};

// The whole way a request takes from the hub: the hub's end of the tunnel is a
// real WireGuard (wireguard-go in a network namespace, reached by the test
// hub's UDP relay), and from inside that namespace the device's control
// service, an exposed port and a forward answer through the overlay.
TEST_F(ConnectTest, TheHubReachesTheDeviceThroughTheOverlay) {
  if (auto why = WgPeer::unavailable()) GTEST_SKIP() << *why;
  WgPeer peer("100.64.0.1/16");
  ASSERT_TRUE(peer.start()) << "wireguard-go peer";
  // A second address of the hub's side, outside the exposed port's allow list.
  ASSERT_TRUE(peer.exec({"ip", "addr", "add", "100.64.0.9/16", "dev", peer.interfaceName()}));
  hub_.control("POST", "config", {{"cloud_public_key", peer.publicKey()}});
  hub_.control("POST", "tunnel",
               {{"peer", peer.namespaceAddress() + ":" + std::to_string(peer.listenPort())}});
  std::filesystem::create_directories(home_ + "/projects");
  LineServer exposed("exposed service\n");
  // A service inside the namespace, reached from the device's loopback: it answers one caller
  // and ends, or gives up after a minute, so nothing outlives the namespace.
  auto server =
      peer.exec({"sh", "-c",
                 "python3 -c \"import socket\n"
                 "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                 "s.bind(('100.64.0.1', 9000)); s.listen(); s.settimeout(60)\n"
                 "c, _ = s.accept(); c.sendall(b'from the hub side\\n'); c.close()\" "
                 "</dev/null >/dev/null 2>&1 &"});
  ASSERT_TRUE(server);
  int forwardPort = 0;
  {
    vorby::mesh::HostNetwork net;
    auto probe = net.listen("127.0.0.1", 0);
    ASSERT_TRUE(probe);
    forwardPort = (*probe)->port();
  }

  Connect c(home_, {hubTarget() + "/good-code", "--overlay-expose",
                    "8080:" + std::to_string(exposed.port()) + "@100.64.0.1", "--overlay-forward",
                    std::to_string(forwardPort) + ":100.64.0.1:9000"});
  ASSERT_TRUE(
      c.says("vorby: wireguard up — overlay 100.64.0.2, proxy 100.64.0.2:7699 → 127.0.0.1:"))
      << c.err();
  EXPECT_TRUE(c.says("vorby: overlay expose 100.64.0.2:8080 → 127.0.0.1:" +
                     std::to_string(exposed.port()) + " (allow 100.64.0.1/32)"))
      << c.err();
  auto state = savedState();
  ASSERT_TRUE(peer.setPeer(state.value("public_key", ""), "100.64.0.2/32", ""));

  auto inNamespace = [&](std::vector<std::string> argv) {
    auto r = peer.exec(argv, 30s);
    return r && r->exitCode == 0 ? r->output : std::string("(failed) ") + (r ? r->output : "");
  };
  // The device starts the handshake and retries every 5 s until the peer knows it.
  std::string health;
  ASSERT_TRUE(eventually(
      [&] {
        health = inNamespace({"curl", "-s", "-m", "5", "http://100.64.0.2:7699/healthz"});
        return health == "ok\n" || health == "ok";
      },
      40s))
      << health << "\n"
      << c.err();
  std::string sessions = inNamespace({"curl", "-s", "-m", "10", "http://100.64.0.2:7699/sessions"});
  EXPECT_TRUE(nlohmann::json::parse(sessions, nullptr, false).is_array()) << sessions;

  EXPECT_EQ(inNamespace({"curl", "-s", "-m", "10", "telnet://100.64.0.2:8080"}),
            "exposed service\n");
  // From the address the rule does not allow: refused, and said.
  EXPECT_NE(inNamespace({"curl", "-s", "-m", "10", "--interface", "100.64.0.9",
                         "telnet://100.64.0.2:8080"}),
            "exposed service\n");
  EXPECT_TRUE(c.says("vorby: overlay expose :8080 denied 100.64.0.9:")) << c.err();

  // The forward: the device's loopback port reaches the service in the namespace.
  {
    vorby::mesh::HostNetwork net;
    auto conn = net.dialTCP("127.0.0.1", static_cast<uint16_t>(forwardPort), {});
    ASSERT_TRUE(conn);
    EXPECT_EQ(vorby::mesh::testing::readToEnd(**conn), "from the hub side\n");
  }

  // The hub drops the WebSocket: the device redials after a pause and the overlay comes back
  // with a new handshake; the control service on loopback never went away.
  auto overlayHealthy = [&] {
    health = inNamespace({"curl", "-s", "-m", "5", "http://100.64.0.2:7699/healthz"});
    return health == "ok\n" || health == "ok";
  };
  hub_.control("POST", "tunnel", {{"drop", true}});
  EXPECT_TRUE(c.says("— retrying in 1s")) << c.err();
  EXPECT_EQ(healthz(c.servicePort(), "127.0.0.1:" + std::to_string(c.servicePort())), 200);
  EXPECT_TRUE(eventually(overlayHealthy, 40s)) << health << "\n" << c.err();
  // A message over 65536 bytes ends the connection the same way.
  hub_.control("POST", "tunnel", {{"send", {{"size", 65537}}}});
  EXPECT_TRUE(c.says("— retrying in 2s")) << c.err();
  EXPECT_TRUE(eventually(overlayHealthy, 40s)) << health << "\n" << c.err();

  EXPECT_EQ(c.interrupt(), 0) << c.err();
  expectNoSecret(c.out() + c.err(), state);
}

}  // namespace
