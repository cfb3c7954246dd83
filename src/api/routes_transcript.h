// The endpoints that read a session's transcript: its summary, rendered items
// with live follow, and slash-command results (images are routes_image.h's,
// subagents and workflows routes_agents.h's). All are GET routes; JSON answers
// go through ctrlJSON, errors are {"error": text}.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

void handleInfo(Exchange& ex, const Services& svc);
void handleTranscript(Exchange& ex, const Services& svc);
void handleTranscriptStream(Exchange& ex, const Services& svc);
void handleCmdResult(Exchange& ex, const Services& svc);

// The pace of a live follow: a read every tick, a ": ping" comment after
// idleTicksPerPing ticks without news.
struct StreamPace {
  std::chrono::milliseconds tick{1000};
  int idleTicksPerPing = 15;
};

// Follows a transcript from the query's `since` cursor as Server-Sent Events:
// every tick, the items of newly completed lines go out as
// `data: {"cursor":N,"item":{...}}` events in one write. Returns when the
// client goes away or the server shuts down (noticed within one tick).
void streamTranscript(Exchange& ex, const std::string& path, StreamPace pace = {});

// A query number as base-10 int64: 0 when it is no number, the nearest limit
// when it is out of range.
int64_t queryInt64(std::string_view s);

}  // namespace vorby::api
