#include "mesh/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sys/fs.h"

namespace vorby::mesh {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    home_ = fs::temp_directory_path() /
            ("vorby-state-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
    oldHome_ = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~StateTest() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::string oldHome_;
};

TEST_F(StateTest, FileNamesPerHost) {
  EXPECT_EQ(*statePath(home_.string(), "127.0.0.1:8443"),
            (home_ / ".vorby/conn-127.0.0.1_8443.json").string());
  EXPECT_EQ(*statePath(home_.string(), "a/b"), (home_ / ".vorby/conn-a_b.json").string());
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".vorby").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The folder that holds the keys is the user's alone, whoever made it.
TEST_F(StateTest, TheStateFolderIsPrivate) {
  const fs::path dir = home_ / ".vorby";
  auto modeOf = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  for (mode_t was : {0777, 0755, 0711, 0700}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), was), 0);
    ASSERT_TRUE(stateDir(home_.string()));
    EXPECT_EQ(modeOf(), 0700u) << std::oct << was;
  }
  fs::remove_all(dir);

  // A link is not followed, whatever it points at; the folder it names stays as it was.
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  fs::create_directory_symlink(elsewhere, dir);
  auto r = stateDir(home_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, dir.string() +
                                   " is a symbolic link: keys are kept only in a real folder of "
                                   "your own (replace the link with a folder)");
  State s;
  s.Host = "hub.example";
  s.PrivateKey = "secret";
  EXPECT_FALSE(saveState(home_.string(), s));
  EXPECT_FALSE(fs::exists(elsewhere / "conn-hub.example.json"));
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  fs::remove(dir);

  // Another user's folder (only root can make one for the test).
  if (::geteuid() == 0) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    r = stateDir(home_.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message,
        dir.string() +
            " belongs to another user (uid 65534): keys are kept only in a folder of your own");
    EXPECT_FALSE(saveState(home_.string(), s));
  }
}

