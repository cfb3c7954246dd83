// `vorby hub` as an operator runs it, with a real `vorby connect` enrolling
// against it: codes, the device list, session sync, removal, a restart, and
// what it says about bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "http/testing/http_test_client.h"
#include "hub/sqlite_store.h"
#include "spawn_to_files.h"
#include "sys/fs.h"
#include "sys/testing/eventually.h"
#include "sys/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vorby::sys::readRegularFile;
using vorby::sys::testing::TempDir;

// The shared bounded wait, with a bound that fits a hub, devices and their handshakes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 15s) {
  return vorby::sys::testing::eventually(cond, bound);
}

// A run of the executable with its own environment, its output in files the
// test reads while it runs; killed when the test ends.
class Child {
 public:
  Child(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env,
        std::vector<std::string> prefix = {}) {
    static int n = 0;
    std::string base = dir + "/run-" + std::to_string(n++);
    outFile_ = base + ".out";
    errFile_ = base + ".err";
    std::vector<std::string> argv = prefix;
    argv.push_back(VORBY_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = vorby::testing::spawnToFiles(argv[0], argv, env, outFile_, errFile_, 0644);
    EXPECT_GT(pid_, 0);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::string out() const { return readRegularFile(outFile_).value_or(""); }
  std::string err() const { return readRegularFile(errFile_).value_or(""); }
  bool says(const std::string& text, std::chrono::milliseconds limit = 15s) const {
    return eventually([&] { return (out() + err()).find(text) != std::string::npos; }, limit);
  }
  // The exit status, or -1 when it did not end within the limit.
  int wait(std::chrono::milliseconds limit = 15s) {
    int st = 0;
    bool done = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait();
  }

 private:
  std::string outFile_, errFile_;
  pid_t pid_ = -1;
};

// The text of a log line after its time stamp.
std::string logged(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(err, stamp, "");
}

// The public key of the hub's key file.
std::string publicKeyOf(const std::string& keyFile) {
  auto sk = vorby::fromBase64(readRegularFile(keyFile).value_or(""),
                              vorby::Base64Alphabet::standard, "\n");
  unsigned char pk[32];
  if (!sk || sk->size() != 32 ||
      crypto_scalarmult_base(pk, reinterpret_cast<const unsigned char*>(sk->data())) != 0) {
    return "";
  }
  return vorby::toBase64(std::span<const uint8_t>(pk));
}

class HubCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    data_ = dir_ / "data";
    home_ = dir_ / "device";
    std::filesystem::create_directories(home_ + "/bin");
  }
  // The environment of an administration command or a hub.
  std::vector<std::string> env() const {
    return {"HOME=" + dir_.path(), "PATH=/usr/bin:/bin", "SHELL=/bin/false", "VORBY_NO_HOOK=1"};
  }
  // An administration command run to its end.
  struct Done {
    int status;
    std::string out, err;
  };
  Done admin(std::vector<std::string> args) {
    args.insert(args.begin(), "hub");
    Child r(dir_.path(), args, env());
    int st = r.wait();
    return {st, r.out(), logged(r.err())};
  }
  std::unique_ptr<Child> startHub(std::vector<std::string> extra) {
    std::vector<std::string> args = {"hub", "--listen", "127.0.0.1:" + std::to_string(port_),
                                     "--data", data_};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(dir_.path(), args, env());
  }
  std::string hubUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  TempDir dir_{"vorby-hubcmd-"};
  std::string data_, home_;
  int port_ = vorby::http::testing::freePort();
};

