// The syncer against the test hub, which keeps what it receives: the hub's
// copy of each transcript is compared with the file byte for byte.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "https/beast_client.h"
#include "mesh/syncer.h"
#include "mesh/testing/test_hub.h"
#include "sys/fs.h"
#include "sys/testing/fakes.h"
#include "transcript/test_util.h"

namespace vorby::mesh {
namespace {

using testing::TestHub;
using transcript::SessionScanner;
using transcript::testing::appendFile;
using transcript::testing::TempDir;
using transcript::testing::writeFile;
using json = nlohmann::json;

constexpr int64_t kMiB = int64_t{1} << 20;

std::string unbase64(const std::string& b64) {
  auto out = fromBase64(b64);
  if (!out) throw std::runtime_error("bad base64");
  return *out;
}

// A transcript of about `bytes` bytes: a prompt, a title, lines the scan does
// not count, and the answer.
std::string transcriptText(const std::string& sid, int64_t bytes) {
  std::string t = R"({"type":"user","sessionId":")" + sid +
                  R"(","cwd":"/work/app","gitBranch":"main","timestamp":"2026-03-01T09:00:00Z",)"
                  R"("message":{"role":"user","content":"make it faster"}})"
                  "\n"
                  R"({"type":"ai-title","aiTitle":"Speed up the app"})"
                  "\n";
  const std::string padLine = R"({"type":"system","message":{"role":"system","content":")" +
                              std::string(4000, 'x') + "\"}}\n";
  while (static_cast<int64_t>(t.size()) < bytes) t += padLine;
  t += R"({"type":"assistant","timestamp":"2026-03-01T09:00:02Z","message":{"role":"assistant",)"
       R"("model":"claude-opus-4-1","content":[{"type":"text","text":"Done."}],)"
       R"("usage":{"input_tokens":10,"cache_read_input_tokens":200,"output_tokens":7}}})"
       "\n";
  return t;
}

// What the syncer writes to the log, without the time.
struct Logs {
  std::vector<std::string> lines;
  LogCapture capture{[this](std::string_view l) {
    std::string line(l.substr(l.find("vorby")));
    if (line.ends_with('\n')) line.pop_back();
    lines.push_back(line);
  }};
};

// Ends a run after `sleeps` ticks (time moves on by each), calling `between`
// before each tick's pass.
class RunClock : public sys::testing::FakeClock {
 public:
  RunClock(std::stop_source& src, int sleeps, std::function<void(int)> between = {})
      : src_(src), left_(sleeps), between_(std::move(between)) {}
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
    if (left_ == 0) {
      src_.request_stop();
      return false;
    }
    if (between_) between_(left_);
    --left_;
    return FakeClock::sleepFor(stop, d);
  }

 private:
  std::stop_source& src_;
  int left_;
  std::function<void(int)> between_;
};

class SyncerHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  void SetUp() override {
    hub_->control("DELETE", "fault");
    client_ = newClient();
    // A device of its own for each test, and session ids no other test uses.
    auto enrolled = client_->send({.method = "POST",
                                   .url = hub_->url("/connect"),
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = R"({"code":"good-code"})"},
                                  {});
    ASSERT_TRUE(enrolled && enrolled->status == 200);
    state_.Host = "127.0.0.1:" + std::to_string(hub_->port());
    state_.Scheme = "http";
    state_.MeshToken = json::parse(enrolled->body)["mesh_token"];
    sid_ =
        std::string("0a1b2c3d-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = tmp_.sub("projects/-work-app/" + sid_ + ".jsonl");
    std::filesystem::create_directories(tmp_.sub("projects"));
  }

  static std::unique_ptr<https::BeastHttpsClient> newClient() {
    return *https::BeastHttpsClient::create({});
  }
  std::unique_ptr<SessionScanner> newScanner() {
    return std::make_unique<SessionScanner>(
        SessionScanner::Options{.projectsDir = [this] { return tmp_.sub("projects"); },
                                .clock = &scanClock_,
                                .watch = false});
  }

  // One pass with a fresh client and scanner: as a syncer that has just started.
  void pass() {
    auto scanner = newScanner();
    auto client = newClient();
    sys::testing::FakeClock clock;
    syncOnce({}, SyncEnv{*client, clock, *scanner}, state_);
  }

  std::string held() {
    auto blobs = hub_->control("GET", "state")["blobs"];
    return blobs.contains(sid_) ? unbase64(blobs[sid_]) : "";
  }
  // The uploads of this test's session: (from, bytes sent).
  std::vector<std::pair<int64_t, int64_t>> uploads() {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& r : hub_->requests()) {
      if (r["method"] == "PUT" && r["path"] == "/api/device/sessions/" + sid_ + "/blob") {
        out.emplace_back(std::stoll(r["query"]["from"].get<std::string>()),
                         unbase64(r["body_b64"]).size());
      }
    }
    return out;
  }
  std::string file() { return *sys::readRegularFile(path_); }

  static TestHub* hub_;
  TempDir tmp_;
  sys::testing::FakeClock scanClock_{int64_t{1772355660} * 1000000000};  // 09:01:00
  std::unique_ptr<https::BeastHttpsClient> client_;
  State state_;
  std::string sid_, path_;
};

TestHub* SyncerHubTest::hub_ = nullptr;

