// People at the hub as one piece of it: who a request comes from (web_auth),
// passkey sign-up and sign-in (routes_auth), and their machines, synced
// transcripts and pairing approvals (routes_machines), built from the hub's
// context and serving beside the device routes.
#pragma once

#include <memory>

#include "hub/hub_server.h"
#include "hub/routes_machines.h"

namespace vorby::hub {

// Fails when the public URL cannot be a passkey's origin (an IP address).
// `online` tells the machine list which devices have their tunnel up.
Result<std::unique_ptr<HubPart>> makePeoplePart(HubContext& hub, OnlineCheck online = {});

// The same, but a public URL that cannot carry passkeys leaves the hub
// serving devices alone, with one log line saying why nobody can sign in
// (browsers refuse an IP address as a passkey's site).
Result<std::unique_ptr<HubPart>> makePeoplePartIfPossible(HubContext& hub, OnlineCheck online = {});

}  // namespace vorby::hub
