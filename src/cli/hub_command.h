// `vorby hub`: runs the hub (see hub/hub_server.h) until SIGINT or SIGTERM,
// and its administration subcommands (user add, code, token, devices,
// remove), which work on the data folder directly, also while a hub runs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"

namespace vorby::cli {

Result<int> runHub(const std::vector<std::string>& args, const Invocation& inv);

// The block of the usage text.
extern const char* const kHubUsage;

}  // namespace vorby::cli
