// GET /term: a browser terminal. The request becomes a WebSocket; a tmux client
// attached to the session's tmux session (created when missing, resuming the
// known conversation) runs in a pseudo-terminal whose bytes travel over the
// socket both ways. Closing the terminal ends only that tmux client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes_upload.h"
#include "http/http_server.h"
#include "sys/process.h"

namespace vorby::control {

struct TermEnv {
  sys::ProcessRunner* runner = nullptr;  // null: the system runner
  ScanFn scan;                           // null: the scan
  // How long the client has to send its first (handshake) message.
  std::chrono::milliseconds firstMessageWait{30000};
};

Handler termHandler(TermEnv env = {});
void handleTerm(Exchange& ex);

// This process's environment without the entries named name.
std::vector<std::string> envWithout(std::string_view name);

}  // namespace vorby::control
