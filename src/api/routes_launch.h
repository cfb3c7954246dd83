// The launch endpoints: POST /start re-opens a known session in tmux under its
// usual name, POST /new starts a fresh Claude Code in a new tmux session and
// reports the conversation id its session-start hook records, GET /dirs lets
// a client browse for a directory to start in.
#pragma once

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

void handleStart(Exchange& ex, const Services& svc);
void handleNew(Exchange& ex, const Services& svc);
void handleDirs(Exchange& ex, const Services& svc);

}  // namespace vorby::api
