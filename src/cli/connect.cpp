// `vorby connect`: the control service in-process on a loopback port of its
// own, then enrolment (by code, by web pairing, or the saved identity) and,
// until the stop token fires, the tunnel to the hub: WireGuard over a
// WebSocket, the overlay relays (the control proxy, the expose and forward
// rules) and the session syncer.
//
// Requests that reach the in-process service through the hub carry the hub's
// host name or the device's overlay address as their Host, so both join the
// service's host allow list: the hub's at once, the overlay address as soon
// as enrolment has told it.
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "api/serve.h"
#include "api/services.h"
#include "api/sessions.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "claude/claude_paths.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "http/host_guard.h"
#include "https/beast_client.h"
#include "mesh/datapath.h"
#include "mesh/enroll.h"
#include "mesh/syncer.h"
#include "mesh/target.h"
#include "mesh/tunnel.h"
#include "mesh/wg_config.h"
#include "netstack/host_net.h"
#include "netstack/overlay.h"
#include "sys/clock.h"
#include "sys/process.h"
#include "transcript/scan.h"
#include "uiupdate/ui_sync.h"
#include "wstunnel/ws_conn.h"

namespace vorby::cli {
namespace {

// The hub's host name as a Host header names it: the target's host without
// scheme, code or port.
std::string hubHostName(std::string_view target) {
  std::string host;
  if (!mesh::hasCode(target)) {
    host = mesh::parseHost(target).host;
  } else if (auto t = mesh::parseTarget(target)) {
    host = t->host;
  }
  std::string name = http::authorityHost(host);
  return name.empty() ? host : name;
}

// The control service on 127.0.0.1:0 in a thread of its own, stopped (and
// joined) when this goes away or `stop` fires.
class InProcessService {
 public:
  InProcessService(const sys::Config& config, std::string hubHost,
                   std::shared_ptr<sys::TmuxProxyHolder> tmuxProxy, std::stop_token stop) {
    auto t = startThread([this, config, hubHost = std::move(hubHost),
                          tmuxProxy = std::move(tmuxProxy)](std::stop_token st) {
      api::ServeHooks hooks{.hosts = {hubHost},
                            .onListening =
                                [this](int port, http::HostAllowList& hosts) {
                                  // A copy shares the hosts added later, and outlives the
                                  // service when a stop ends it first.
                                  hosts_ = hosts;
                                  started_.set_value(port);
                                },
                            .tmuxProxy = tmuxProxy};
      auto uiSync = uiupdate::StartUISync(config, "vorby/" + std::string(kVersion));
      auto r = api::Serve(st, "127.0.0.1:0", config, std::move(hooks));
      if (!hosts_) started_.set_value(std::unexpected(r ? Error{"stopped"} : r.error()));
    });
    if (!t) {
      started_.set_value(std::unexpected(t.error()));
      return;
    }
    thread_ = std::move(*t);
    stopWith_.emplace(stop, [this] { thread_.request_stop(); });
  }

  // The port once the service listens, or why it could not start.
  Result<int> port() { return started_.get_future().get(); }
  // Where hosts learnt later are added; set once the port is known.
  http::HostAllowList* hosts() { return hosts_ ? &*hosts_ : nullptr; }

