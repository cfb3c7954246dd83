#include "mesh/tunnel.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/display_safe.h"
#include "base/log.h"
#include "base/thread.h"
#include "mesh/hub_api.h"
#include "mesh/hub_limits.h"
#include "mesh/mesh_url.h"
#include "mesh/wg_config.h"
#include "sys/env.h"
#include "wstunnel/ws_bind.h"

namespace vorby::mesh {
namespace {

using namespace std::chrono_literals;

// A ping unanswered this long means the hub (or the path to it) is gone.
constexpr auto kPingDeadline = 10s;

std::chrono::seconds keepalive(const State& s) {
  int64_t sec = clampHubSeconds(s.KeepaliveSec);
  return std::chrono::seconds(sec > 0 ? sec : kDefaultKeepaliveSec);
}

// A pause as Go writes a duration of whole seconds ("1s", "30s") or less ("500ms").
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

void refreshConfig(const TunnelEnv& env, std::stop_token stop, State& s) {
  if (s.MeshToken.empty() || s.Host.empty()) return;
  const std::string scheme = s.Scheme.empty() ? "https" : s.Scheme;
  if (auto ok = checkHubScheme(scheme, s.Host); !ok) {
    logf(kLogMain, "device config refresh: {}", ok.error().message);
    return;
  }
  auto resp = hubapi::deviceConfig(env.hub, stop, {scheme, s.Host}, s.MeshToken);
  if (!resp) {
    logf(kLogMain, "device config refresh failed: {}", displaySafe(resp.error().message));
    return;
  }
  if (resp->status != 200) {
    logf(kLogMain, "device config refresh: HTTP {}", resp->status);
    return;
  }
  auto cfg = hubapi::decodeDeviceConfig(resp->body);
  if (!cfg) {
    logf(kLogMain, "device config refresh: bad JSON: {}", displaySafe(cfg.error().message));
    return;
  }
  // An answer with a value this device cannot use changes nothing.
  Result<void> usable = checkProxyPort(cfg->ProxyPort);
  if (usable) usable = checkOverlayIP("cloud_overlay_ip", cfg->CloudOverlayIP);
  if (usable) usable = checkLength("cloud_public_key", cfg->CloudPublicKey, kMaxHubText);
  if (usable) usable = checkLength("proxy_scheme", cfg->ProxyScheme, kMaxHubText);
  if (usable) usable = checkLength("proxy_ca", cfg->ProxyCA, kMaxProxyCA);
  if (!usable) {
    logf(kLogMain, "device config refresh: refused: {}", usable.error().message);
    return;
  }
  bool changed = false;
  // The hub's key and address are kept when the answer leaves them empty; the
  // proxy follows the answer exactly, so an answer without one switches it off.
  auto keepUnlessEmpty = [&](std::string& field, const std::string& v) {
    if (!v.empty() && v != field) field = v, changed = true;
  };
  auto follow = [&](auto& field, const auto& v) {
    if (v != field) field = v, changed = true;
  };
  keepUnlessEmpty(s.CloudPublicKey, cfg->CloudPublicKey);
  keepUnlessEmpty(s.CloudOverlayIP, cfg->CloudOverlayIP);
  follow(s.ProxyPort, cfg->ProxyPort);
  follow(s.ProxyScheme, cfg->ProxyScheme);
  follow(s.ProxyCA, cfg->ProxyCA);
  if (!changed) return;
  // The answer still applies to this run; only a restart would go back to the old one.
  if (auto saved = saveState(env.home, s); !saved) {
    logf(kLogMain, "device config refresh: not saved: {}", displaySafe(saved.error().message));
    return;
  }
  logf(kLogMain, "refreshed device config (proxy_port={} cloud_pub={}…)", s.ProxyPort,
       displaySafe(s.CloudPublicKey.substr(0, 8)));
}

void applyMeshProxy(const TunnelEnv& env, const State& s) {
  if (s.ProxyPort < 1 || s.ProxyPort > 65535 || s.CloudOverlayIP.empty()) return;
  env.rules.addAutoForward(int(s.ProxyPort), s.CloudOverlayIP, int(s.ProxyPort));
  env.tmuxProxy.offerUrl(fmt::format("{}://127.0.0.1:{}",
                                     s.ProxyScheme.empty() ? "http" : s.ProxyScheme, s.ProxyPort));
  applyProxyCA(env.home, s.ProxyCA, env.tmuxProxy);
}

Error dialOnce(const TunnelEnv& env, std::stop_token stop, const State& s,
               std::chrono::milliseconds* connectedFor) {
  if (connectedFor) *connectedFor = 0ms;
  if (auto ok = checkMeshURL(s.MeshURL, s.Host); !ok) return ok.error();
  auto dialled = env.dial(meshURLWithToken(s.MeshURL, s.MeshToken), stop);
  if (!dialled) return dialled.error();
  WsConn& conn = **dialled;
  const int64_t upAt = env.clock.monotonicMillis();
  logf(kLogMain, "mesh up (overlay {} via {})", displaySafe(s.OverlayIP), displaySafe(s.Host));

  // A stop ends the connection, which wakes whatever reads it.
  std::stop_callback closeOnStop(stop, [&conn] { conn.closeNow(); });
  // The first unanswered ping closes the connection, so a hub that went away
  // without a word ends the read below instead of leaving it waiting forever.
  // Without the pinger nothing would notice a silent hub: no connection then.
  auto pinger = startThread([&](std::stop_token own) {
    while (env.clock.sleepFor(own, keepalive(s)) && !stop.stop_requested()) {
      if (!conn.ping(kPingDeadline)) {
        conn.closeNow();
        return;
      }
    }
  });
  if (!pinger) {
    conn.closeNow();
    return pinger.error().wrap("mesh: pinger");
  }

  Error why;
  if (auto dp = env.bringUp(stop, s, conn); !dp) {
    logf(kLogMain, "wireguard datapath unavailable (tunnel still up): {}",
         displaySafe(dp.error().message));
    for (;;) {
      auto msg = conn.read(kMaxTunnelMessage);
      if (!msg) {
        why = msg.error();
        break;
      }
    }
  } else {
    auto pumped = (*dp)->pump(stop);
    why = pumped ? Error{"mesh: tunnel closed", ErrorKind::unavailable} : pumped.error();
    (*dp)->close(conn);
  }
  conn.closeNow();
  pinger->request_stop();
  pinger->join();
  if (connectedFor) {
    *connectedFor =
        std::chrono::milliseconds(std::max<int64_t>(0, env.clock.monotonicMillis() - upAt));
  }
  return why;
}

std::chrono::milliseconds RedialPause::next(std::chrono::milliseconds connectedFor) {
  if (connectedFor >= kHeld) pause_ = kFirst;
  const auto p = pause_;
  pause_ = std::min(pause_ * 2, kMax);
  return p;
}

Result<void> runTunnel(const TunnelEnv& env, std::stop_token stop, const State& enrolled) {
  State s = enrolled;
  refreshConfig(env, stop, s);
  applyMeshProxy(env, s);
  // The syncer ends with the same stop as the dials and is joined before this
  // returns; it sees the refreshed state, which nothing writes from here on.
  std::jthread syncer;
  if (env.syncer) {
    auto started = startThread([&env, &s, stop] { env.syncer(stop, s); });
    if (started) {
      syncer = std::move(*started);
    } else {
      // The tunnel is worth having without it.
      logf(kLogMain, "transcript sync off: {}", started.error().message);
    }
  }
  RedialPause pauses;
  while (!stop.stop_requested()) {
    std::chrono::milliseconds connectedFor{};
    Error why = dialOnce(env, stop, s, &connectedFor);
    if (stop.stop_requested()) break;
    const auto pause = pauses.next(connectedFor);
    logf(kLogMain, "mesh disconnected: {} — retrying in {}", displaySafe(why.message),
         durationText(pause));
    if (!env.clock.sleepFor(stop, pause)) break;
  }
  return {};
}

}  // namespace vorby::mesh
