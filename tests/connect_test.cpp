// `vorby connect` as a user runs it, against the test hub: enrolment by code,
// web pairing approved on the hub's side, reuse of the saved identity, the
// in-process control service answering to the hub's names, and Ctrl-C.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ranges>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "http/testing/http_test_client.h"
#include "mesh/testing/test_hub.h"
#include "netstack/host_net.h"
#include "netstack/testing/conn_io.h"
#include "spawn_to_files.h"
#include "sys/fs.h"
#include "sys/testing/eventually.h"
#include "wireguard/testing/wg_peer.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vorby::mesh::testing::TestHub;
using vorby::mesh::testing::WgPeer;

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  return vorby::sys::testing::eventually(f, static_cast<int>(limit.count()));
}

// A `vorby connect` with its own home, its output in files the test reads
// while it runs.
class Connect {
 public:
  // `extraEnv` adds to (or, coming later, replaces) the variables below.
  Connect(const std::string& home, std::vector<std::string> args,
          std::vector<std::string> extraEnv = {}, const std::string& command = "connect")
      : home_(home) {
    static int n = 0;
    std::string base = home + "/run-" + std::to_string(n++);
    outFile_ = base + ".out";
    errFile_ = base + ".err";
    std::vector<std::string> argv = {VORBY_BINARY, command};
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
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Only what it opens itself: nothing the test's own environment left open.
    pid_ = vorby::testing::spawnToFiles(VORBY_BINARY, argv, env, outFile_, errFile_);
    EXPECT_GT(pid_, 0);
  }
  ~Connect() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return vorby::sys::readRegularFile(outFile_).value_or(""); }
  std::string err() const { return vorby::sys::readRegularFile(errFile_).value_or(""); }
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
  pid_t pid() const { return pid_; }
  // The resident memory in bytes, 0 once the process is gone.
  int64_t rss() const {
    std::string status =
        vorby::sys::readRegularFile("/proc/" + std::to_string(pid_) + "/status").value_or("");
    std::smatch m;
    static const std::regex re(R"(VmRSS:\s+(\d+) kB)");
    return std::regex_search(status, m, re) ? std::stoll(m[1]) * 1024 : 0;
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

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A transcript of about `bytes` bytes whose lines carry the session id `sid`.
void writeTranscript(const std::string& path, const std::string& sid, size_t bytes) {
  std::string line = fmt::format(
      R"({{"type":"user","sessionId":"{}","cwd":"/w","timestamp":"2026-03-01T09:00:00Z",)"
      R"("message":{{"role":"user","content":"{}"}}}})"
      "\n",
      sid, std::string(1000, 'x'));
  std::string text;
  while (text.size() < bytes) text += line;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(vorby::sys::writeFileAtomic(path, text, 0600));
}

class ConnectTest : public ::testing::Test {
 protected:
  // What a command run in the WireGuard peer's namespace printed, or "(failed) " and that.
  static std::string inPeer(WgPeer& peer, std::vector<std::string> argv,
                            std::chrono::seconds timeout) {
    auto r = peer.exec(argv, timeout);
    return r && r->exitCode == 0 ? r->output : std::string("(failed) ") + (r ? r->output : "");
  }
  // Waits, up to 40 s, until the device's control service answers through the overlay.
  static ::testing::AssertionResult overlayAnswers(WgPeer& peer) {
    std::string health;
    if (eventually(
            [&] {
              health =
                  inPeer(peer, {"curl", "-s", "-m", "5", "http://100.64.0.2:7699/healthz"}, 30s);
              return health == "ok\n" || health == "ok";
            },
            40s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no answer through the overlay: " << health;
  }

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-connect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string hubTarget() const { return "127.0.0.1:" + std::to_string(hub_.port()); }
  int healthz(int port, const std::string& host) {
    return vorby::http::testing::request(port, "GET", "/healthz", {{"Host", host}}).status;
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
    auto text = vorby::sys::readRegularFile(home_ + "/.vorby/conn-" + std::string("127.0.0.1_") +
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
  ASSERT_TRUE(again.says("no pairing")) << again.err();
  ASSERT_TRUE(again.says("holding mesh tunnel"));
  ASSERT_TRUE(again.says("vorby: mesh up (overlay 100.64.0.2 via " + hubTarget() + ")"));
  EXPECT_EQ(hubCalls("/connect") + hubCalls("/api/pair/start"), enrolments);
  EXPECT_EQ(again.interrupt(), 0) << again.err();
}

TEST_F(ConnectTest, WebPairingApprovedOnTheHub) {
  // In Chinese: the pairing lines as the locale asks.
  Connect c(home_, {hubTarget(), "--no-serve"}, {"LANG=zh_CN.UTF-8"});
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
    return vorby::sys::readRegularFile(home_ + "/opened").value_or("").find("/pair/") !=
           std::string::npos;
  })) << vorby::sys::readRegularFile(home_ + "/opened").value_or("(nothing opened)");
  hub_.control("POST", "pair/" + pairId, {{"status", "approved"}});
  ASSERT_TRUE(c.says("✓ 已接入 — device")) << c.out() << c.err();
  EXPECT_NE(c.out().find("✓ 已批准,正在接入…\n"), std::string::npos) << c.out();
  EXPECT_EQ(c.servicePort(), 0);  // --no-serve: no service in this process
  EXPECT_EQ(c.interrupt(), 0) << c.err();
  expectNoSecret(c.out() + c.err(), savedState());
}

// A hub that pings without pause and reads nothing: the queued answers stay
// within the outbox's cap, and the connection ends instead of memory growing.
TEST_F(ConnectTest, APingFloodFromAHubThatNeverReadsEndsTheConnection) {
  Connect c(home_, {hubTarget() + "/good-code", "--no-serve"});
  ASSERT_TRUE(c.says("vorby: mesh up (overlay 100.64.0.2")) << c.err();
  const int64_t before = c.rss();
  ASSERT_GT(before, 0);
  hub_.control("POST", "tunnel", {{"reads", false}, {"ping_flood", true}});
  int64_t peak = 0;
  // The read loop finds the outbox full and closes the connection.
  const std::string ended =
      "vorby: mesh disconnected: websocket: connection closed — retrying in 1s";
  bool disconnected = eventually(
      [&] {
        peak = std::max(peak, c.rss());
        // Far more than a connection holds, far less than a flood piles up unchecked.
        if (peak > before + (256 << 20)) return true;
        return c.err().find(ended) != std::string::npos;
      },
      30s);
  hub_.control("POST", "tunnel", {{"reads", true}, {"ping_flood", false}});
  EXPECT_TRUE(disconnected);
  EXPECT_LT(peak, before + (256 << 20)) << "resident memory grew from " << before << " to " << peak;
  EXPECT_NE(c.err().find(ended), std::string::npos) << c.err();
  // The device dials again and the tunnel is back.
  EXPECT_TRUE(eventually([&] { return !hub_.control("GET", "state")["tunnels"].empty(); }));
  EXPECT_EQ(c.interrupt(), 0) << c.err();
}

// What a hub hands out is checked before it is used or saved.
TEST_F(ConnectTest, OutOfRangeHubValuesAreRefusedOrBroughtIntoRange) {
  struct Case {
    nlohmann::json fields;
    std::string error;
  };
  const Case cases[] = {
      {{{"proxy_port", 70000}}, "proxy_port 70000 is outside 0..65535"},
      {{{"proxy_port", 4294967297}}, "proxy_port 4294967297 is outside 0..65535"},
      {{{"overlay_ip", "10.1.2.3"}},
       "overlay_ip \"10.1.2.3\" is outside the overlay range 100.64.0.0/10"},
      {{{"name", std::string(2000, 'n')}}, "name is 2000 bytes, more than 256"},
      {{{"proxy_ca", std::string(100000, 'c')}}, "proxy_ca is 100000 bytes, more than 65536"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    hub_.control("POST", "config", {{"connect_fields", k.fields}});
    Connect c(home_, {hubTarget() + "/good-code", "--no-serve"});
    EXPECT_EQ(c.wait(15s), 1);
    EXPECT_TRUE(c.err().ends_with(" vorby: connect: bad enrollment response: " + k.error + "\n"))
        << c.err();
    EXPECT_FALSE(savedState().is_object());
  }
  // A keepalive of 2^63-1 seconds is a day: the pinger waits, and WireGuard
  // (whose keepalive stops at 65535 s) still comes up.
  // A proxy port this machine already uses leaves the proxy's forward out,
  // not the overlay.
  vorby::mesh::HostNetwork net;
  auto taken = net.listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  hub_.control("POST", "config",
               {{"connect_fields", {{"keepalive_sec", int64_t(9223372036854775807)}}},
                {"proxy_port", (*taken)->port()}});
  Connect c(home_, {hubTarget() + "/good-code", "--no-serve"});
  ASSERT_TRUE(c.says("vorby: wireguard up — overlay 100.64.0.")) << c.err();
  EXPECT_TRUE(c.says("vorby: hub proxy forward left out: mesh: local forward listen 127.0.0.1:" +
                     std::to_string((*taken)->port()) + ": "))
      << c.err();
  EXPECT_EQ(c.err().find("wireguard datapath unavailable"), std::string::npos) << c.err();
  EXPECT_EQ(savedState().value("keepalive_sec", int64_t(0)), 86400);
  auto tunnels = hub_.control("GET", "state")["tunnels"];
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["pings"], 0);
  EXPECT_EQ(c.interrupt(), 0) << c.err();
}

// A state file the program cannot read is the device's identity: it is left
// as it is and the command says so, rather than enrolling a new key pair.
TEST_F(ConnectTest, AnUnreadableStateFileIsKept) {
  const std::string path =
      home_ + "/.vorby/conn-127.0.0.1_" + std::to_string(hub_.port()) + ".json";
  std::filesystem::create_directories(home_ + "/.vorby");
  const std::string big((1 << 20) + 1, ' ');
  ASSERT_TRUE(vorby::sys::writeFileAtomic(path, big, 0600));
  for (std::string target : {hubTarget(), hubTarget() + "/good-code"}) {
    Connect c(home_, {target, "--no-serve"});
    EXPECT_EQ(c.wait(15s), 1);
    EXPECT_NE(c.err().find(" vorby: connect: state file " + path + ": "), std::string::npos)
        << c.err();
    EXPECT_TRUE(
        c.err().ends_with(" (this device's identity; repair or restore it, or move it "
                          "away to enrol anew)\n"))
        << c.err();
  }
  EXPECT_EQ(vorby::sys::readRegularFile(path, 2 << 20).value_or(""), big);
  EXPECT_EQ(hubCalls("/connect") + hubCalls("/api/pair/start"), 0);
}

// The folder with the keys is made the user's alone, and a link in its place is refused.
TEST_F(ConnectTest, TheStateFolderIsPrivate) {
  std::filesystem::create_directories(home_ + "/.vorby");
  ASSERT_EQ(::chmod((home_ + "/.vorby").c_str(), 0777), 0);
  {
    Connect c(home_, {hubTarget() + "/good-code", "--no-serve"});
    ASSERT_TRUE(c.says("holding mesh tunnel")) << c.err();
    EXPECT_EQ(c.interrupt(), 0);
  }
  struct stat st {};
  ASSERT_EQ(::lstat((home_ + "/.vorby").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::filesystem::rename(home_ + "/.vorby", home_ + "/elsewhere");
  std::filesystem::create_directory_symlink(home_ + "/elsewhere", home_ + "/.vorby");
  int enrolments = hubCalls("/connect");
  Connect c(home_, {hubTarget() + "/good-code", "--no-serve"});
  EXPECT_EQ(c.wait(15s), 1);
  EXPECT_TRUE(c.err().ends_with(" vorby: connect: " + home_ +
                                "/.vorby is a symbolic link: keys are kept only in a real folder "
                                "of your own (replace the link with a folder)\n"))
      << c.err();
  EXPECT_EQ(hubCalls("/connect"), enrolments);
}

// What a hub answers to the sync cannot make the device send without end,
// stop the other sessions, or point an upload at another path.
TEST_F(ConnectTest, SyncHoldsAgainstAHostileHub) {
  const std::string projects = home_ + "/projects/p";
  const size_t big = 5 << 19;  // 2.5 MiB
  writeTranscript(projects + "/aaaaaaaa-big.jsonl", "aaaaaaaa-big", big);
  writeTranscript(projects + "/bbbbbbbb-small.jsonl", "bbbbbbbb-small", 3000);
  writeTranscript(projects + "/dots.jsonl", "..", 3000);
  writeTranscript(projects + "/cccc.jsonl", "cccc", 3000);
  writeTranscript(home_ + "/projects/q/copy.jsonl", "cccc", 5000);
  const int64_t bigSize = int64_t(std::filesystem::file_size(projects + "/aaaaaaaa-big.jsonl"));
  // The first summary answer holds a count that is no length; every PUT of
  // the big transcript is acknowledged with one byte past its start.
  hub_.fault({{"path", "/api/device/sessions"},
              {"mode", "answer"},
              {"body", R"({"have":{"bbbbbbbb-small":[1],"aaaaaaaa-big":0}})"},
              {"count", 1}});
  hub_.fault({{"path", "/api/device/sessions/aaaaaaaa-big/blob"}, {"mode", "ack"}});
  Connect c(home_, {hubTarget() + "/good-code", "--no-serve"});
  ASSERT_TRUE(c.says("vorby: sync blob aaaaaaaa: the hub answered 1 bytes for 1048576 sent of " +
                     std::to_string(bigSize) + ": upload ended"))
      << c.err();
  ASSERT_TRUE(eventually([&] {
    auto blobs = hub_.control("GET", "state")["blobs"];
    return blobs.contains("bbbbbbbb-small") && blobs.contains("cccc");
  })) << c.err();
  auto blobs = hub_.control("GET", "state")["blobs"];
  EXPECT_EQ(blobs["bbbbbbbb-small"],
            base64(*vorby::sys::readRegularFile(projects + "/bbbbbbbb-small.jsonl")));
  EXPECT_EQ(blobs["cccc"], base64(*vorby::sys::readRegularFile(projects + "/cccc.jsonl")));
  EXPECT_TRUE(
      c.says("vorby: sync: the hub's byte count for \"bbbbbbbb-small\" is not a length "
             "(array): taken as nothing held"));
  EXPECT_TRUE(c.says("vorby: sync: " + projects +
                     "/dots.jsonl is not synced: its session id "
                     "\"..\" is not a plain name"));
  EXPECT_TRUE(c.says("vorby: sync: " + home_ +
                     "/projects/q/copy.jsonl is not synced: its "
                     "session id \"cccc\" is the session of cccc.jsonl"));
  int64_t sentBig = 0;
  for (const auto& r : hub_.requests()) {
    std::string path = r.value("path", "");
    EXPECT_EQ(path.find("/../"), std::string::npos) << path;
    EXPECT_EQ(path.find("sessions/../"), std::string::npos) << path;
    if (path == "/api/device/sessions/aaaaaaaa-big/blob")
      sentBig += int64_t(r.value("body", std::string()).size());
  }
  EXPECT_LE(sentBig, bigSize + (1 << 20));
  EXPECT_EQ(c.interrupt(), 0) << c.err();
}

// `vorby install HOST/CODE` enrols once, at install time, and the service
// is given the host alone, so that its restarts reuse that identity.
TEST_F(ConnectTest, InstallWithACodeEnrolsOnceAndTheUnitNamesTheHostAlone) {
  // systemctl, loginctl and tmux that only note how they were called.
  std::filesystem::create_directories(home_ + "/bin");
  for (const char* tool : {"systemctl", "loginctl", "tmux"}) {
    ASSERT_TRUE(vorby::sys::writeFileAtomic(
        home_ + "/bin/" + tool, "#!/bin/sh\necho \"$0 $*\" >> \"$HOME/calls\"\n", 0755));
  }
  Connect install(home_, {hubTarget() + "/good-code"}, {}, "install");
  ASSERT_EQ(install.wait(60s), 0) << install.out() << install.err();
  EXPECT_NE(install.out().find("vorby install: enrolling with the connection code first, then "
                               "installing the service…\n✓ paired — device \"vm\", overlay IP "
                               "100.64.0.2\n"),
            std::string::npos)
      << install.out();
  EXPECT_EQ(hubCalls("/connect"), 1);
  EXPECT_EQ(savedState().value("device_id", ""), "dev-1");
  auto unit =
      vorby::sys::readRegularFile(home_ + "/.config/systemd/user/vorby.service").value_or("");
  EXPECT_NE(unit.find("\nExecStart=" + home_ + "/.vorby/bin/vorby connect " + hubTarget() +
                      " --claude-dir "),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("good-code"), std::string::npos) << unit;
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.vorby").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // What the service runs: the saved identity, no enrolment.
  Connect service(home_, {hubTarget(), "--no-serve"});
  ASSERT_TRUE(service.says("vorby: mesh up (overlay 100.64.0.2")) << service.err();
  EXPECT_TRUE(service.says("reusing the saved identity (device dev-1) for ")) << service.err();
  EXPECT_EQ(hubCalls("/connect") + hubCalls("/api/pair/start"), 1);
  EXPECT_EQ(service.interrupt(), 0);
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
  ASSERT_TRUE(
      waiting.says("  Waiting for approval on the web page… (the link is valid for 10 "
                   "minutes; Ctrl-C cancels)\n"))
      << waiting.out();
  EXPECT_EQ(waiting.interrupt(), 1);  // the wait ends with the stop's error
  EXPECT_NE(waiting.err().find("context canceled"), std::string::npos) << waiting.err();
  EXPECT_GE(hubCalls("/api/pair/poll"), 1);
}

// A host the hub must not send the device to: a listener on another loopback
// address that counts the connections made to it.
class ForeignHost {
 public:
  ForeignHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ForeignHost() { ::close(fd_); }
  std::string url() const { return "ws://127.0.0.2:" + std::to_string(port_) + "/mesh"; }
  // Connections that reached it so far (each accepted and closed).
  int connections() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return accepted_;
      ::close(c);
      ++accepted_;
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
};

TEST_F(ConnectTest, TheMeshTokenGoesOnlyToTheHubAndOnlyEncrypted) {
  ForeignHost foreign;
  const std::string refusal =
      "refusing the hub's tunnel url (mesh_url): it leads to "
      "\"127.0.0.2\", not to the hub \"127.0.0.1\"";
  // At enrolment: nothing saved, nothing dialled.
  hub_.control("POST", "config", {{"enrol_fields", {{"mesh_url", foreign.url()}}}});
  Connect c(home_, {hubTarget() + "/good-code", "--no-serve"});
  EXPECT_EQ(c.wait(15s), 1) << c.err();
  EXPECT_NE(c.err().find("vorby: connect: " + refusal + "\n"), std::string::npos) << c.err();
  EXPECT_TRUE(savedState().is_null());

  // A saved identity with such a URL (written before this check existed): refused as it is.
  hub_.control("POST", "config", {{"enrol_fields", nlohmann::json::object()}});
  {
    Connect ok(home_, {hubTarget() + "/good-code", "--no-serve"});
    ASSERT_TRUE(ok.says("vorby: mesh up")) << ok.err();
    EXPECT_EQ(ok.interrupt(), 0);
  }
  auto state = savedState();
  state["mesh_url"] = foreign.url();
  const std::string file =
      home_ + "/.vorby/conn-127.0.0.1_" + std::to_string(hub_.port()) + ".json";
  ASSERT_TRUE(vorby::sys::writeFileAtomic(file, state.dump(2), 0600));
  Connect again(home_, {hubTarget(), "--no-serve"});
  EXPECT_EQ(again.wait(15s), 1) << again.err();
  EXPECT_NE(again.err().find(refusal + "; enrol again with a connection code (vorby connect " +
                             hubTarget() + "/<code>)\n"),
            std::string::npos)
      << again.err();

  // Plain http to a hub that is not on this machine: refused before any lookup or call.
  Connect plain(home_, {"http://hub.invalid/good-code", "--no-serve"});
  EXPECT_EQ(plain.wait(15s), 1) << plain.err();
  EXPECT_NE(plain.err().find("vorby: connect: refusing plain http to hub.invalid: the device's "
                             "credentials would cross the network unencrypted; plain http is "
                             "only for a hub on this machine (use https://hub.invalid)\n"),
            std::string::npos)
      << plain.err();
  EXPECT_EQ(foreign.connections(), 0);
}

// A pairing link that is not a web page of the hub is printed, escaped, with
// the reason, and never reaches the browser opener.
TEST_F(ConnectTest, AHostilePairingLinkIsNotOpened) {
  struct Case {
    std::string link, shown, why;
  } cases[] = {
      // The test hub is on loopback, where http is a web page too.
      {"file:///etc/passwd", "file:///etc/passwd", "it is not an http or https link"},
      {"--help", "--help", "it is not an http or https link"},
      {"http://evil.example/pair", "http://evil.example/pair",
       "it leads to another host than the hub " + hubTarget()},
      {"http://" + hubTarget() + "/pair\n\x1b]0;owned\x07",
       "http://" + hubTarget() + "/pair\\n\\x1b]0;owned\\x07",
       "it holds spaces or control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    hub_.control(
        "POST", "fault",
        {{"path", "/api/pair/start"},
         {"mode", "answer"},
         {"count", 1},
         {"body",
          nlohmann::json{
              {"pairId", "p-none"}, {"linkUrl", c.link}, {"pollToken", "pt"}, {"expiresInSec", 60}}
              .dump()}});
    Connect run(home_, {hubTarget(), "--no-serve"});
    EXPECT_EQ(run.wait(15s), 1) << run.err();
    EXPECT_NE(run.out().find("\n      " + c.shown + "\n\n  The link was not opened in a browser: " +
                             c.why + ". Open it yourself only if you trust it.\n"),
              std::string::npos)
        << run.out();
    EXPECT_EQ(run.out().find('\x1b'), std::string::npos);
    EXPECT_NE(run.err().find("vorby: connect: pairing poll refused (404): "), std::string::npos)
        << run.err();
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/opened"))
      << vorby::sys::readRegularFile(home_ + "/opened").value_or("");
}

// A refusal's text from the hub reaches the terminal escaped and cut: no
// control sequence, no forged log line.
TEST_F(ConnectTest, AHostileRefusalIsPrintedSafely) {
  hub_.control("POST", "fault",
               {{"path", "/connect"},
                {"mode", "answer"},
                {"status", 403},
                {"count", 1},
                {"body", nlohmann::json{{"error",
                                         "bad\x1b[2J code\n2027/01/01 00:00:00 vorby: "
                                         "forged\xc2\x9b" +
                                             std::string(1000, 'x')}}
                             .dump()}});
  Connect bad(home_, {hubTarget() + "/good-code", "--no-serve"});
  EXPECT_EQ(bad.wait(15s), 1);
  const std::string err = bad.err();
  EXPECT_NE(err.find("vorby: connect: enrollment rejected (403): bad\\x1b[2J code\\n2027/01/01 "
                     "00:00:00 vorby: forged\\u009b"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(err.find("\n2027/01/01"), std::string::npos);
  EXPECT_NE(err.find("xxx…\n"), std::string::npos);
  EXPECT_LT(err.size(), 1000u);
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

// No descriptor of the device's reaches a child it starts while the tunnel is
// up: a tmux (here a stand-in that notes the descriptors it was given) run for
// a session listing holds only its standard three, not the tunnel's socket
// nor any other, which would otherwise stay open as long as the tmux server.
TEST_F(ConnectTest, AChildStartedWhileTheTunnelIsUpInheritsNoDescriptor) {
  std::filesystem::create_directories(home_ + "/bin");
  vorby::sys::writeFileAtomic(home_ + "/bin/tmux", R"(#!/bin/sh
exec python3 -c '
import os
fds = []
for fd in range(1024):
    try:
        os.fstat(fd)
        fds.append(str(fd))
    except OSError:
        pass
open(os.environ["HOME"] + "/fds", "a").write(" ".join(fds) + "\n")'
)",
                              0755);
  std::filesystem::create_directories(home_ + "/projects");
  Connect c(home_, {hubTarget() + "/good-code"});
  ASSERT_TRUE(c.says("vorby: mesh up (overlay 100.64.0.2 via " + hubTarget() + ")")) << c.err();
  const int port = c.servicePort();
  ASSERT_NE(port, 0) << c.err();
  std::filesystem::remove(home_ + "/fds");
  vorby::http::testing::request(port, "GET", "/sessions",
                                {{"Host", "127.0.0.1:" + std::to_string(port)}});
  std::string fds;
  ASSERT_TRUE(eventually([&] {
    fds = vorby::sys::readRegularFile(home_ + "/fds").value_or("");
    return !fds.empty();
  })) << c.err();
  for (const auto& line : std::views::split(fds, '\n')) {
    std::string_view l(line.begin(), line.end());
    if (!l.empty()) {
      EXPECT_EQ(l, "0 1 2");
    }
  }
  EXPECT_EQ(c.interrupt(), 0) << c.err();
}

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

  auto inNamespace = [&](std::vector<std::string> argv) { return inPeer(peer, argv, 30s); };
  // The device starts the handshake and retries every 5 s until the peer knows it.
  ASSERT_TRUE(overlayAnswers(peer)) << c.err();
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
  hub_.control("POST", "tunnel", {{"drop", true}});
  EXPECT_TRUE(c.says("— retrying in 1s")) << c.err();
  EXPECT_EQ(healthz(c.servicePort(), "127.0.0.1:" + std::to_string(c.servicePort())), 200);
  EXPECT_TRUE(overlayAnswers(peer)) << c.err();
  // A message over 65536 bytes ends the connection the same way.
  hub_.control("POST", "tunnel", {{"send", {{"size", 65537}}}});
  EXPECT_TRUE(c.says("— retrying in 2s")) << c.err();
  EXPECT_TRUE(overlayAnswers(peer)) << c.err();

  EXPECT_EQ(c.interrupt(), 0) << c.err();
  expectNoSecret(c.out() + c.err(), state);
}

// Callers on the overlay as the hub's side makes them, from a script run in the
// WireGuard peer's namespace.
constexpr const char* kOverlayCallers = R"(
import errno, socket, sys, time

DEVICE = ("100.64.0.2", 7699)
ASK = b"GET /healthz HTTP/1.1\r\nHost: 100.64.0.2:7699\r\n"

def threads(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("Threads:"):
            return int(line.split()[1])

# The answer, read to its end or (held) to its body.
def answer(s, held=False):
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
            if held and b"\r\n\r\nok" in got:
                break
    except (ConnectionResetError, socket.timeout):
        pass
    return got

if sys.argv[1] == "reuse":
    # Every round from the same port; the device answers and closes first.
    port, ok = int(sys.argv[2]), 0
    for i in range(int(sys.argv[3])):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("100.64.0.1", port))
        s.settimeout(10)
        # Our last connection from the port may wait a moment for the
        # device's final ACK.
        for tries in range(200):
            try:
                s.connect(DEVICE)
                break
            except OSError as e:
                if e.errno != errno.EADDRNOTAVAIL or tries == 199:
                    print(f"round {i}: {e}")
                    sys.exit(0)
                time.sleep(0.01)
        s.sendall(ASK + b"Connection: close\r\n\r\n")
        got = answer(s)
        s.close()
        ok += got.startswith(b"HTTP/1.1 200") and got.endswith(b"ok")
    print(f"{ok} answered")
else:
    # Many held open at once: each asks once and keeps its connection.
    n, pid = int(sys.argv[2]), int(sys.argv[3])
    conns = []
    for i in range(n):
        s = socket.socket()
        s.settimeout(10)
        s.connect(DEVICE)
        s.sendall(ASK + b"\r\n")
        conns.append(s)
    # Served (200), answered busy by the control service (503), or closed
    # unanswered by the relay.
    got = [answer(s, held=True)[:12] for s in conns]
    served, busy = got.count(b"HTTP/1.1 200"), got.count(b"HTTP/1.1 503")
    print(f"{served} served, {busy} busy, {got.count(b'')} refused, {threads(pid)} threads")
    for s in conns:
        s.close()
)";

// A hub's side that opens many connections through the overlay cannot make
// the device hold more than the relays' bound (each beyond it is closed at
// once, said once), and a caller that reuses its port right after the device
// closed first connects every time.
TEST_F(ConnectTest, OverlayCallersAreBoundedAndAReusedPortConnects) {
  if (auto why = WgPeer::unavailable()) GTEST_SKIP() << *why;
  WgPeer peer("100.64.0.1/16");
  ASSERT_TRUE(peer.start()) << "wireguard-go peer";
  hub_.control("POST", "config", {{"cloud_public_key", peer.publicKey()}});
  hub_.control("POST", "tunnel",
               {{"peer", peer.namespaceAddress() + ":" + std::to_string(peer.listenPort())}});
  std::filesystem::create_directories(home_ + "/projects");
  const std::string script = home_ + "/callers.py";
  vorby::sys::writeFileAtomic(script, kOverlayCallers, 0644);

  Connect c(home_, {hubTarget() + "/good-code"});
  ASSERT_TRUE(
      c.says("vorby: wireguard up — overlay 100.64.0.2, proxy 100.64.0.2:7699 → 127.0.0.1:"))
      << c.err();
  ASSERT_TRUE(peer.setPeer(savedState().value("public_key", ""), "100.64.0.2/32", ""));
  auto inNamespace = [&](std::vector<std::string> argv) { return inPeer(peer, argv, 120s); };
  ASSERT_TRUE(overlayAnswers(peer)) << c.err();

  const std::string port = std::to_string(40000 + ::getpid() % 20000);
  EXPECT_EQ(inNamespace({"python3", script, "reuse", port, "8"}), "8 answered\n") << c.err();

  // 600 at once: 512 relayed (three threads each, and the control service's
  // own for each), the other 88 closed at once, unanswered, instead of each
  // taking a relay's threads as well.
  std::string held = inNamespace({"python3", script, "hold", "600", std::to_string(c.pid())});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      held, m, std::regex(R"((\d+) served, (\d+) busy, (\d+) refused, (\d+) threads\n)")))
      << held << c.err();
  EXPECT_EQ(m[1], "512") << held;
  EXPECT_EQ(m[2], "0") << held;
  EXPECT_EQ(m[3], "88") << held;
  EXPECT_LT(std::stoi(m[4]), 512 * 4 + 64) << held;
  const std::string full = "vorby: overlay :7699: 512 connections open, refusing new ones\n";
  std::string err = c.err();
  size_t said = 0;
  for (auto at = err.find(full); at != std::string::npos; at = err.find(full, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << err;
  // Once they are gone the overlay serves again.
  EXPECT_TRUE(overlayAnswers(peer));
  EXPECT_EQ(c.interrupt(), 0) << c.err();
}

}  // namespace
