// The routes of the calls `vorby connect` makes, over DeviceApi: bodies read
// within their limits, the mesh token and offsets taken from the query, the
// caller's address from the connection.
#pragma once

#include <vector>

#include "http/router.h"
#include "hub/device_api.h"

namespace vorby::hub {

// The routes; `api` must outlive them.
std::vector<http::Route> deviceRoutes(DeviceApi& api);

// The address a request came from, as the socket gives it ("192.0.2.1",
// "2001:db8::1"); empty when it cannot be had.
std::string peerAddress(int fd);

}  // namespace vorby::hub