// What the loader does not read back is never saved, and what an older
// version saved out of range reads as a hub's answer would.
TEST_F(StateTest, StateFilesStayWithinWhatTheLoaderReads) {
  State s;
  s.Host = "hub.example";
  s.PrivateKey = "k";
  s.ProxyCA = std::string(1 << 20, 'c');
  auto r = saveState(home_.string(), s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("the state would be ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(" bytes, more than the 1048576 a state file may hold"));
  EXPECT_FALSE(fs::exists(home_ / ".vorby/conn-hub.example.json"));

  struct Case {
    int64_t keepalive, port;
    int64_t wantKeepalive, wantPort;
  };
  for (auto c : {Case{9223372036854775807, 70000, 86400, 0}, Case{0, 4294967297, 0, 0},
                 Case{-4, -1, 0, 0}, Case{1, 65535, 1, 65535}, Case{86401, 1, 86400, 1}}) {
    auto text =
        fmt::format(R"({{"host":"h","private_key":"k","keepalive_sec":{},"proxy_port":{}}})",
                    c.keepalive, c.port);
    auto d = decodeState(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->KeepaliveSec, c.wantKeepalive) << text;
    EXPECT_EQ(d->ProxyPort, c.wantPort) << text;
  }
  // A file over the limit is an error that names it, not "no state".
  fs::create_directories(home_ / ".vorby");
  std::ofstream(home_ / ".vorby/conn-big.json") << std::string((1 << 20) + 1, ' ');
  auto big = loadState(home_.string(), "big");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().kind, ErrorKind::notFound);
  EXPECT_TRUE(
      big.error().message.starts_with("state file " + (home_ / ".vorby/conn-big.json").string()))
      << big.error().message;
  // A file that is not a state names itself and why.
  const std::string bad = (home_ / ".vorby/conn-bad.json").string();
  for (auto [text, why] : {std::pair{"{\"host\": ", "invalid JSON at byte 10"},
                           std::pair{"[1]", "not a JSON object"}}) {
    std::ofstream(bad) << text;
    auto r = loadState(home_.string(), "bad");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    EXPECT_EQ(r.error().message, "invalid state file: " + bad + ": " + why);
  }
  auto none = loadState(home_.string(), "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::notFound);
}

TEST_F(StateTest, EncodingOmitsUnsetProxyAndRoundTrips) {
  State s;
  s.Host = "hub.example";
  s.Scheme = "https";
  s.PrivateKey = "k";
  EXPECT_EQ(
      encodeState(s),
      "{\n  \"host\": \"hub.example\",\n  \"scheme\": \"https\",\n  \"device_id\": \"\",\n"
      "  \"name\": \"\",\n  \"owner\": \"\",\n  \"private_key\": \"k\",\n  \"public_key\": \"\",\n"
      "  \"overlay_ip\": \"\",\n  \"overlay_cidr\": \"\",\n  \"cloud_public_key\": \"\",\n"
      "  \"cloud_overlay_ip\": \"\",\n  \"mesh_url\": \"\",\n  \"mesh_token\": \"\",\n"
      "  \"keepalive_sec\": 0\n}");
  s.ProxyPort = 3128;
  s.ProxyCA = "PEM";
  ASSERT_TRUE(saveState(home_.string(), s));
  auto back = loadState(home_.string(), "hub.example");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ProxyPort, 3128);
  EXPECT_EQ(back->ProxyCA, "PEM");
  EXPECT_EQ(back->PrivateKey, "k");
  struct stat st {};
  ASSERT_EQ(::stat(statePath(home_.string(), "hub.example")->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every field under its own key and in its place, and read back the same.
TEST_F(StateTest, EveryFieldHasItsKeyAndPlace) {
  State s;
  s.Host = "hub.example:8443";
  s.Scheme = "https";
  s.DeviceID = "dev-1";
  s.Name = "laptop";
  s.Owner = "ada";
  s.PrivateKey = "priv";
  s.PublicKey = "pub";
  s.OverlayIP = "100.64.0.7";
  s.OverlayCIDR = "100.64.0.0/16";
  s.CloudPublicKey = "hubkey";
  s.CloudOverlayIP = "100.64.0.1";
  s.MeshURL = "wss://hub.example:8443/mesh";
  s.MeshToken = "tok";
  s.KeepaliveSec = 25;
  s.ProxyPort = 3128;
  s.ProxyScheme = "https";
  s.ProxyCA = "PEM";
  const std::string text = encodeState(s);
  EXPECT_EQ(text,
            "{\n  \"host\": \"hub.example:8443\",\n  \"scheme\": \"https\",\n"
            "  \"device_id\": \"dev-1\",\n  \"name\": \"laptop\",\n  \"owner\": \"ada\",\n"
            "  \"private_key\": \"priv\",\n  \"public_key\": \"pub\",\n"
            "  \"overlay_ip\": \"100.64.0.7\",\n  \"overlay_cidr\": \"100.64.0.0/16\",\n"
            "  \"cloud_public_key\": \"hubkey\",\n  \"cloud_overlay_ip\": \"100.64.0.1\",\n"
            "  \"mesh_url\": \"wss://hub.example:8443/mesh\",\n  \"mesh_token\": \"tok\",\n"
            "  \"keepalive_sec\": 25,\n  \"proxy_port\": 3128,\n  \"proxy_scheme\": \"https\",\n"
            "  \"proxy_ca\": \"PEM\"\n}");
  auto back = decodeState(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(encodeState(*back), text);
}

TEST_F(StateTest, CorruptOrMissingCountsAsAbsent) {
  EXPECT_FALSE(loadState(home_.string(), "nowhere"));
  std::ofstream(*statePath(home_.string(), "bad")) << "{not json";
  EXPECT_FALSE(loadState(home_.string(), "bad"));
  std::ofstream(*statePath(home_.string(), "arr")) << "[1,2]";
  EXPECT_FALSE(loadState(home_.string(), "arr"));
}

TEST_F(StateTest, SurvivesAProcessKilledInTheMiddleOfASave) {
  State s;
  s.Host = "hub";
  s.PrivateKey = "original";
  ASSERT_TRUE(saveState(home_.string(), s));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Save large states as fast as possible until killed.
      State big;
      big.Host = "hub";
      big.ProxyCA = std::string(256 * 1024, 'x');
      for (int i = 0;; ++i) {
        big.PrivateKey = "key-" + std::to_string(i);
        (void)saveState(home_.string(), big);
      }
    }
    // The kill lands at a different point of a save each round: the pause is the point.
    ::usleep(static_cast<useconds_t>(2000 + round * 700));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto back = loadState(home_.string(), "hub");
    ASSERT_TRUE(back) << "round " << round;
    EXPECT_FALSE(back->PrivateKey.empty());
  }
}

TEST_F(StateTest, KeypairIsX25519InBase64) {
  auto kp = newKeypair();
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->first.size(), 44u);
  EXPECT_EQ(kp->first.back(), '=');
  EXPECT_EQ(*publicKeyOf(kp->first), kp->second);
  EXPECT_NE(newKeypair()->first, kp->first);
  // RFC 7748 test vector (Alice).
  EXPECT_EQ(*publicKeyOf("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="),
            "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_EQ(randHex(16).size(), 32u);
}

TEST_F(StateTest, MachineID) {
  fs::path upper = home_ / "mid-upper", empty = home_ / "mid-empty";
  std::ofstream(upper) << "ABCDEF0123\n";
  std::ofstream(empty) << "  \n";
  EXPECT_EQ(machineIDFrom(home_.string(), {upper.string()}), "hw:abcdef0123");
  EXPECT_EQ(machineIDFrom(home_.string(), {empty.string(), upper.string()}), "hw:abcdef0123");
  std::string a = machineIDFrom(home_.string(), {empty.string(), "/nonexistent"});
  EXPECT_EQ(a.rfind("file:", 0), 0u);
  EXPECT_EQ(machineIDFrom(home_.string(), {}), a);
  EXPECT_EQ(*sys::readRegularFile((home_ / ".vorby/machine-id").string()), a.substr(5));
}

TEST_F(StateTest, AdoptSavedTmuxProxyTakesTheFirstStateWithAProxy) {
  State a;
  a.Host = "a-hub";
  ASSERT_TRUE(saveState(home_.string(), a));
  State b;
  b.Host = "b-hub";
  b.ProxyPort = 3128;
  b.ProxyCA = "-----BEGIN CERTIFICATE-----\n";
  ASSERT_TRUE(saveState(home_.string(), b));
  sys::TmuxProxyHolder proxy;
  adoptSavedTmuxProxy(home_.string(), proxy);
  EXPECT_EQ(proxy.get().url, "http://127.0.0.1:3128");
  EXPECT_EQ(proxy.get().caFile, (home_ / ".vorby/proxy-ca.pem").string());
  EXPECT_EQ(::getenv("VORBY_TMUX_PROXY"), nullptr);

  // The user's own proxy is kept.
  sys::TmuxProxyHolder mine({.url = "http://mine:8080", .noProxy = "", .caFile = ""});
  adoptSavedTmuxProxy(home_.string(), mine);
  EXPECT_EQ(mine.get().url, "http://mine:8080");
  EXPECT_EQ(mine.get().caFile, "");
}

TEST_F(StateTest, ProxyCAIsNotWrittenWhenAlreadySet) {
  sys::TmuxProxyHolder proxy({.url = "", .noProxy = "", .caFile = "/elsewhere.pem"});
  applyProxyCA(home_.string(), "PEM", proxy);
  EXPECT_FALSE(fs::exists(home_ / ".vorby/proxy-ca.pem"));
  EXPECT_EQ(proxy.get().caFile, "/elsewhere.pem");
}

}  // namespace
}  // namespace vorby::mesh