TEST_F(HubCommandTest, ADeviceEnrolsSyncsSurvivesARestartAndIsRemoved) {
  auto hub = startHub({"--url", hubUrl()});
  ASSERT_TRUE(hub->says("vorby hub: listening on 127.0.0.1:" + std::to_string(port_) + " for " +
                        hubUrl() + " (data folder " + data_ + ")"))
      << hub->err();
  std::smatch m;
  const std::regex ownerLink(
      "The hub's owner has no passkey yet: open this sign-up link within 24 hours to register it "
      "\\(it works once\\):\n  (" +
      hubUrl() + "/setup/[A-Za-z0-9_-]+)\n");
  std::string out = hub->out();
  ASSERT_TRUE(std::regex_match(out, m, ownerLink)) << out;
  const std::string firstLink = m[1];

  auto made = admin({"code", "--user", "owner", "--data", data_});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(std::regex_match(
      made.out, m,
      std::regex("connection code for owner \\(works once, for 1h\\):\n  (\\S+)\non the device, "
                 "run: vorby connect " +
                 hubUrl() + "/(\\S+)\n")))
      << made.out;
  ASSERT_EQ(m[1], m[2]);
  std::string code = m[1];
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& r : std::vector<Refusal>{
           {{"code", "--user", "nobody"}, "no user named nobody"},
           {{"token", "--user", "nobody"}, "no user named nobody"},
           {{"code", "--user", "owner", "--ttl", "5s"}, "--ttl: duration 5s is shorter than 1m"},
           {{"user", "add", "owner"}, "a user named owner exists"},
           {{"user", "add", "a b"},
            "invalid user name: use 1 to 64 letters, digits, '.', '_' or '-'"},
       }) {
    auto args = r.args;
    args.insert(args.end(), {"--data", data_});
    auto done = admin(args);
    EXPECT_EQ(done.status, 1) << r.err;
    EXPECT_EQ(done.out, "") << r.err;
    EXPECT_EQ(done.err, "vorby: hub: " + r.err + "\n");
  }
  auto user = admin({"user", "add", "alice", "--data", data_});
  ASSERT_EQ(user.status, 0) << user.err;
  EXPECT_TRUE(
      user.out.starts_with("user alice added; their sign-up link (open it within 24 hours "
                           "to register a passkey; it works once):\n  " +
                           hubUrl() + "/setup/"))
      << user.out;

  // A transcript on the device, for the sync to carry.
  const std::string sid = "0b9e2f3c-1d4a-4b5c-8d6e-7f8091a2b3c4";
  std::string line =
      R"({"type":"user","sessionId":")" + sid +
      R"(","cwd":"/w","timestamp":"2026-03-01T09:00:00Z","message":{"role":"user","content":"hello hub"}})"
      "\n";
  std::filesystem::create_directories(home_ + "/projects/-w");
  ASSERT_TRUE(vorby::sys::writeFileAtomic(home_ + "/projects/-w/" + sid + ".jsonl", line, 0600));

  Child device(home_, {"connect", hubUrl() + "/" + code},
               {"HOME=" + home_, "SHELL=/bin/false", "PATH=" + home_ + "/bin:/usr/bin:/bin",
                "VORBY_NO_HOOK=1", "TMUX_TMPDIR=" + home_ + "/tmux",
                "VORBY_CLAUDE_DIR=" + home_ + "/projects"});
  ASSERT_TRUE(device.says("✓ connected to 127.0.0.1:" + std::to_string(port_)))
      << device.out() << device.err();
  auto state = nlohmann::json::parse(
      readRegularFile(home_ + "/.vorby/conn-127.0.0.1_" + std::to_string(port_) + ".json")
          .value_or("null"));
  ASSERT_TRUE(state.is_object());
  const std::string hubKey = publicKeyOf(data_ + "/wireguard.key");
  ASSERT_FALSE(hubKey.empty());
  EXPECT_EQ(state.value("cloud_public_key", ""), hubKey);
  EXPECT_EQ(state.value("overlay_ip", ""), "100.64.0.2");
  EXPECT_EQ(state.value("mesh_url", ""), "ws://127.0.0.1:" + std::to_string(port_) + "/mesh");
  const std::string deviceId = state.value("device_id", "");
  ASSERT_FALSE(deviceId.empty());

  auto listed = admin({"devices", "--data", data_});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(std::regex_match(
      listed.out,
      std::regex("ID +NAME +OWNER +OVERLAY IP +LAST SEEN\n" + deviceId +
                 " +\\S+ +owner +100\\.64\\.0\\.2 +\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << listed.out;

  // A device's own texts are shown escaped: its host name cannot act on the operator's terminal.
  auto code2 = admin({"code", "--user", "owner", "--data", data_});
  ASSERT_TRUE(std::regex_search(code2.out, m, std::regex("\n  (\\S+)\n")));
  unsigned char raw[32];
  std::memset(raw, 7, sizeof raw);
  nlohmann::json enrol = {{"code", std::string(m[1])},
                          {"public_key", vorby::toBase64(std::span<const uint8_t>(raw))},
                          {"hostname", "box\x1b]0;owned\x07\u202e"},
                          {"os", "linux"},
                          {"arch", "amd64"},
                          {"version", "0"}};
  auto enrolled = vorby::http::testing::request(
      port_, "POST", "/connect", {{"Content-Type", "application/json"}}, enrol.dump());
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const std::string craftedId = nlohmann::json::parse(enrolled.body).value("device_id", "");
  auto shown = admin({"devices", "--data", data_}).out;
  EXPECT_TRUE(std::regex_search(
      shown,
      std::regex(craftedId + " +box\\\\x1b\\]0;owned\\\\x07\\\\u202e +owner +100\\.64\\.0\\.3 ")))
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  ASSERT_EQ(admin({"remove", craftedId, "--data", data_}).status, 0);

  // The session reaches the hub: its summary in the store, its bytes in a file.
  const std::string blob = data_ + "/transcripts/" + deviceId + "/" + sid + ".jsonl";
  ASSERT_TRUE(eventually([&] { return readRegularFile(blob).value_or("") == line; }, 30s))
      << device.err();
  {
    auto store = vorby::hub::openSqliteStore(data_ + "/hub.db");
    ASSERT_TRUE(store.has_value());
    auto summaries = (*store)->sessionSummaries(deviceId);
    ASSERT_TRUE(summaries.has_value());
    ASSERT_EQ(summaries->size(), 1u);
    EXPECT_EQ(nlohmann::json::parse((*summaries)[0].summaryJson).value("id", ""), sid);
  }

  // A second start: the same key, users and devices, and no new owner link.
  EXPECT_EQ(hub->terminate(), 0) << hub->err();
  std::string keyFile = readRegularFile(data_ + "/wireguard.key").value_or("");
  hub = startHub({});
  ASSERT_TRUE(hub->says("listening on 127.0.0.1:" + std::to_string(port_) + " for " + hubUrl()))
      << hub->err();
  // Its owner has no passkey yet: a new sign-up link, as the first may have expired unused.
  std::string again = hub->out();
  ASSERT_TRUE(std::regex_match(again, m, ownerLink)) << again;
  EXPECT_NE(m[1], firstLink);
  EXPECT_EQ(readRegularFile(data_ + "/wireguard.key").value_or(""), keyFile);
  EXPECT_EQ(admin({"token", "--user", "alice", "--data", data_}).status, 0);
  auto listedAgain = admin({"devices", "--data", data_});
  EXPECT_NE(listedAgain.out.find(deviceId + "  "), std::string::npos) << listedAgain.out;

  // Removed: gone from the list and its files, and its next sync call is refused.
  auto removed = admin({"remove", deviceId, "--data", data_});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "device " + deviceId +
                             " removed: its token no longer works and its synced sessions are "
                             "gone\n");
  EXPECT_EQ(admin({"devices", "--data", data_}).out, "no devices\n");
  EXPECT_FALSE(std::filesystem::exists(blob));
  EXPECT_TRUE(device.says("sync push: HTTP 401", 45s)) << device.err();
  auto gone = admin({"remove", deviceId, "--data", data_});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "vorby: hub: no device " + deviceId + "\n");
  EXPECT_EQ(hub->terminate(), 0) << hub->err();
}

