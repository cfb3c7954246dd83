#include "mesh/datapath.h"

#include <vector>

#include "base/log.h"
#include "mesh/wg_config.h"
#include "netstack/netstack.h"
#include "wireguard/device.h"
#include "wstunnel/ws_bind.h"

namespace vorby::mesh {
namespace {

// The running datapath. Members are declared in the order they are built, so
// that they are destroyed the other way round: the relays' listeners before
// the device, the device before its bind and the stack it sits on.
class wgSession : public Datapath {
 public:
  ~wgSession() override { closeAll(); }

  Result<void> pump(std::stop_token stop) override { return bind->pump(stop); }

  void close(const WsConn& conn) override {
    bind->detach(&conn);
    closeAll();
  }

  // Listeners first (no new relays), then the bind (the device stops
  // receiving), then the device, which closes the stack as its TUN.
  void closeAll() {
    for (auto& l : listeners) l->close();
    if (bind) (void)bind->close();
    if (dev) dev->close();
  }

  std::unique_ptr<Netstack> tun;
  std::unique_ptr<clientWSBind> bind;
  std::unique_ptr<wg::Device> dev;
  std::vector<std::unique_ptr<Listener>> listeners;
};

}  // namespace

Result<std::unique_ptr<Datapath>> bringUpWG(std::stop_token stop, const DatapathEnv& env,
                                            const State& s, WsConn& conn) {
  auto addr = parseOverlayAddr(s.OverlayIP);
  if (!addr) return std::unexpected(addr.error());
  const std::string overlayIp = addr->str();
  auto config = buildUAPIConfig(s);
  if (!config) return std::unexpected(config.error());

  auto session = std::make_unique<wgSession>();
  auto tun = Netstack::create(*addr, kOverlayMTU);
  if (!tun) return std::unexpected(tun.error());  // "mesh: create user-space TUN: …"
  session->tun = std::move(*tun);
  session->bind = newClientWSBind(conn);
  session->dev = wg::Device::create(*session->tun, *session->bind,
                                    [](std::string_view line) { logLine(kLogWG, line); });
  if (auto r = session->dev->ipcSet(*config); !r)
    return std::unexpected(r.error().wrap("mesh: wg configuration refused"));
  if (auto r = session->dev->up(); !r) return std::unexpected(r.error().wrap("mesh: wg up"));

  const OverlayEnv overlay{.stack = *session->tun, .host = env.host, .clock = env.clock};
  const int controlPort = env.rules.localControlPort;
  auto proxy = startOverlayProxy(stop, overlay, overlayIp, overlayControlPort, controlPort);
  if (!proxy) return std::unexpected(proxy.error());
  session->listeners.push_back(std::move(*proxy));
  logf(kLogMain, "wireguard up — overlay {}, proxy {}:{} → 127.0.0.1:{}", overlayIp, overlayIp,
       overlayControlPort, controlPort);

  for (const auto& rule : env.rules.exposeSpecs) {
    auto l = startOverlayExpose(stop, overlay, overlayIp, rule);
    if (!l) return std::unexpected(l.error());
    session->listeners.push_back(std::move(*l));
    logf(kLogMain, "overlay expose {}:{} → 127.0.0.1:{} (allow {})", overlayIp, rule.overlayPort,
         rule.localPort, rule.allowDesc());
  }
  for (const auto& rule : env.rules.forwardSpecs) {
    auto l = startLocalForward(stop, overlay, rule);
    if (!l && rule.fromHub) {
      // The hub picks the port; one this machine already uses costs the
      // proxy alone, not the overlay.
      logf(kLogMain, "hub proxy forward left out: {}", l.error().message);
      continue;
    }
    if (!l) return std::unexpected(l.error());
    session->listeners.push_back(std::move(*l));
    logf(kLogMain, "local forward 127.0.0.1:{} → overlay {}:{}", rule.localPort, rule.dst,
         rule.dstPort);
  }
  return session;
}

}  // namespace vorby::mesh
