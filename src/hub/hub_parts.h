// The pieces a running hub is made of beside its device routes: the devices'
// tunnels (tunnels.h) and people with their machines (people_part.h), put
// together so that the machine list knows which tunnels are up.
#pragma once

#include <vector>

#include "hub/hub_server.h"

namespace vorby::hub {

std::vector<HubPartMaker> standardHubParts();

}  // namespace vorby::hub
