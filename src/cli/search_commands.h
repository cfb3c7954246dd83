// `vorby grep` and `vorby usage`: searching every transcript and the token
// usage table, read straight from the transcripts with the code behind
// GET /search and GET /usage, so no service needs to run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"
#include "transcript/search.h"
#include "transcript/usage.h"

namespace vorby::cli {

Result<int> runGrep(const std::vector<std::string>& args, const Invocation& inv);
Result<int> runUsage(const std::vector<std::string>& args, const Invocation& inv);

// The start of a `--since` span: a duration back from nowMs ("90m", "12h",
// "7d", "2w"), an RFC 3339 time or a date; an invalid error otherwise.
Result<int64_t> parseSince(std::string_view s, int64_t nowMs);

// One session's block of `vorby grep`: its folder (the home directory as
// "~"), title and count, the attach command, then a line per hit.
std::string formatGrepSession(const transcript::SessionHits& s, bool colour,
                              const std::string& home);

// The table of `vorby usage` with its notes on prices.
std::string formatUsage(const transcript::UsageReport& r, bool colour, const std::string& home);

}  // namespace vorby::cli
