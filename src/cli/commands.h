// The command words of the executable and the runners of serve, connect,
// install and uninstall.
#pragma once

#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorby::cli {

inline constexpr std::string_view kVersion = "0.5.9";
// The hub used when a command names none. One place, so a deployment can change it.
inline constexpr std::string_view kDefaultHubHost = "hub.vorby.dev";

// The whole usage text (ends with an extra newline).
std::string usageText();

// A flag parse failure or a help request: the process ends with this status
// (2 for a bad flag, 0 for -h) without a further message.
struct ExitRequest {
  int status;
};

// Each runner returns nothing on success, an Error to report, or (through
// `exitStatus`) a request to end with a given status after flag parsing.
Result<void> runServe(std::stop_token stop, const std::vector<std::string>& args, int* exitStatus);
Result<void> runConnect(std::stop_token stop, const std::vector<std::string>& args,
                        int* exitStatus);
Result<void> runInstall(std::stop_token stop, const std::vector<std::string>& args,
                        std::istream& in, int* exitStatus);
Result<void> runUninstall(const std::vector<std::string>& args, int* exitStatus);

// True when a "<host>[/<code>]" target carries no connection code.
bool isNoCodeTarget(std::string_view target);

// Runs the program as main() would, with its streams given; returns the exit status.
int dispatch(const std::vector<std::string>& args, std::stop_token stop, std::istream& in,
             std::ostream& out, std::ostream& err);

}  // namespace vorby::cli
