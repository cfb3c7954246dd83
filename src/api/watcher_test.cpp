#include "api/watcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "api/testing/test_services.h"
#include "http/testing/http_test_client.h"
#include "sys/fs.h"
#include "sys/testing/eventually.h"
#include "sys/testing/fakes.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

using sys::testing::FakeClock;
using sys::testing::FakeProcessRunner;

constexpr int64_t kStartSec = 1'800'000'000;
constexpr std::string_view kSid = "3f2a9c1e-1111-4222-8333-444455556666";

std::string screenFixture(std::string_view name) {
  return sys::readRegularFile(std::string(VORBY_FIXTURES_DIR) + "/claude-screens/" +
                              std::string(name))
      .value();
}

// One tmux server's worth of panes as the watcher reads them, and a transcript
// per session in a temporary folder.
class World {
 public:
  World() {
    std::string t = (std::filesystem::temp_directory_path() / "vorby-watcher-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    runner.onCall({"tmux", "list-panes"}, [this](const sys::ProcessRequest&) {
      std::lock_guard lock(mu_);
      sys::ProcessResult r;
      r.exitCode = broken ? 1 : 0;
      if (broken) r.output = "server exited unexpectedly";
      if (!broken)
        for (const auto& p : panes_)
          r.output +=
              fmt::format("{}\t{}\t/w\tclaude\t\t1\t0\t80\t24\t{}\ton\n", p.activity, p.name, p.id);
      return Result<sys::ProcessResult>(r);
    });
    runner.onCall({"tmux", "capture-pane"}, [this](const sys::ProcessRequest& req) {
      std::lock_guard lock(mu_);
      sys::ProcessResult r;
      r.exitCode = 1;
      r.output = captureStuck ? "" : "can't find session";
      if (captureStuck) return Result<sys::ProcessResult>(r);
      for (const auto& p : panes_)
        if (req.argv[3] == "=" + p.name + ":") {
          r.exitCode = 0;
          r.output = p.screen;
        }
      return Result<sys::ProcessResult>(r);
    });
  }
  ~World() { std::filesystem::remove_all(dir_); }

  // A live session: its pane, named as vorby names it, and its transcript.
  void addSession(std::string_view sid, std::string screen) {
    std::lock_guard lock(mu_);
    std::string name = "cc-" + std::string(sid.substr(0, 8));
    std::string id = "%" + std::to_string(panes_.size() + 1);
    panes_.push_back({name, id, 1000, std::move(screen)});
    paneMap_[id] = tmux::paneMapEntry{.Sid = std::string(sid), .Name = name, .Cwd = "/w"};
    std::ofstream(path(sid)) << "{}\n";
    states_[std::string(sid)] = "awaiting_input";
  }
  // A session Claude Code has started but not written a transcript for yet.
  void addPendingSession(std::string_view sid, std::string screen) {
    addSession(sid, std::move(screen));
    std::lock_guard lock(mu_);
    unscanned_.insert(std::string(sid));
  }
  void removePanes() {
    std::lock_guard lock(mu_);
    panes_.clear();
  }
  void show(std::string screen) {
    std::lock_guard lock(mu_);
    panes_.at(0).screen = std::move(screen);
  }
  // Output in the pane now, as tmux records it (whole seconds).
  void touchScreen() {
    std::lock_guard lock(mu_);
    for (auto& p : panes_) p.activity = clock.nowUnixNanos() / 1'000'000'000;
  }
  // A line appended to the transcript, whose last line now says `state`.
  void appendLine(std::string_view sid, std::string state) {
    std::ofstream(path(sid), std::ios::app) << "{\"more\":1}\n";
    std::lock_guard lock(mu_);
    states_[std::string(sid)] = std::move(state);
  }
  std::string path(std::string_view sid) const { return dir_ + "/" + std::string(sid) + ".jsonl"; }

  int64_t calls(std::string_view verb) {
    int64_t n = 0;
    for (const auto& c : runner.calls())
      if (c.argv.size() > 1 && c.argv[1] == verb) ++n;
    return n;
  }

  SessionWatcher::Sources sources() {
    return {
        .runner = &runner,
        .clock = &clock,
        .digests =
            [this] {
              std::lock_guard lock(mu_);
              std::vector<transcript::SessionDigest> out;
              for (const auto& [id, e] : paneMap_) {
                if (unscanned_.contains(e.Sid)) continue;
                transcript::SessionDigest d;
                d.SessionID = e.Sid;
                d.Cwd = "/w";
                d.Title = "Release notes";
                d.State = states_[e.Sid];
                d.LastTs = "2027-01-03T10:00:00Z";
                d.Path = path(e.Sid);
                out.push_back(d);
              }
              return Result<std::vector<transcript::SessionDigest>>(out);
            },
        .paneMap =
            [this] {
              std::lock_guard lock(mu_);
              return std::optional<tmux::PaneMap>(paneMap_);
            },
        .rescan = [this](const std::string& path, int64_t,
                         int64_t) -> std::optional<transcript::claudeSnapshot> {
          std::lock_guard lock(mu_);
          transcript::claudeSnapshot s;
          s.Title = "Release notes";
          s.State = states_[std::filesystem::path(path).stem().string()];
          return s;
        },
    };
  }

  FakeProcessRunner runner;
  std::atomic<bool> broken = false;        // tmux answers with an error
  std::atomic<bool> captureStuck = false;  // captures fail (a tmux that timed out, say)
  FakeClock clock{kStartSec * 1'000'000'000};

 private:
  struct Pane {
    std::string name, id;
    int64_t activity;
    std::string screen;
  };
  std::mutex mu_;
  std::string dir_;
  std::vector<Pane> panes_;
  tmux::PaneMap paneMap_;
  std::map<std::string, std::string> states_;
  std::set<std::string> unscanned_;
};