// A new transcript goes in 1 MiB chunks, what it grows by goes from the hub's
// length, and a syncer started again over the same files sends nothing twice.
TEST_F(SyncerHubTest, EveryByteOnceAcrossGrowthAndRestart) {
  writeFile(path_, transcriptText(sid_, 5 * kMiB / 2 - 1000));
  const int64_t first = static_cast<int64_t>(file().size());
  pass();
  EXPECT_TRUE(held() == file());
  EXPECT_EQ(uploads(), (std::vector<std::pair<int64_t, int64_t>>{
                           {0, kMiB}, {kMiB, kMiB}, {2 * kMiB, first - 2 * kMiB}}));

  appendFile(path_, transcriptText(sid_, 3000));
  pass();
  pass();
  EXPECT_TRUE(held() == file());
  auto all = uploads();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3], std::make_pair(first, static_cast<int64_t>(file().size()) - first));

  // The summary as the hub keeps it for this device.
  auto summaries = hub_->control("GET", "state")["summaries"][state_.MeshToken];
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0], json::parse(R"({"id":")" + sid_ +
                                      R"(","cwd":"/work/app",)"
                                      R"("title":"Speed up the app","model":"opus",)"
                                      R"("state":"awaiting_input","turns":2,"tokens":210,)"
                                      R"("last_ts":"2026-03-01T09:00:02Z","git_branch":"main",)"
                                      R"("preview":"Done."})"));
}

// Whatever the hub lost, or however stale its answer, the next passes bring
// its copy back to the whole transcript.
TEST_F(SyncerHubTest, HubThatLostDataIsRepaired) {
  struct Case {
    const char* name;
    int64_t keep;   // what the hub still holds (-1: all)
    int64_t claim;  // what its next summary answer says it holds (-1: the truth)
  };
  const Case cases[] = {
      {"forgets the transcript", 0, -1},
      {"keeps a part", 1000, -1},
      {"claims less than it holds: 409 with its own length", -1, 1000},
      {"claims more than it holds: 409 behind, then the next pass", 1000, 1500 * 1000},
  };
  writeFile(path_, transcriptText(sid_, 3 * kMiB / 2));
  pass();
  ASSERT_TRUE(held() == file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    appendFile(path_, transcriptText(sid_, 100));
    if (c.keep >= 0) hub_->control("POST", "blob/" + sid_, {{"bytes", c.keep}});
    if (c.claim >= 0) hub_->control("POST", "have", {{sid_, c.claim}});
    pass();
    pass();
    EXPECT_TRUE(held() == file());
  }
}

// A hub that fails is tried again on the next tick, and the syncer goes on;
// the mesh token is in no log line.
TEST_F(SyncerHubTest, FailuresAreRetriedOnTheNextTick) {
  writeFile(path_, transcriptText(sid_, 2 * kMiB));
  const std::string blobPath = "/api/device/sessions/" + sid_ + "/blob";
  hub_->fault(
      {{"path", "/api/device/sessions"}, {"mode", "answer"}, {"status", 500}, {"count", 1}});
  hub_->fault({{"path", blobPath}, {"mode", "drop"}, {"count", 1}});
  hub_->fault({{"path", blobPath}, {"mode", "answer"}, {"status", 503}, {"count", 1}});
  Logs logs;
  std::stop_source src;
  std::vector<std::string> heldAt;
  RunClock clock(src, 3, [&](int) { heldAt.push_back(held()); });
  auto scanner = newScanner();
  runSyncer(src.get_token(), SyncEnv{*client_, clock, *scanner}, state_);

  EXPECT_EQ(heldAt, (std::vector<std::string>{"", "", ""}));
  EXPECT_TRUE(held() == file());
  ASSERT_EQ(logs.lines.size(), 3u);
  EXPECT_EQ(logs.lines[0], "vorby: sync push: HTTP 500");
  EXPECT_EQ(logs.lines[1],
            "vorby: sync blob failed: read answer from 127.0.0.1:" + std::to_string(hub_->port()) +
                ": connection closed without an answer");
  EXPECT_EQ(logs.lines[2], "vorby: sync blob 0a1b2c3d: HTTP 503");

  // A hub that cannot be reached at all.
  State gone = state_;
  gone.Host = "127.0.0.1:1";
  syncOnce({}, SyncEnv{*client_, clock, *scanner}, gone);
  ASSERT_EQ(logs.lines.size(), 4u);
  EXPECT_EQ(logs.lines[3], "vorby: sync push failed: connect 127.0.0.1:1: connection refused");
  for (const auto& line : logs.lines)
    EXPECT_EQ(line.find(state_.MeshToken), std::string::npos) << line;
}

// The summary answer of a hub that holds many sessions is read whole.
TEST_F(SyncerHubTest, LargeSummaryAnswer) {
  writeFile(path_, transcriptText(sid_, 100));
  json have = json::object();
  for (int i = 0; i < 40000; ++i) have[fmt::format("{:08}-0000-0000-0000-000000000000", i)] = i;
  have[sid_] = 0;
  std::string body = json{{"have", have}}.dump();
  ASSERT_GT(body.size(), size_t(kMiB));
  hub_->fault({{"path", "/api/device/sessions"}, {"mode", "answer"}, {"body", body}, {"count", 1}});
  pass();
  EXPECT_TRUE(held() == file());
}

}  // namespace
}  // namespace vorby::mesh
