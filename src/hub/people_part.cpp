/*
 * Puts the hub's sign-in routes and machine routes together behind the HubPart interface. One
 * WebAuth is built from the public URL and shared by both route groups, and routes() joins their
 * lists into one. A URL that cannot carry passkeys either fails the build or, through the second
 * factory, yields a part with no routes.
 */
#include "hub/people_part.h"

#include "base/log.h"
#include "hub/routes_auth.h"
#include "hub/web_auth.h"
#include "webauthn/relying_party.h"

namespace vorby::hub {

namespace {

class PeoplePart final : public HubPart {
 public:
  std::vector<http::Route> routes() override {
    auto out = passkeys->routes();
    auto more = machines->routes();
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
    return out;
  }

  // Declared first so that it is destroyed last: both route objects are built with a reference to
  // it.
  std::unique_ptr<WebAuth> auth;
  std::unique_ptr<PasskeyRoutes> passkeys;
  std::unique_ptr<MachineRoutes> machines;
};

class NoPart final : public HubPart {
 public:
  std::vector<http::Route> routes() override { return {}; }
};

}  // namespace

Result<std::unique_ptr<HubPart>> makePeoplePart(HubContext& hub, OnlineCheck online) {
  auto origin = hubOriginFromUrl(hub.url.base);
  if (!origin) return std::unexpected(origin.error().wrap("sign-in"));
  auto rp = webauthn::relyingPartyFromUrl(hub.url.base);
  if (!rp) return std::unexpected(rp.error().wrap("passkeys"));
  auto part = std::make_unique<PeoplePart>();
  part->auth = std::make_unique<WebAuth>(hub.store, hub.clock, *origin);
  auto passkeys = PasskeyRoutes::open(hub.store, *part->auth, hub.clock, *rp);
  if (!passkeys) return std::unexpected(passkeys.error().wrap("passkeys"));
  part->passkeys = std::move(*passkeys);
  part->machines = std::make_unique<MachineRoutes>(hub.store, hub.blobs, hub.deviceApi, *part->auth,
                                                   hub.clock, std::move(online));
  return std::unique_ptr<HubPart>(std::move(part));
}

Result<std::unique_ptr<HubPart>> makePeoplePartIfPossible(HubContext& hub, OnlineCheck online) {
  // Only an unusable host leads to the empty part. Other failures, such as a damaged user handle
  // key in the store, still come back as errors from makePeoplePart.
  if (!webauthn::relyingPartyFromUrl(hub.url.base)) {
    logf(kLogHub,
         "nobody can sign in at {}: passkeys need a host name in --url, not an IP address "
         "(http://localhost:PORT on this machine); devices are served",
         hub.url.base);
    return std::unique_ptr<HubPart>(std::make_unique<NoPart>());
  }
  return makePeoplePart(hub, std::move(online));
}

}  // namespace vorby::hub
