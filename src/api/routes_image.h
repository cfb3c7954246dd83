// GET /image: an image a transcript holds or names, served for ever cacheable;
// only raster types are shown inline, anything else comes as a download.
#pragma once

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

void handleImage(Exchange& ex, const Services& svc);

}  // namespace vorby::api