TEST_F(HubCommandTest, BadInputIsRefusedWithoutWritingAnything) {
  const std::string usage = "\nUsage:\n  vorby hub [--listen";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of what it says
  };
  for (const auto& c : std::vector<Case>{
           {{"--url", "http://127.0.0.1:9/?next=1", "--data", data_},
            1,
            "vorby: hub: --url http://127.0.0.1:9/: a base URL has no query (\"?…\")\n"},
           {{"--url", "http://hub.example.com", "--data", data_},
            1,
            "vorby: hub: --url http://hub.example.com: plain http is only for a hub on this "
            "machine"},
           {{"--listen", "0.0.0.0:8080", "--data", data_},
            1,
            "vorby: hub: give --url, the public base URL people and devices reach the hub at"},
           {{"--tls-cert", "c.pem", "--tls-key", "k.pem", "--data", data_},
            1,
            "vorby: hub: --tls-cert and --tls-key: serving TLS from the hub itself is not there "
            "yet"},
           {{"frobnicate", "--data", data_},
            2,
            "vorby hub: unknown subcommand \"frobnicate\" (want user add, code, token, devices or "
            "remove)\n" +
                usage},
           {{"devices", "--data", data_},
            1,
            "vorby: hub: no hub in " + data_ + ": start vorby hub --data " + data_ +
                " --url … once first\n"},
           {{"code", "--data", data_}, 1, "vorby: hub: code: give --user NAME\n"},
       }) {
    std::vector<std::string> args = c.args;
    auto r = admin(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(data_)) << c.args[0];
  }
}

TEST_F(HubCommandTest, ADataFolderThatIsNotWritableIsSaidAtStart) {
  // Permissions do not hold for root: the hub then runs as nobody.
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  const std::string locked = dir_ / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  Child r(dir_.path(), {"hub", "--data", locked + "/data", "--url", "http://127.0.0.1:9"}, env(),
          prefix);
  EXPECT_EQ(r.wait(), 1);
  EXPECT_EQ(logged(r.err()), "vorby: hub: data folder " + locked + "/data: mkdir " + locked +
                                 "/data: Permission denied\n");
  EXPECT_EQ(r.out(), "");
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

}  // namespace
