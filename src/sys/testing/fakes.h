// Fakes for the OS seams: they record what was asked and answer what a test
// scripted, so logic can be tested without processes or a real clock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/process.h"

namespace vorby::sys::testing {

// A clock that moves only when told to, or by the pauses it is asked for.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t nowNanos = 0) : now_(nowNanos) {}
  int64_t nowUnixNanos() override { return now_; }
  int64_t monotonicMillis() override { return now_ / 1000000; }
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
    if (stop.stop_requested()) return false;
    now_ += d.count() * 1000000;
    return true;
  }
  void set(int64_t nanos) { now_ = nanos; }
  void advanceMillis(int64_t ms) { now_ += ms * 1000000; }

 private:
  // Atomic, as code under test may read the time from several threads.
  std::atomic<int64_t> now_;
};

// Answers each run with the first rule whose argv prefix matches; unmatched
// calls answer "executable file not found". Every request is recorded.
class FakeProcessRunner : public ProcessRunner {
 public:
  using Responder = std::function<Result<ProcessResult>(const ProcessRequest&)>;

  // Programs whose argv starts with `prefix` exit with `exitCode` and print `output`.
  void on(std::vector<std::string> prefix, std::string output, int exitCode = 0) {
    onCall(std::move(prefix), [output, exitCode](const ProcessRequest&) -> Result<ProcessResult> {
      ProcessResult r;
      r.exitCode = exitCode;
      r.output = output;
      return r;
    });
  }
  void onCall(std::vector<std::string> prefix, Responder r) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(prefix), std::move(r)});
  }

  Result<ProcessResult> run(const ProcessRequest& req) override {
    Responder match;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(req);
      for (const auto& rule : rules_) {
        if (rule.prefix.size() <= req.argv.size() &&
            std::equal(rule.prefix.begin(), rule.prefix.end(), req.argv.begin())) {
          match = rule.respond;
          break;
        }
      }
    }
    if (!match)
      return fail("exec: \"{}\": executable file not found in $PATH",
                  req.argv.empty() ? "" : req.argv[0]);
    return match(req);
  }

  std::vector<ProcessRequest> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  struct Rule {
    std::vector<std::string> prefix;
    Responder respond;
  };
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<ProcessRequest> calls_;
};

}  // namespace vorby::sys::testing
