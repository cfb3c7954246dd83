#include "mesh/enroll.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "https/testing/fake_client.h"
#include "sys/fs.h"
#include "sys/testing/blocked.h"
#include "sys/testing/fakes.h"

namespace vorby::mesh {
namespace {

namespace fs = std::filesystem;
using https::testing::FakeHttpsClient;

constexpr char kVersion[] = "0.5.9";
constexpr char kHost[] = "hub.example.com";
constexpr char kMeshToken[] = "mt-SECRET-0123456789";
constexpr char kPollToken[] = "pt-SECRET-9876543210";

// xdg-open runs on a thread that is not waited for, so the runner it is given
// must outlive every test: one for the whole binary, never destroyed.
sys::testing::FakeProcessRunner& browserRunner() {
  static auto* runner = new sys::testing::FakeProcessRunner();
  return *runner;
}

std::string connectJSON(std::string_view device = "d1", std::string_view name = "box one",
                        std::string_view meshURL = "wss://hub.example.com/mesh") {
  return fmt::format(
      R"({{"device_id":"{}","name":"{}","owner":"ann","overlay_ip":"100.64.0.5/16",)"
      R"("overlay_cidr":"100.64.0.0/16","cloud_public_key":"CPK","cloud_overlay_ip":"100.64.0.1",)"
      R"("mesh_url":"{}","mesh_token":"{}","keepalive_sec":20,)"
      R"("proxy_port":3128,"proxy_scheme":"https","proxy_ca":"PEM","extra":[1]}})",
      device, name, meshURL, kMeshToken);
}

std::string pairStartJSON(std::string_view expires = R"(,"expiresInSec":900)") {
  return fmt::format(
      R"({{"pairId":"p 1&x","linkUrl":"https://hub.example.com/pair/p1","pollToken":"{}"{}}})",
      kPollToken, expires);
}

std::string approvedJSON() {
  std::string c = connectJSON();
  return R"({"status":"approved",)" + c.substr(1);
}

class EnrollTest : public ::testing::Test {
 protected:
  EnrollTest()
      : home_((fs::temp_directory_path() /
               ("vorby-enroll-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string()),
        env_{hub_, clock_, browserRunner(), home_, "box", out_} {
    fs::remove_all(home_);
    fs::create_directories(home_);
    env_.runTunnel = [this](std::stop_token, const State& s) -> Result<void> {
      tunnels_.push_back(s);
      return {};
    };
    // The Chinese texts; EnglishTexts checks the others.
    env_.lang = Lang::zh;
  }
  ~EnrollTest() override { fs::remove_all(home_); }

  // A complete saved identity for kHost.
  State saveComplete() {
    auto keys = newKeypair();
    State s;
    s.Host = kHost;
    s.Scheme = "https";
    s.PrivateKey = keys->first;
    s.PublicKey = keys->second;
    s.DeviceID = "d0";
    s.Name = "old";
    s.MeshURL = "wss://hub.example.com/mesh";
    s.MeshToken = "mt-SECRET-old";
    EXPECT_TRUE(saveState(home_, s));
    return s;
  }
  // The hub's next answer: this status and body, or, for status 0, no answer
  // but a transport failure whose text is the body.
  void nextAnswer(int status, const std::string& body) {
    if (status == 0) {
      hub_.failWith(body);
    } else {
      hub_.reply(status, body);
    }
  }
  std::string stateFileText() {
    auto text = sys::readRegularFile(*statePath(home_, kHost), 1 << 20);
    return text ? *text : "";
  }
  bool browserOpened(const std::string& url) {
    // The call is made on its own thread.
    return sys::testing::eventually([&] {
      for (const auto& c : browserRunner().calls())
        if (c.argv == std::vector<std::string>{"xdg-open", url}) return true;
      return false;
    });
  }

  std::string home_;
  FakeHttpsClient hub_;
  sys::testing::FakeClock clock_;
  std::ostringstream out_;
  EnrollEnv env_;
  std::vector<State> tunnels_;
};

TEST_F(EnrollTest, EnrolSendsTheSortedBodyAndReadsTheAnswer) {
  hub_.reply(200, connectJSON());
  auto r = enroll(env_, {}, "https", kHost, "a/b", "PUBKEY", kVersion);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->DeviceID, "d1");
  EXPECT_EQ(r->Name, "box one");
  EXPECT_EQ(r->OverlayIP, "100.64.0.5/16");
  EXPECT_EQ(r->MeshToken, kMeshToken);
  EXPECT_EQ(r->KeepaliveSec, 20);
  EXPECT_EQ(r->ProxyPort, 3128);
  EXPECT_EQ(r->ProxyCA, "PEM");

  auto reqs = hub_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://hub.example.com/connect");
  EXPECT_EQ(
      reqs[0].headers,
      (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(reqs[0].deadline, std::chrono::seconds(20));
  EXPECT_EQ(reqs[0].body, fmt::format(R"({{"arch":"{}","code":"a/b","hostname":"box","os":"linux",)"
                                      R"("public_key":"PUBKEY","version":"0.5.9"}})",
                                      buildArch()));
#if defined(__x86_64__)
  EXPECT_EQ(buildArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(buildArch(), "arm64");
#endif
}

TEST_F(EnrollTest, EnrolFailures) {
  struct Case {
    int status;  // 0: no answer
    std::string body;
    std::string want;  // the whole message, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {200, R"({"mesh_url":"wss://h/m","name":"x"})", "enrollment response missing mesh url/token"},
      {200, R"({"mesh_token":"t"})", "enrollment response missing mesh url/token"},
      {200, "null", "enrollment response missing mesh url/token"},
      {200, "<html>oops</html>", "bad enrollment response: ..."},
      {200, "", "bad enrollment response: ..."},
      {200, R"(["mesh_url"])", "bad enrollment response: ..."},
      {200, R"({"mesh_url":7,"mesh_token":"t"})", "bad enrollment response: ..."},
      {200, R"({"mesh_url":"u","mesh_token":"t","proxy_port":"3128"})",
       "bad enrollment response: ..."},
      {200, R"({"mesh_url":"u","mesh_token":"t","keepalive_sec":2.5})",
       "bad enrollment response: ..."},
      {200, R"({"mesh_url":"u","mesh_token":"t","keepalive_sec":1e400})",
       "bad enrollment response: ..."},
      {200, R"({"mesh_url":"u","mesh_token":"t","proxy_port":18446744073709551615})",
       "bad enrollment response: ..."},
      {403, R"({"error":"bad code"})", "enrollment rejected (403): bad code"},
      {403, R"({"error":""})", R"(enrollment rejected (403): {"error":""})"},
      {500, "  upstream exploded\n", "enrollment rejected (500): upstream exploded"},
      {201, connectJSON(), "enrollment rejected (201): ..."},
      {0, "dial tcp: connection refused",
       "connect to hub.example.com: dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    nextAnswer(c.status, c.body);
    auto r = enroll(env_, {}, "https", kHost, "code", "PK", kVersion);
    ASSERT_FALSE(r);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(r.error().message.starts_with(c.want.substr(0, c.want.size() - 3)))
          << r.error().message;
      EXPECT_GT(r.error().message.size(), c.want.size() - 3) << "the cause is missing";
    } else {
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

TEST_F(EnrollTest, PairStartAndPollOnceAnswers) {
  struct Case {
    bool start;  // pairStart, else pairPollOnce
    int status;  // 0: no answer
    std::string body;
    std::string want;  // "" for success; a trailing "..." checks the beginning
  };
  const Case cases[] = {
      {true, 200, pairStartJSON(), ""},
      {true, 200, R"({"pairId":"p","linkUrl":"l"})", "配对返回缺少 pairId/linkUrl/pollToken"},
      {true, 200, R"({"pairId":"","linkUrl":"l","pollToken":"t"})",
       "配对返回缺少 pairId/linkUrl/pollToken"},
      {true, 200, "not json", "配对返回无法解析: ..."},
      {true, 200, R"({"pairId":"p","linkUrl":"l","pollToken":"t","expiresInSec":"900"})",
       "配对返回无法解析: ..."},
      {true, 429, "slow down\n", "发起配对被拒(429): slow down"},
      {true, 0, "timed out after 20 s", "发起配对失败(hub.example.com): timed out after 20 s"},
      {false, 200, R"({"status":"pending"})", ""},
      {false, 200, R"({"status":3})", "轮询返回无法解析: ..."},
      {false, 200, "{", "轮询返回无法解析: ..."},
      {false, 401, " bad token ", "轮询配对被拒(401): bad token"},
      {false, 0, "connection reset", "轮询配对失败: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    nextAnswer(c.status, c.body);
    Result<void> r;
    if (c.start) {
      auto s = pairStart(env_, {}, "https", kHost, "PK", kVersion);
      if (s) {
        EXPECT_EQ(s->PairID, "p 1&x");
        EXPECT_EQ(s->PollToken, kPollToken);
        EXPECT_EQ(s->ExpiresInSec, 900);
      } else {
        r = std::unexpected(s.error());
      }
    } else {
      auto p = pairPollOnce(env_, {}, "https://hub.example.com/api/pair/poll?id=p", kPollToken);
      if (p) {
        EXPECT_EQ(p->Status, "pending");
      } else {
        r = std::unexpected(p.error());
      }
    }
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else if (c.want.ends_with("...")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.want.substr(0, c.want.size() - 3)))
          << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
  }

  auto reqs = hub_.requests();
  const https::HttpsRequest& start = reqs.front();
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.url, "https://hub.example.com/api/pair/start");
  EXPECT_EQ(start.deadline, std::chrono::seconds(20));
  EXPECT_EQ(start.body,
            fmt::format(R"({{"arch":"{}","hostname":"box","machine_id":"{}","os":"linux",)"
                        R"("pubkey":"PK","version":"0.5.9"}})",
                        buildArch(), machineID(home_)));
  const https::HttpsRequest& poll = reqs.back();
  EXPECT_EQ(poll.method, "GET");
  EXPECT_EQ(poll.deadline, std::chrono::seconds(15));
  EXPECT_EQ(poll.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Authorization", std::string("Bearer ") + kPollToken}}));
  EXPECT_EQ(poll.url.find(kPollToken), std::string::npos);
}

TEST_F(EnrollTest, PollOutcomes) {
  struct Case {
    std::vector<std::string> answers;  // the poll answers in order
    std::string want;                  // "" for approval
  };
  const std::string pending = R"({"status":"pending"})";
  const Case cases[] = {
      {{pending, pending, approvedJSON()}, ""},
      {{pending, R"({"status":"denied"})"}, "配对被拒绝(网页端点了「拒绝」)"},
      {{R"({"status":"expired"})"}, "配对已过期(超时未批准),请重新运行命令"},
      {{pending, R"({"status":"Approved"})"}, "配对返回了未知状态: \"Approved\""},
      {{R"({"status":""})"}, "配对返回了未知状态: \"\""},
      {{R"({"status":"approved","mesh_url":"wss://h/m"})"}, "配对已批准但返回缺少 mesh url/token"},
      {{R"({"status":"approved","mesh_token":"t"})"}, "配对已批准但返回缺少 mesh url/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeHttpsClient hub;
    for (const auto& a : c.answers) hub.reply(200, a);
    std::ostringstream out;
    sys::testing::FakeClock clock;
    EnrollEnv env{hub, clock, browserRunner(), home_, "box", out};
    env.lang = Lang::zh;
    auto r = pairPoll(env, {}, "http", "localhost:8080", "p 1&x/y", kPollToken);
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), c.answers.size());
    EXPECT_EQ(reqs[0].url, "http://localhost:8080/api/pair/poll?id=p+1%26x%2Fy");
    // One poll at once, then one per 3 s tick.
    EXPECT_EQ(clock.monotonicMillis(), 3000 * int64_t(c.answers.size() - 1));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->DeviceID, "d1");
      EXPECT_EQ(r->MeshToken, kMeshToken);
      EXPECT_EQ(out.str(), "✓ 已批准,正在接入…\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST_F(EnrollTest, PollGivesUpAfterTenMinutesOfPending) {
  // Pending for ever; a poll that never gives up ends on the fake's error instead of hanging.
  hub_.otherwise(
      [this](const https::HttpsRequest&, std::stop_token) -> Result<https::HttpsResponse> {
        if (hub_.requests().size() > 1000) return std::unexpected(Error{"too many polls"});
        return https::HttpsResponse{200, R"({"status":"pending"})"};
      });
  clock_.set(int64_t{5000} * 1000000);  // not at zero: the deadline is relative to the start
  auto r = pairPoll(env_, {}, "https", kHost, "p", kPollToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "配对超时(本地等待已超过 10 分钟未获批准)");
  int64_t waited = clock_.monotonicMillis() - 5000;
  EXPECT_GT(waited, 600000);
  EXPECT_LE(waited, 603000);
  EXPECT_EQ(hub_.requests().size(), size_t(waited / 3000 + 1));
}

TEST_F(EnrollTest, PollTicksStayOnTheirGridAfterASlowAnswer) {
  // The second answer takes 7 s: the tick it overran is dropped, the next poll
  // follows at once (the 6 s tick is due), then the grid goes on at 9 s.
  std::vector<int64_t> at;
  auto pending = [&](int64_t takesMs) {
    return [&, takesMs](const https::HttpsRequest&, std::stop_token) {
      at.push_back(clock_.monotonicMillis());
      clock_.advanceMillis(takesMs);
      return Result<https::HttpsResponse>(https::HttpsResponse{200, R"({"status":"pending"})"});
    };
  };
  hub_.replyWith(pending(0));
  hub_.replyWith(pending(7000));
  hub_.replyWith(pending(0));
  hub_.replyWith(pending(0));
  hub_.reply(200, R"({"status":"denied"})");
  auto r = pairPoll(env_, {}, "https", kHost, "p", kPollToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(at, (std::vector<int64_t>{0, 3000, 10000, 12000}));
}

TEST_F(EnrollTest, StopDuringThePollEndsItWithTheContextError) {
  // On a fake clock: the stop comes while the hub answers the second poll, so
  // slowly that the next tick is already due.
  std::stop_source src;
  hub_.reply(200, R"({"status":"pending"})");
  hub_.replyWith([&](const https::HttpsRequest&, std::stop_token) {
    src.request_stop();
    clock_.advanceMillis(4000);
    return Result<https::HttpsResponse>(https::HttpsResponse{200, R"({"status":"pending"})"});
  });
  auto r = pairPoll(env_, src.get_token(), "https", kHost, "p", kPollToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kContextCanceled);
  EXPECT_EQ(hub_.requests().size(), 2u);

  // On the real clock: the stop comes during the wait for the next tick, which
  // it cuts short (a second poll would be answered with an error).
  FakeHttpsClient hub;
  hub.reply(200, R"({"status":"pending"})");
  std::ostringstream out;
  EnrollEnv env{hub, sys::systemClock(), browserRunner(), home_, "box", out};
  std::stop_source real;
  sys::testing::WatchedThread poller;
  poller.enter();
  std::jthread stopper([&] {
    EXPECT_TRUE(sys::testing::eventually([&] { return !hub.requests().empty(); }));
    EXPECT_TRUE(poller.blocked());  // in the wait for the next tick
    real.request_stop();
  });
  auto r2 = pairPoll(env, real.get_token(), "https", kHost, "p", kPollToken);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, kContextCanceled);
  EXPECT_EQ(hub.requests().size(), 1u);

  // The stop comes while a poll is on its way: the client gives up on it.
  std::stop_source midPoll;
  hub_.replyWith([&](const https::HttpsRequest&, std::stop_token) {
    midPoll.request_stop();
    return Result<https::HttpsResponse>(std::unexpected(Error{"read answer from hub: stopped"}));
  });
  auto r3 = pairPoll(env_, midPoll.get_token(), "https", kHost, "p", kPollToken);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message, kContextCanceled);
}

TEST_F(EnrollTest, PairingPrintsOpensPollsAndSaves) {
  hub_.reply(200, pairStartJSON());
  hub_.reply(200, R"({"status":"pending"})");
  hub_.reply(200, approvedJSON());
  std::string logs;
  Result<State> r;
  {
    LogCapture cap([&](std::string_view l) { logs.append(l); });
    r = ensurePaired(env_, {}, "https", kHost, kVersion);
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out_.str(),
            "\n  在浏览器里打开以下链接,登录后批准绑定本设备:\n\n"
            "      https://hub.example.com/pair/p1\n\n"
            "  等待网页端批准…(链接 15 分钟内有效,Ctrl-C 取消)\n"
            "✓ 已批准,正在接入…\n");
  EXPECT_TRUE(logs.ends_with(
      "vorby: enrolled as \"box one\" (device d1) overlay 100.64.0.5/16 on hub.example.com\n"))
      << logs;
  EXPECT_TRUE(browserOpened("https://hub.example.com/pair/p1"));

  auto reqs = hub_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].url, "https://hub.example.com/api/pair/poll?id=p+1%26x");
  auto saved = loadState(home_, kHost);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Host, kHost);
  EXPECT_EQ(saved->Scheme, "https");
  EXPECT_EQ(saved->DeviceID, "d1");
  EXPECT_EQ(saved->MeshToken, kMeshToken);
  EXPECT_EQ(saved->CloudOverlayIP, "100.64.0.1");
  EXPECT_EQ(saved->ProxyPort, 3128);
  EXPECT_EQ(*publicKeyOf(saved->PrivateKey), saved->PublicKey);
  EXPECT_NE(reqs[0].body.find("\"pubkey\":\"" + saved->PublicKey + "\""), std::string::npos);
  EXPECT_EQ(r->MeshToken, kMeshToken);

  struct stat st {};
  ASSERT_EQ(::stat(statePath(home_, kHost)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/.vorby").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EnrollTest, LinkMinutes) {
  const std::pair<std::string, int> cases[] = {
      {R"(,"expiresInSec":0)", 10},  {"", 10},
      {R"(,"expiresInSec":59)", 10}, {R"(,"expiresInSec":-600)", 10},
      {R"(,"expiresInSec":119)", 1}, {R"(,"expiresInSec":900)", 15},
  };
  for (const auto& [expires, minutes] : cases) {
    SCOPED_TRACE(expires);
    out_.str("");
    hub_.reply(200, pairStartJSON(expires));
    hub_.reply(200, R"({"status":"expired"})");
    auto r = ensurePaired(env_, {}, "https", kHost, kVersion);
    ASSERT_FALSE(r);
    EXPECT_NE(out_.str().find(
                  fmt::format("  等待网页端批准…(链接 {} 分钟内有效,Ctrl-C 取消)\n", minutes)),
              std::string::npos)
        << out_.str();
  }
}

TEST_F(EnrollTest, CompleteSavedIdentityIsReusedWithoutTheHub) {
  State saved = saveComplete();
  saved.Scheme = "";
  ASSERT_TRUE(saveState(home_, saved));
  std::string before = stateFileText();
  std::string logs;
  Result<State> r;
  {
    LogCapture cap([&](std::string_view l) { logs.append(l); });
    r = ensurePaired(env_, {}, "https", kHost, kVersion);
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(logs.ends_with("vorby: 复用已保存身份(device d0)对接 hub.example.com,跳过配对\n"))
      << logs;
  EXPECT_EQ(r->PrivateKey, saved.PrivateKey);
  EXPECT_EQ(r->Scheme, "https");
  EXPECT_EQ(stateFileText(), before);  // the scheme is taken in memory only

  // Missing any one of the four, the saved state is not an identity: pairing
  // runs, and with a saved private key keeps that key pair.
  for (auto clear : {&State::DeviceID, &State::MeshURL, &State::MeshToken}) {
    State partial = saved;
    partial.*clear = "";
    ASSERT_TRUE(saveState(home_, partial));
    hub_.reply(200, pairStartJSON());
    hub_.reply(200, approvedJSON());
    auto p = ensurePaired(env_, {}, "https", kHost, kVersion);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->PrivateKey, saved.PrivateKey);
    EXPECT_EQ(p->DeviceID, "d1");
  }
  EXPECT_EQ(hub_.requests().size(), 6u);
}

TEST_F(EnrollTest, CodeEnrolsAgainKeepingTheKeyPair) {
  State saved = saveComplete();
  hub_.reply(200, connectJSON("d2", R"(box \"two\")"));
  std::string logs;
  Result<void> r;
  {
    LogCapture cap([&](std::string_view l) { logs.append(l); });
    r = Connect(env_, {}, "hub.example.com/c0de", kVersion);
  }
  ASSERT_TRUE(r) << r.error().message;
  auto reqs = hub_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, "https://hub.example.com/connect");
  EXPECT_NE(reqs[0].body.find("\"public_key\":\"" + saved.PublicKey + "\""), std::string::npos);
  EXPECT_NE(reqs[0].body.find("\"code\":\"c0de\""), std::string::npos);
  EXPECT_EQ(out_.str(),
            "✓ connected to hub.example.com — device \"box \\\"two\\\"\", overlay IP "
            "100.64.0.5/16\n  holding mesh tunnel (Ctrl-C to stop)\n");
  EXPECT_TRUE(
      logs.ends_with("vorby: enrolled as \"box \\\"two\\\"\" (device d2) overlay 100.64.0.5/16 on "
                     "hub.example.com\n"))
      << logs;
  auto now = loadState(home_, kHost);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->DeviceID, "d2");
  EXPECT_EQ(now->PrivateKey, saved.PrivateKey);
  EXPECT_EQ(now->PublicKey, saved.PublicKey);
  ASSERT_EQ(tunnels_.size(), 1u);
  EXPECT_EQ(tunnels_[0].DeviceID, "d2");
  EXPECT_EQ(tunnels_[0].MeshToken, kMeshToken);
}

// Each of the hub's fields reaches the state file under its own key.
TEST_F(EnrollTest, EveryAssignedFieldIsSaved) {
  hub_.reply(200, connectJSON());
  ASSERT_TRUE(Connect(env_, {}, "hub.example.com/c0de", kVersion));
  auto now = loadState(home_, kHost);
  ASSERT_TRUE(now) << now.error().message;
  const std::pair<std::string, std::string> want[] = {
      {now->DeviceID, "d1"},
      {now->Name, "box one"},
      {now->Owner, "ann"},
      {now->OverlayIP, "100.64.0.5/16"},
      {now->OverlayCIDR, "100.64.0.0/16"},
      {now->CloudPublicKey, "CPK"},
      {now->CloudOverlayIP, "100.64.0.1"},
      {now->MeshURL, "wss://hub.example.com/mesh"},
      {now->MeshToken, std::string(kMeshToken)},
      {std::to_string(now->KeepaliveSec), "20"},
      {std::to_string(now->ProxyPort), "3128"},
      {now->ProxyScheme, "https"},
      {now->ProxyCA, "PEM"},
  };
  for (const auto& [got, expected] : want) EXPECT_EQ(got, expected);
}

TEST_F(EnrollTest, CodeWithoutSavedStateMakesAKeyPairAndLoopbackUsesHTTP) {
  hub_.reply(200, connectJSON("d1", "box one", "ws://localhost:8080/mesh"));
  auto r = connectWithCode(env_, {}, "localhost:8080/abc", kVersion);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(hub_.requests()[0].url, "http://localhost:8080/connect");
  auto saved = loadState(home_, "localhost:8080");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Scheme, "http");
  EXPECT_EQ(saved->Host, "localhost:8080");
  EXPECT_EQ(*publicKeyOf(saved->PrivateKey), saved->PublicKey);
  EXPECT_EQ(tunnels_.size(), 1u);

  auto bad = Connect(env_, {}, "/abc", kVersion);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("expected \"<host>/<code>\""));
  EXPECT_EQ(hub_.requests().size(), 1u);
}

TEST_F(EnrollTest, ConnectAndPairWithoutCode) {
  saveComplete();
  ASSERT_TRUE(Connect(env_, {}, "hub.example.com/", kVersion));
  EXPECT_EQ(out_.str(),
            "✓ 已接入 — device \"old\", overlay IP \n  holding mesh tunnel (Ctrl-C to stop)\n");
  ASSERT_EQ(tunnels_.size(), 1u);
  EXPECT_EQ(tunnels_[0].Scheme, "https");

  out_.str("");
  ASSERT_TRUE(Pair(env_, {}, "hub.example.com", kVersion));
  EXPECT_EQ(out_.str(), "✓ 已绑定 — device \"old\", overlay IP \n");
  EXPECT_EQ(tunnels_.size(), 1u);  // pairing holds no tunnel
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(EnrollTest, WithoutATunnelConnectHoldsUntilStopped) {
  saveComplete();
  std::atomic<bool> holding = false;
  env_.runTunnel = [&](std::stop_token stop, const State& s) {
    holding = true;
    return holdUntilStopped(stop, s);
  };
  std::stop_source src;
  std::jthread stopper([&] {
    EXPECT_TRUE(sys::testing::eventually([&] { return holding.load(); }));
    src.request_stop();
  });
  EXPECT_TRUE(Connect(env_, src.get_token(), kHost, kVersion));
  EXPECT_TRUE(src.stop_requested());
}

TEST_F(EnrollTest, FailuresLeaveTheSavedStateAlone) {
  State saved = saveComplete();
  const std::string before = stateFileText();
  hub_.reply(403, R"({"error":"bad code"})");
  EXPECT_FALSE(Connect(env_, {}, "hub.example.com/nope", kVersion));
  EXPECT_EQ(stateFileText(), before);

  // A saved key pair without an identity: pairing runs and is denied.
  State keysOnly;
  keysOnly.Host = kHost;
  keysOnly.PrivateKey = saved.PrivateKey;
  keysOnly.PublicKey = saved.PublicKey;
  ASSERT_TRUE(saveState(home_, keysOnly));
  const std::string keysText = stateFileText();
  hub_.reply(200, pairStartJSON());
  hub_.reply(200, R"({"status":"denied"})");
  EXPECT_FALSE(Connect(env_, {}, kHost, kVersion));
  hub_.reply(200, pairStartJSON());
  hub_.reply(200, R"({"status":"approved"})");
  EXPECT_FALSE(Pair(env_, {}, kHost, kVersion));
  EXPECT_EQ(stateFileText(), keysText);
  EXPECT_TRUE(tunnels_.empty());
}

TEST_F(EnrollTest, TheMeshTokenGoesOnlyToTheHubAndOnlyEncrypted) {
  const std::string refused = "refusing the hub's tunnel url (mesh_url): ";
  State saved = saveComplete();
  const std::string before = stateFileText();
  // Answers at enrolment and at approval whose tunnel URL leads elsewhere or in clear text.
  const struct {
    std::string meshURL, error;
  } answers[] = {
      {"wss://evil.example/mesh", refused + "it leads to \"evil.example\", not to the hub "
                                            "\"hub.example.com\""},
      {"ws://hub.example.com/mesh",
       refused +
           "ws:// would carry the mesh token unencrypted; only a hub on this machine may use it "
           "(want wss://)"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.meshURL);
    hub_.reply(200, connectJSON("d9", "x", a.meshURL));
    auto r = Connect(env_, {}, "hub.example.com/c", kVersion);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, a.error);
    State keys;
    keys.Host = kHost;
    keys.PrivateKey = saved.PrivateKey;
    keys.PublicKey = saved.PublicKey;
    ASSERT_TRUE(saveState(home_, keys));
    const std::string keysOnly = stateFileText();
    hub_.reply(200, pairStartJSON());
    hub_.reply(200, R"({"status":"approved",)" + connectJSON("d9", "x", a.meshURL).substr(1));
    r = Pair(env_, {}, kHost, kVersion);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, a.error);
    EXPECT_EQ(stateFileText(), keysOnly);
    ASSERT_TRUE(saveState(home_, saved));
  }
  EXPECT_EQ(stateFileText(), before);

  // A saved identity with such a URL is refused before anything is sent.
  const size_t calls = hub_.requests().size();
  saved.MeshURL = "ws://evil.example/mesh";
  ASSERT_TRUE(saveState(home_, saved));
  auto r = Connect(env_, {}, kHost, kVersion);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "saved identity for hub.example.com (" + *statePath(home_, kHost) +
                                   "): " + refused +
                                   "it leads to \"evil.example\", not to the hub "
                                   "\"hub.example.com\"; enrol again with a connection code "
                                   "(vorby connect hub.example.com/<code>)");

  // Plain http to a hub elsewhere: refused before any call, with a code or without.
  const std::string plain =
      "refusing plain http to hub.example.com: the device's credentials would cross the network "
      "unencrypted; plain http is only for a hub on this machine (use https://hub.example.com)";
  for (const char* target : {"http://hub.example.com/c", "http://hub.example.com"}) {
    r = Connect(env_, {}, target, kVersion);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message, plain);
  }
  r = Pair(env_, {}, "http://hub.example.com", kVersion);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, plain);
  EXPECT_EQ(hub_.requests().size(), calls);
  EXPECT_TRUE(tunnels_.empty());
}

TEST_F(EnrollTest, SaveFailureFailsTheCommandAndNamesTheDeviceAtTheHub) {
  // Files may not grow past 100 bytes (a full disk, as the save sees it).
  hub_.reply(200, connectJSON());
  Result<void> r;
  {
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    r = Connect(env_, {}, "hub.example.com/code", kVersion);
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, oldHandler);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("save state: ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(
      " (the hub hub.example.com enrolled this device as \"d1\", which is not saved here: "
      "remove that device at the hub)"))
      << r.error().message;
  EXPECT_TRUE(tunnels_.empty());
}

// A state file that is there but cannot be read is this device's identity:
// neither a code nor pairing replaces it with a new key pair.
TEST_F(EnrollTest, AnUnreadableStateFileIsNeverReplaced) {
  const std::string path = home_ + "/.vorby/conn-hub.example.com.json";
  struct Case {
    const char* name;
    std::string text;
    std::string prefix, why;
  };
  const Case cases[] = {
      {"over the loader's limit", std::string((1 << 20) + 1, ' '), "state file " + path + ": ",
       "larger than"},
      {"not JSON", "{\"private_key\": ", "invalid state file: " + path + ": ", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(home_ + "/.vorby");
    ASSERT_TRUE(sys::writeFileAtomic(path, c.text, 0600));
    for (const char* target : {"hub.example.com/code", "hub.example.com"}) {
      auto r = Connect(env_, {}, target, kVersion);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
      EXPECT_NE(r.error().message.find(c.why), std::string::npos) << r.error().message;
      EXPECT_TRUE(r.error().message.ends_with(
          " (this device's identity; repair or restore it, or move it away to enrol anew)"))
          << r.error().message;
    }
    EXPECT_EQ(*sys::readRegularFile(path), c.text);
  }
  EXPECT_TRUE(hub_.requests().empty());
}

// Values a hub hands out are checked before anything is saved.
TEST_F(EnrollTest, OutOfRangeValuesAreRefused) {
  auto answer = [](const std::string& key, const nlohmann::json& value) {
    auto j = nlohmann::json::parse(connectJSON());
    j[key] = value;
    return j.dump();
  };
  struct Case {
    std::string key;
    nlohmann::json value;
    std::string error;
  };
  const Case cases[] = {
      {"proxy_port", 70000, "proxy_port 70000 is outside 0..65535"},
      {"proxy_port", 4294967297, "proxy_port 4294967297 is outside 0..65535"},
      {"proxy_port", -1, "proxy_port -1 is outside 0..65535"},
      {"overlay_ip", "10.0.0.5",
       "overlay_ip \"10.0.0.5\" is outside the overlay range 100.64.0.0/10"},
      {"overlay_ip", "100.128.0.1/16",
       "overlay_ip \"100.128.0.1/16\" is outside the overlay range 100.64.0.0/10"},
      {"overlay_ip", "fd00::2",
       "overlay_ip \"fd00::2\" is outside the overlay range 100.64.0.0/10"},
      {"overlay_ip", "box", "overlay_ip \"box\" is outside the overlay range 100.64.0.0/10"},
      {"cloud_overlay_ip", "192.168.1.1",
       "cloud_overlay_ip \"192.168.1.1\" is outside the overlay range 100.64.0.0/10"},
      {"name", std::string(257, 'n'), "name is 257 bytes, more than 256"},
      {"device_id", std::string(1 << 20, 'd'), "device_id is 1048576 bytes, more than 256"},
      {"proxy_ca", std::string(65537, 'c'), "proxy_ca is 65537 bytes, more than 65536"},
      {"mesh_token", std::string(4097, 't'), "mesh_token is 4097 bytes, more than 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump().substr(0, 40));
    hub_.reply(200, answer(c.key, c.value));
    auto r = Connect(env_, {}, "hub.example.com/code", kVersion);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bad enrollment response: " + c.error);
    // The same answer through pairing.
    auto approved = nlohmann::json::parse(answer(c.key, c.value));
    approved["status"] = "approved";
    hub_.reply(200, pairStartJSON());
    hub_.reply(200, approved.dump());
    r = Pair(env_, {}, "hub.example.com", kVersion);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "配对已批准但返回有误: " + c.error);
    EXPECT_FALSE(fs::exists(home_ + "/.vorby/conn-hub.example.com.json"));
  }
  EXPECT_TRUE(tunnels_.empty());
  // The edges are taken; a keepalive is brought into 1 s .. 1 day.
  for (auto [port, keepalive, saved] :
       {std::tuple{0, int64_t(9223372036854775807), 86400}, {65535, -5, 0}, {1, 1, 1}}) {
    auto j = nlohmann::json::parse(connectJSON());
    j["proxy_port"] = port;
    j["keepalive_sec"] = keepalive;
    j["overlay_ip"] = "100.127.255.254";
    hub_.reply(200, j.dump());
    ASSERT_TRUE(Connect(env_, {}, "hub.example.com/code", kVersion));
    auto st = loadState(home_, "hub.example.com");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->ProxyPort, port);
    EXPECT_EQ(st->KeepaliveSec, saved);
  }
}

TEST_F(EnrollTest, NoSecretInAnyMessageLogOrArgument) {
  State saved = saveComplete();
  std::string logs;
  std::vector<std::string> errors;
  {
    LogCapture cap([&](std::string_view l) { logs.append(l); });
    auto note = [&](const Result<void>& r) {
      if (!r) errors.push_back(r.error().message);
    };
    // Successes: a code, pairing with a key-only state, reuse.
    hub_.reply(200, connectJSON());
    note(Connect(env_, {}, "hub.example.com/c", kVersion));
    State keysOnly;
    keysOnly.Host = kHost;
    keysOnly.PrivateKey = saved.PrivateKey;
    keysOnly.PublicKey = saved.PublicKey;
    ASSERT_TRUE(saveState(home_, keysOnly));
    hub_.reply(200, pairStartJSON());
    hub_.reply(200, approvedJSON());
    note(Pair(env_, {}, kHost, kVersion));
    note(Pair(env_, {}, kHost, kVersion));
    // Failures on the way, each with the credentials already in hand.
    for (std::string answer :
         {R"({"status":"approved","mesh_url":"wss://h/m"})", R"({"status":"bogus"})",
          R"({"status":"pending","mesh_token":7})", "{\"status\":\"pending\"", ""}) {
      ASSERT_TRUE(saveState(home_, keysOnly));
      hub_.reply(200, pairStartJSON());
      hub_.reply(200, answer);
      note(Pair(env_, {}, kHost, kVersion));
    }
    hub_.reply(200, std::string(R"({"mesh_token":")") + kMeshToken + R"(","mesh_url":1})");
    note(Connect(env_, {}, "hub.example.com/c", kVersion));
    // Cut off inside the token, as by a dropped connection.
    hub_.reply(200, std::string(R"({"mesh_token":")") + kMeshToken);
    note(Connect(env_, {}, "hub.example.com/c", kVersion));
    hub_.reply(200, pairStartJSON(R"(,"expiresInSec":"soon")"));
    note(Pair(env_, {}, "hub.example.com/", kVersion));
  }
  EXPECT_EQ(errors.size(), 8u);
  EXPECT_TRUE(browserOpened("https://hub.example.com/pair/p1"));
  std::string seen = logs + out_.str();
  for (const auto& e : errors) seen += e + "\n";
  for (const auto& c : browserRunner().calls())
    for (const auto& a : c.argv) seen += a + "\n";
  for (std::string secret : {std::string(kMeshToken), std::string(kPollToken), saved.PrivateKey,
                             std::string("mt-SECRET-old")}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;
  }
}

// The same pairing in English: the link, the wait and the approval, then the
// bound line; and the refusals.
TEST_F(EnrollTest, EnglishTexts) {
  env_.lang = Lang::en;
  hub_.reply(200, pairStartJSON());
  hub_.reply(200, approvedJSON());
  ASSERT_TRUE(Pair(env_, {}, kHost, kVersion));
  EXPECT_EQ(out_.str(),
            "\n  Open this link in a browser, sign in and approve this device:\n\n"
            "      https://hub.example.com/pair/p1\n\n"
            "  Waiting for approval on the web page… (the link is valid for 15 minutes; Ctrl-C "
            "cancels)\n"
            "✓ approved, connecting…\n"
            "✓ paired — device \"box one\", overlay IP 100.64.0.5/16\n");
  out_.str("");
  std::string logs;
  {
    LogCapture cap([&](std::string_view l) { logs.append(l); });
    ASSERT_TRUE(Connect(env_, {}, kHost, kVersion));
  }
  EXPECT_NE(logs.find("vorby: reusing the saved identity (device d1) for hub.example.com, no "
                      "pairing\n"),
            std::string::npos)
      << logs;
  EXPECT_EQ(out_.str(),
            "✓ connected — device \"box one\", overlay IP 100.64.0.5/16\n"
            "  holding mesh tunnel (Ctrl-C to stop)\n");

  struct Case {
    bool start;
    int status;
    std::string body, want;
  } cases[] = {
      {true, 200, R"({"pairId":"p"})", "pairing answer lacks pairId/linkUrl/pollToken"},
      {true, 429, "slow down\n", "pairing refused (429): slow down"},
      {true, 0, "timed out", "start pairing at hub.example.com: timed out"},
      {false, 401, "no", "pairing poll refused (401): no"},
      {false, 0, "reset", "poll the pairing: reset"},
      {false, 200, R"({"status":"denied"})", "pairing denied (“Deny” was chosen on the web page)"},
      {false, 200, R"({"status":"expired"})",
       "pairing expired before it was approved; run the command again"},
      {false, 200, R"({"status":"odd"})", "pairing answered an unknown status: \"odd\""},
      {false, 200, R"({"status":"approved"})",
       "pairing approved but the answer lacks mesh url/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    nextAnswer(c.status, c.body);
    std::string got;
    if (c.start) {
      auto r = pairStart(env_, {}, "https", kHost, "PK", kVersion);
      ASSERT_FALSE(r);
      got = r.error().message;
    } else {
      auto r = pairPoll(env_, {}, "https", kHost, "p", kPollToken);
      ASSERT_FALSE(r);
      got = r.error().message;
    }
    EXPECT_EQ(got, c.want);
  }
}

// A hub's texts reach the terminal and the log escaped and cut: no control
// sequence (clipboard, clear screen, title, hyperlink, C1 CSI) and no forged
// log line gets through, and a huge name is not printed whole.
// (Values a hub may not send at all, such as a name over 256 bytes or an overlay address that
// is none, are refused before anything is printed: see OutOfRangeValuesAreRefused.)
TEST_F(EnrollTest, HubTextsArePrintedSafely) {
  const std::string evilName = "box\x1b]52;c;ZXZpbA==\x07\x1b[2J" + std::string(230, 'n');
  const std::string evilId =
      "d1\n2027/01/01 00:00:00 vorby: forged line\xc2\x9b"
      "31m";
  json answer = json::parse(connectJSON());
  answer["name"] = evilName;
  answer["device_id"] = evilId;
  answer["overlay_ip"] = "100.64.0.5";
  hub_.reply(200, answer.dump());
  std::string logs;
  {
    LogCapture cap([&](std::string_view l) { logs.append(l); });
    ASSERT_TRUE(connectWithCode(env_, {}, std::string(kHost) + "/abc", kVersion));
  }
  const std::string out = out_.str();
  for (const std::string* text : std::initializer_list<const std::string*>{&out, &logs}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\x07'), std::string::npos);
    EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos);
    EXPECT_LT(text->size(), 2000u);
  }
  EXPECT_EQ(std::count(logs.begin(), logs.end(), '\n'), 1) << logs;
  EXPECT_NE(logs.find("(device d1\\n2027/01/01 00:00:00 vorby: forged line\\u009b31m) overlay "
                      "100.64.0.5 on hub.example.com\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(out.find("device \"box\\x1b]52;c;ZXZpbA==\\a\\x1b[2J" + std::string(177, 'n') + "\"…"),
            std::string::npos)
      << out;

  // Refusal bodies: the hub's error text, and a plain body.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {403, R"({"error":"bad\u001b[2Jcode\n"})", "enrollment rejected (403): bad\\x1b[2Jcode\\n"},
      {500, "oops\x1b]8;;file:///etc/passwd\x07" + std::string(5000, 'x'),
       "enrollment rejected (500): oops\\x1b]8;;file:///etc/passwd\\x07" + std::string(172, 'x') +
           "…"},
  };
  for (const auto& c : cases) {
    hub_.reply(c.status, c.body);
    auto r = enroll(env_, {}, "https", kHost, "abc", "PK", kVersion);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  hub_.reply(500, "\x1b[2Jdown" + std::string(5000, 'y'));
  auto r = pairStart(env_, {}, "https", kHost, "PK", kVersion);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "发起配对被拒(500): \\x1b[2Jdown" + std::string(192, 'y') + "…");
}

// Only a web page of the hub itself goes to the browser opener.
TEST(PairingLink, WhatIsOpened) {
  struct Case {
    std::string link, hub;
    std::string why;  // "" when it is opened
  } cases[] = {
      {"https://hub.example.com/pair/p1", "hub.example.com", ""},
      {"HTTPS://Hub.Example.com:8443/pair?x=1#y", "hub.example.com", ""},
      {"https://hub.example.com/pair", "hub.example.com:443", ""},
      {"http://127.0.0.1:8080/pair", "127.0.0.1:8080", ""},
      {"http://localhost/pair", "localhost:9000", ""},
      {"https://[::1]:8443/pair", "[::1]:8443", ""},
      {"https://[::2]:8443/pair", "[::1]:8443", "it leads to another host than the hub [::1]:8443"},
      {"http://hub.example.com/pair", "hub.example.com", "it is not an https link"},
      {"--help", "hub.example.com", "it is not an https link"},
      {"file:///etc/passwd", "hub.example.com", "it is not an https link"},
      {"javascript:alert(1)", "hub.example.com", "it is not an https link"},
      {"smb://evil.example/share/evil.desktop", "hub.example.com", "it is not an https link"},
      {"ftp://127.0.0.1/x", "127.0.0.1", "it is not an http or https link"},
      {"https://evil.example/pair", "hub.example.com",
       "it leads to another host than the hub hub.example.com"},
      {"https://hub.example.com.evil.example/pair", "hub.example.com",
       "it leads to another host than the hub hub.example.com"},
      {"https://hub.example.com@evil.example/pair", "hub.example.com",
       "it leads to another host than the hub hub.example.com"},
      {"https:///pair", "hub.example.com", "it leads to another host than the hub hub.example.com"},
      {"https://hub.example.com/pair\n--help", "hub.example.com",
       "it holds spaces or control characters"},
      {"https://hub.example.com/pair page", "hub.example.com",
       "it holds spaces or control characters"},
      {"https://hub.example.com/\x1b]0;x\x07", "hub.example.com",
       "it holds spaces or control characters"},
      {"https://hub.example.com/\xc2\x9b", "hub.example.com",
       "it holds spaces or control characters"},
      {"https://hub.example.com/\u202egnp.exe", "hub.example.com",
       "it holds spaces or control characters"},
      {"http://[::1]:8080/pair", "::1", ""},
      {"https:\\\\evil.example\\pair", "hub.example.com", "it holds spaces or control characters"},
      {"https://hub.example.com/" + std::string(3000, 'a'), "hub.example.com", "it is too long"},
  };
  for (const auto& c : cases) {
    auto why = pairingLinkRefusal(Lang::en, c.link, c.hub);
    EXPECT_EQ(why.value_or(""), c.why) << goQuote(c.link);
  }
  EXPECT_EQ(pairingLinkRefusal(Lang::zh, "file:///etc/passwd", "hub.example.com").value_or(""),
            "不是 https 链接");
  EXPECT_EQ(pairingLinkRefusal(Lang::zh, "https://evil.example/", "hub.example.com").value_or(""),
            "链接指向的不是配对的 hub hub.example.com");
}

// Through pairing itself: a link that is not the hub's page is printed, with
// why it was not opened, and never reaches xdg-open.
TEST_F(EnrollTest, ALinkThatIsNotTheHubsPageIsNotOpened) {
  env_.lang = Lang::en;
  const std::string link = "file:///etc/passwd";
  hub_.reply(200,
             fmt::format(R"({{"pairId":"p","linkUrl":"{}","pollToken":"{}"}})", link, kPollToken));
  hub_.reply(200, approvedJSON());
  ASSERT_TRUE(ensurePaired(env_, {}, "https", kHost, kVersion));
  EXPECT_NE(out_.str().find("      file:///etc/passwd\n\n"
                            "  The link was not opened in a browser: it is not an https link. "
                            "Open it yourself only if you trust it.\n\n"),
            std::string::npos)
      << out_.str();
  // The good link of the other tests is opened; this one never is. (The
  // opener runs on its own thread: a call would be there by the time the good
  // one of this test's second pairing is.)
  hub_.reply(200,
             R"({"pairId":"p","linkUrl":"https://hub.example.com/pair/late","pollToken":"t"})");
  hub_.reply(200, approvedJSON());
  fs::remove_all(home_ + "/.vorby");
  ASSERT_TRUE(ensurePaired(env_, {}, "https", kHost, kVersion));
  EXPECT_TRUE(browserOpened("https://hub.example.com/pair/late"));
  for (const auto& c : browserRunner().calls()) EXPECT_NE(c.argv.back(), link);

  // The same in Chinese.
  env_.lang = Lang::zh;
  out_.str("");
  fs::remove_all(home_ + "/.vorby");
  hub_.reply(200,
             fmt::format(R"({{"pairId":"p","linkUrl":"{}","pollToken":"{}"}})", link, kPollToken));
  hub_.reply(200, approvedJSON());
  ASSERT_TRUE(ensurePaired(env_, {}, "https", kHost, kVersion));
  EXPECT_NE(
      out_.str().find("      file:///etc/passwd\n\n"
                      "  未自动在浏览器中打开该链接:不是 https 链接。确认可信后再自行打开。\n\n"),
      std::string::npos)
      << out_.str();
}

}  // namespace
}  // namespace vorby::mesh
