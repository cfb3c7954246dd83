#include "hub/hub_parts.h"

#include <memory>
#include <optional>

#include "hub/people_part.h"
#include "hub/tunnels.h"

namespace vorby::hub {

namespace {

// The tunnels as a part: their route, started once the hub listens and
// stopped when it stops, before the HTTP server that handed them their
// connections goes.
class TunnelsPart final : public HubPart {
 public:
  explicit TunnelsPart(std::shared_ptr<Tunnels> t) : tunnels_(std::move(t)) {}
  ~TunnelsPart() override { tunnels_->stop(); }

  std::vector<http::Route> routes() override { return {tunnels_->route()}; }

  Result<void> start(std::stop_token stop) override {
    if (auto r = tunnels_->start(); !r) return std::unexpected(r.error().wrap("tunnels"));
    onStop_.emplace(stop, [t = tunnels_] { t->stop(); });
    return {};
  }

 private:
  std::shared_ptr<Tunnels> tunnels_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace

std::vector<HubPartMaker> standardHubParts() {
  // Made by the first maker, read by the second: the machine list asks the
  // tunnels which devices are up.
  auto shared = std::make_shared<std::shared_ptr<Tunnels>>();
  return {
      [shared](HubContext& hub) -> Result<std::unique_ptr<HubPart>> {
        mesh::wg::Key key{};
        std::copy(hub.key.privateKey.begin(), hub.key.privateKey.end(), key.begin());
        auto t = Tunnels::create(hub.store, hub.deviceApi, TunnelsOptions{.privateKey = key});
        if (!t) return std::unexpected(t.error().wrap("tunnels"));
        *shared = std::shared_ptr<Tunnels>(std::move(*t));
        return std::unique_ptr<HubPart>(std::make_unique<TunnelsPart>(*shared));
      },
      [shared](HubContext& hub) {
        std::weak_ptr<Tunnels> tunnels = *shared;
        return makePeoplePartIfPossible(hub, [tunnels](const std::string& deviceId) {
          auto t = tunnels.lock();
          return t && t->online(deviceId);
        });
      },
  };
}

}  // namespace vorby::hub