TEST(SessionWatcher, CapturesAPaneOnlyWhenItMayHaveChanged) {
  World w;
  w.addSession(kSid, screenFixture("07-idle-input.txt"));
  SessionWatcher watcher(w.sources(), {.slow = std::chrono::milliseconds(10000)});
  struct Step {
    const char* what;
    std::function<void()> act;
    bool captures;
  } steps[] = {
      {"first look", [] {}, true},
      {"a quiet second", [&] { w.clock.advanceMillis(1000); }, false},
      {"output on the screen", [&] { w.touchScreen(), w.clock.advanceMillis(1000); }, true},
      {"output seen before the last look", [&] { w.clock.advanceMillis(1000); }, false},
      {"a transcript line", [&] { w.appendLine(kSid, "working"), w.clock.advanceMillis(1000); },
       true},
      {"nine quiet seconds", [&] { w.clock.advanceMillis(9000); }, false},
      {"the slow pace", [&] { w.clock.advanceMillis(1000); }, true},
      {"output in the second of the look", [&] { w.touchScreen(), w.clock.advanceMillis(400); },
       true},
  };
  int64_t ticks = 0;
  for (const auto& s : steps) {
    int64_t before = watcher.captures();
    s.act();
    watcher.tick();
    ++ticks;
    EXPECT_EQ(watcher.captures() - before, s.captures ? 1 : 0) << s.what;
  }
  // One tmux client lists every pane per round; captures are the only other calls.
  EXPECT_EQ(w.calls("list-panes"), ticks);
  EXPECT_EQ(w.calls("capture-pane"), watcher.captures());
}

std::vector<ojson> parsed(const std::vector<std::string>& events) {
  std::vector<ojson> out;
  for (const auto& e : events) out.push_back(ojson::parse(e));
  return out;
}

