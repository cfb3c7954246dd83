// The background scanner of every process that hosts the control service:
// every 25 seconds it keeps Claude Code's SessionStart hook in place, refreshes
// the session scan (so requests find the scan cache warm) and reaps orphan
// tmux sessions.
#pragma once

#include <chrono>
#include <stop_token>

#include "api/services.h"
#include "sessions/reaper.h"

namespace vorby::api {

inline constexpr std::chrono::seconds kScanInterval{25};

// One scan cycle: hook installation, session scan, orphan reaping. Every
// failure is ignored; the next cycle tries again.
void scanOnce(std::stop_token stop, const Services& svc, sessions::Reaper& reaper);

// Runs scanOnce at once and then every `interval` until stop is requested;
// returns promptly after the request.
void RunScanner(std::stop_token stop, const Services& svc,
                std::chrono::milliseconds interval = kScanInterval);

}  // namespace vorby::api