 private:
  std::promise<Result<int>> started_;
  std::optional<http::HostAllowList> hosts_;
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> stopWith_;
};

}  // namespace

Result<int> runConnect(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("connect", inv.err);
  bool noServe = false;
  std::string claudeDir, expose, forward;
  fs.boolFlag("no-serve", &noServe, false,
              "don't run the control service in-process; proxy the overlay to a separate "
              "\"vorby serve\" (VORBY_LOCAL_PORT, default 7699)");
  fs.stringFlag("claude-dir", &claudeDir, inv.config.claudeDir,
                "Claude projects dir for the in-process control service (default "
                "~/.claude/projects)");
  fs.stringFlag("overlay-expose", &expose, inv.config.overlayExpose,
                "expose local TCP services on the overlay (exit side): "
                "'overlayPort:localPort[@allowCIDR|...][,...]' (env VORBY_OVERLAY_EXPOSE)");
  fs.stringFlag("overlay-forward", &forward, inv.config.overlayForward,
                "forward loopback ports to other nodes' overlay services (center side): "
                "'localPort:overlayIP:port[,...]' (env VORBY_OVERLAY_FORWARD)");
  fs.setUsage([&] {
    fs.err() << "Usage: vorby connect <host>[/<code>] [--no-serve] [--claude-dir <dir>] "
                "[--overlay-expose ...] [--overlay-forward ...]\n"
             << fs.defaults();
  });
  if (args.empty() || args[0].empty()) {
    fs.printUsage();
    return fail("{}",
                say(inv.config.lang,
                    "missing <host>[/<code>] — a host alone (e.g. {}) pairs in the browser "
                    "without a code; <host>/<code> enrols with a connection code",
                    "missing <host>[/<code>] — 纯 host(如 {})走无码网页配对,带 /<code> 走连接码",
                    inv.config.hub));
  }
  const std::string target = args[0];
  if (auto st = flagExitStatus(fs.parse({args.begin() + 1, args.end()}))) return *st;
  mesh::OverlayRules rules;
  if (auto r = rules.SetOverlayExpose(expose); !r) return std::unexpected(r.error());
  if (auto r = rules.SetOverlayForward(forward); !r) return std::unexpected(r.error());

  auto client = https::BeastHttpsClient::create(
      {.caFile = inv.config.hubCA, .userAgent = "vorby/" + std::string(kVersion)});
  if (!client) return std::unexpected(client.error().wrap("hub client"));
  const std::string hubHost = hubHostName(target);

  // The user's proxy for the tmux sessions, or else the one the hub offers,
  // shared by the tunnel that learns it and the service that starts sessions.
  auto tmuxProxy = std::make_shared<sys::TmuxProxyHolder>(inv.config.tmuxProxy);
  std::optional<InProcessService> service;
  if (noServe) {
    rules.SetLocalControlPort(inv.config.localPort);
    logf(kLogMain,
         "--no-serve: the overlay goes to the control service on 127.0.0.1:{}; start it as "
         "VORBY_TERM_ORIGINS={},<this device's overlay address> vorby serve --port {}, so that "
         "it answers to the hub",
         inv.config.localPort, hubHost, inv.config.localPort);
  } else {
    sys::Config config = inv.config;
    config.claudeDir = claudeDir;
    service.emplace(config, hubHost, tmuxProxy, inv.stop);
    auto port = service->port();
    if (!port) return std::unexpected(port.error().wrap("start control service"));
    rules.SetLocalControlPort(*port);
    logf(kLogMain, "control service (in-process) on 127.0.0.1:{}", *port);
  }

  // The tunnel's parts, alive for the whole command.
  sys::Config syncConfig = inv.config;
  syncConfig.claudeDir = claudeDir;
  transcript::SessionScanner scanner(api::scannerOptions(syncConfig));
  mesh::HostNetwork host;
  const mesh::DatapathEnv datapath{.rules = rules, .host = host, .clock = sys::systemClock()};
  const mesh::SyncEnv sync{.hub = **client, .clock = sys::systemClock(), .scanner = scanner};
  const mesh::WsDialOptions wsOptions{.caFile = inv.config.hubCA};
  const mesh::TunnelEnv tunnel{
      .home = inv.config.home,
      .hub = **client,
      .clock = sys::systemClock(),
      .rules = rules,
      .tmuxProxy = *tmuxProxy,
      .dial = [&wsOptions](
                  const std::string& url,
                  std::stop_token stop) { return mesh::dialWebSocket(url, wsOptions, stop); },
      .bringUp = [&datapath](
                     std::stop_token stop, const mesh::State& s,
                     mesh::WsConn& conn) { return mesh::bringUpWG(stop, datapath, s, conn); },
      .syncer = [&sync](std::stop_token stop,
                        const mesh::State& s) { mesh::runSyncer(stop, sync, s); }};

  mesh::EnrollEnv env{.hub = **client,
                      .clock = sys::systemClock(),
                      .runner = sys::systemRunner(),
                      .home = inv.config.home,
                      .hostname = api::hostName(),
                      .out = inv.out,
                      .runTunnel =
                          [&service, &tunnel](std::stop_token stop, const mesh::State& s) {
                            if (service && service->hosts() && !s.OverlayIP.empty()) {
                              // The address alone: requests name it without the prefix length.
                              if (auto a = mesh::parseOverlayAddr(s.OverlayIP))
                                service->hosts()->addHost(a->str());
                            }
                            return mesh::runTunnel(tunnel, stop, s);
                          },
                      .lang = inv.config.lang};
  if (auto r = mesh::Connect(env, inv.stop, target, std::string(kVersion)); !r)
    return std::unexpected(r.error());
  return 0;
}

}  // namespace vorby::cli
