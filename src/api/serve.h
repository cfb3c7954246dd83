// The api folder owns the control service's routes and the service itself:
// this route table and server, one routes_<group>.cpp with its header per
// route group (a new route goes into its group's file and is added to the
// table in serve.cpp), what the routes share (services.h, request_json.h),
// the session list (sessions.h), the background scanner (scanner.h), the event
// streams of a transcript (jsonl_stream.h, raw_jsonl.h), the pane terminal's
// protocol (term_protocol.h) and the upload rules (upload_names.h). It calls
// the HTTP frame in http/ and everything below it (sessions/, transcript/,
// tmux/, claude/, screen/, sys/, base/); only cli/ calls it.
//
// The control service: its route table (Handler) and its server (Serve).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/services.h"
#include "base/error.h"
#include "http/http_server.h"
#include "sys/config.h"

namespace vorby::api {

// The complete request handler of the control service: every route, each
// handed `svc`, answering only to svc.hosts. Building it builds the static UI
// handler. svc must outlive the handler.
Handler MakeHandler(const Services& svc);

// What a caller that runs the service in-process (the hub client) adds.
struct ServeHooks {
  // Hosts the service answers to besides loopback and the bind address.
  std::vector<std::string> hosts;
  // Called once the service listens, with its port and its allow list (to
  // which hosts may be added while it serves), before the first request.
  std::function<void(int port, HostAllowList& hosts)> onListening;
  // The proxy holder the caller shares with the service; none for the
  // service's own, made from the configuration.
  std::shared_ptr<sys::TmuxProxyHolder> tmuxProxy;
};

// Runs the control service on `address` ("host:port") until stop is
// requested, then shuts down gracefully (at most 3 s for requests in
// progress). Returns the listen or serving error; no error after a shutdown.
// When requests are still running after the grace period, it ends the process
// with status 0 instead of returning, so that nothing runs under the static
// destructors of a normal exit.
// Everything the service reaches is built here from `config`.
Result<void> Serve(std::stop_token stop, const std::string& address, const sys::Config& config,
                   ServeHooks hooks = {});

// True when the address's host is a loopback address (127.0.0.0/8, ::1, an
// IPv4-mapped 127.x) or exactly "localhost". An empty host is not loopback.
bool bindIsLoopback(std::string_view address);

}  // namespace vorby::api
