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
    ::unsetenv("VORBY_TMUX_PROXY");
    ::unsetenv("VORBY_TMUX_PROXY_CA");
  }
  ~StateTest() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::unsetenv("VORBY_TMUX_PROXY");
    ::unsetenv("VORBY_TMUX_PROXY_CA");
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

TEST_F(StateTest, EnsureTmuxProxyEnvTakesTheFirstStateWithAProxy) {
  State a;
  a.Host = "a-hub";
  ASSERT_TRUE(saveState(home_.string(), a));
  State b;
  b.Host = "b-hub";
  b.ProxyPort = 3128;
  b.ProxyCA = "-----BEGIN CERTIFICATE-----\n";
  ASSERT_TRUE(saveState(home_.string(), b));
  EnsureTmuxProxyEnv(home_.string());
  EXPECT_STREQ(::getenv("VORBY_TMUX_PROXY"), "http://127.0.0.1:3128");
  EXPECT_EQ(std::string(::getenv("VORBY_TMUX_PROXY_CA")), (home_ / ".vorby/proxy-ca.pem").string());
}

TEST_F(StateTest, ProxyCAIsNotWrittenWhenAlreadySet) {
  ::setenv("VORBY_TMUX_PROXY_CA", "/elsewhere.pem", 1);
  applyProxyCA(home_.string(), "PEM");
  EXPECT_FALSE(fs::exists(home_ / ".vorby/proxy-ca.pem"));
  EXPECT_STREQ(::getenv("VORBY_TMUX_PROXY_CA"), "/elsewhere.pem");
}

}  // namespace
}  // namespace vorby::mesh