TEST(SessionWatcher, TellsEachChangeOfTheStateWordOnce) {
  World w;
  w.addSession(kSid, screenFixture("07-idle-input.txt"));
  SessionWatcher watcher(w.sources(), {});
  std::vector<std::string> snapshot;
  auto q = watcher.subscribe(&snapshot);
  EXPECT_TRUE(snapshot.empty());
  auto round = [&](std::function<void()> act) {
    act();
    w.touchScreen();
    w.clock.advanceMillis(1000);
    watcher.tick();
    return parsed(q->take());
  };

  auto events = round([] {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(),
            R"({"session_id":"3f2a9c1e-1111-4222-8333-444455556666","title":"Release notes",)"
            R"("cwd":"/w","tmux":"cc-3f2a9c1e","state":"awaiting_input"})");

  events = round([&] { w.show(screenFixture("52-fake-busy-1.txt")); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "working");
  EXPECT_FALSE(events[0].contains("pane"));
  EXPECT_TRUE(round([] {}).empty()) << "the same word again is no change";

  events = round([&] { w.show(screenFixture("73-bash-permission.txt")); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "select");
  const ojson& pane = events[0]["pane"];
  // Exactly what GET /state answers for that screen.
  EXPECT_EQ(pane.dump(),
            screen::toJSON(screen::detectState(screenFixture("73-bash-permission.txt"))).dump());
  EXPECT_EQ(pane["kind"], "select");
  EXPECT_FALSE(pane["title"].get<std::string>().empty());
  EXPECT_GE(pane["options"].size(), 2u);
  // The command the dialog asks about is in its context.
  EXPECT_EQ(pane["context"].back()["lines"].dump(), R"(["touch notes.txt"])");

  events = round([&] {
    w.show(screenFixture("07-idle-input.txt"));
    w.appendLine(kSid, "error");
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "error");

  // A late subscriber starts from the state of every live session.
  std::vector<std::string> late;
  auto q2 = watcher.subscribe(&late);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(json::parse(late[0])["state"], "error");
  EXPECT_EQ(json::parse(late[0])["initial"], true);

  events = round([&] { w.removePanes(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "closed");
  EXPECT_TRUE(watcher.sessions().empty()) << "a session that is gone is forgotten";
  EXPECT_EQ(parsed(q2->take()).size(), 1u);
}

TEST(SessionWatcher, AFailingTmuxSaysNothingAboutTheSessions) {
  World w;
  w.addSession(kSid, screenFixture("07-idle-input.txt"));
  SessionWatcher watcher(w.sources(), {});
  watcher.tick();
  std::vector<std::string> snapshot;
  auto q = watcher.subscribe(&snapshot);
  ASSERT_EQ(snapshot.size(), 1u);
  w.broken = true;
  w.clock.advanceMillis(40000);
  watcher.tick();
  EXPECT_TRUE(q->take().empty()) << "no session is told gone while tmux cannot be asked";
  EXPECT_EQ(watcher.sessions().size(), 1u);
  w.broken = false;
  w.captureStuck = true;
  w.touchScreen();
  w.clock.advanceMillis(40000);
  watcher.tick();
  EXPECT_TRUE(q->take().empty()) << "a capture that fails is no news";
  w.captureStuck = false;
  w.show(screenFixture("73-bash-permission.txt"));
  w.clock.advanceMillis(1000);
  watcher.tick();
  auto events = parsed(q->take());
  ASSERT_EQ(events.size(), 1u) << "the pane is looked at again at once";
  EXPECT_EQ(events[0]["state"], "select");
}

TEST(SessionWatcher, ASessionWithoutTranscriptYetIsWatchedByItsScreen) {
  World w;
  w.addPendingSession(kSid, screenFixture("30-trust-dialog.txt"));
  SessionWatcher watcher(w.sources(), {});
  watcher.tick();
  auto known = watcher.sessions();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].sid, kSid);
  EXPECT_EQ(known[0].tmux, "cc-3f2a9c1e");
  EXPECT_EQ(known[0].state, "select");
}

TEST(SessionWatcher, TheNameTheUserGaveIsTheTitle) {
  World w;
  w.addSession(kSid, screenFixture("07-idle-input.txt"));
  auto src = w.sources();
  src.marks = [] {
    sessions::SessionMarks m;
    m[std::string(kSid)].title = "Ship it";
    return m;
  };
  SessionWatcher watcher(src, {});
  watcher.tick();
  w.appendLine(kSid, "working");  // a new transcript line keeps the user's name
  w.clock.advanceMillis(1000);
  watcher.tick();
  auto known = watcher.sessions();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].title, "Ship it");
}

TEST(SessionWatcher, SubscribersOnOtherThreadsSeeEveryChange) {
  World w;
  w.addSession(kSid, screenFixture("07-idle-input.txt"));
  w.touchScreen();  // output "now" for every round: each one captures
  auto src = w.sources();
  src.clock = &sys::systemClock();
  SessionWatcher watcher(src, {.tick = std::chrono::milliseconds(1)});
  std::jthread loop([&](std::stop_token st) { watcher.run(st); });
  std::vector<std::string> snapshot;
  auto q = watcher.subscribe(&snapshot);
  std::vector<std::string> states;
  auto sees = [&](std::string_view state) {
    return sys::testing::eventually([&] {
      for (const auto& e : q->take()) states.push_back(ojson::parse(e)["state"]);
      for (const auto& e : snapshot) states.push_back(ojson::parse(e)["state"]);
      snapshot.clear();
      return !states.empty() && states.back() == state;
    });
  };
  EXPECT_TRUE(sees("awaiting_input"));
  w.show(screenFixture("73-bash-permission.txt"));
  EXPECT_TRUE(sees("select"));
  w.show(screenFixture("52-fake-busy-1.txt"));
  EXPECT_TRUE(sees("working"));
}

TEST(EventsRoute, WithoutAWatcherSaysSo) {
  tmux::testing::Sandbox sb;
  testing::TestServices svc;
  http::testing::TestServer s(svc.handler());
  auto r = http::testing::request(s.port(), "GET", "/sse/events");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"session watcher not running\"}\n");
}

TEST(EventQueue, AReaderThatFallsBehindIsCutOffNotBuffered) {
  EventQueue q(2);
  q.push("a");
  q.push("b");
  EXPECT_FALSE(q.overflowed());
  EXPECT_EQ(q.take(), (std::vector<std::string>{"a", "b"}));
  q.push("c");
  q.push("d");
  q.push("e");
  EXPECT_TRUE(q.overflowed());
  EXPECT_TRUE(q.take().empty());
  q.push("f");
  EXPECT_TRUE(q.take().empty());
}

}  // namespace
}  // namespace vorby::api
