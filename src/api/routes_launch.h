// The launch endpoints: POST /start re-opens a known session in tmux under its
// usual name, POST /new starts a fresh Claude Code in a new tmux session and
// reports the conversation id its session-start hook records, GET /dirs lets
// a client browse for a directory to start in.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/error.h"
#include "http/http_server.h"
#include "sys/process.h"
#include "transcript/scan.h"

namespace vorby::control {

// What the launch handlers reach: tmux (through runner) and the session scan.
struct LaunchEnv {
  sys::ProcessRunner* runner = nullptr;                                   // null: the system runner
  std::function<Result<std::vector<transcript::claudeSnapshot>>()> scan;  // null: the scan
  // How long POST /new waits for Claude Code to announce its session.
  std::chrono::milliseconds hookWait{10000};
};

Handler startHandler(LaunchEnv env = {});
Handler newHandler(LaunchEnv env = {});

void handleStart(Exchange& ex);
void handleNew(Exchange& ex);
void handleDirs(Exchange& ex);

}  // namespace vorby::control
