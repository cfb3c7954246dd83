// Token usage and its estimated cost, from the assistant messages of every
// transcript (subagents' transcripts included: their calls cost the same).
//
// Claude Code writes one API message over several lines (one per content
// block, each carrying the usage known so far, the output tokens growing),
// and a resumed or forked session copies earlier messages into a new
// transcript. So a message is counted once, by its message id and request
// id, with the largest figure any of its lines gives; it belongs to the group
// of the first line met, in the order of the files' paths. A message without a
// request id (Claude Code behind a proxy or gateway that sends none) is known by
// its message id alone; lines without a message id are counted as they come.
// Messages Claude Code makes up itself (model "<synthetic>", no API call) are
// not counted.
//
// Costs are estimates: each message's tokens at its model's list prices
// (transcript/prices.h). The prices used are part of the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "transcript/line_reader.h"
#include "transcript/parallel_read.h"
#include "transcript/prices.h"

namespace vorby::transcript {

enum class UsageGroup { day, model, project, session };
// "day", "model", "project" or "session"; "" is "day".
Result<UsageGroup> parseUsageGroup(std::string_view s);
std::string_view groupName(UsageGroup g);

struct UsageQuery {
  int64_t fromMs = 0, toMs = 0;  // messages with a timestamp in [from, to); 0 leaves an end open
  UsageGroup group = UsageGroup::day;
};

struct TokenCounts {
  int64_t input = 0, output = 0, cacheWrite = 0, cacheRead = 0;
  int64_t messages = 0;
  int64_t all() const { return input + output + cacheWrite + cacheRead; }
};

struct ModelUsage {
  std::string model;
  TokenCounts tokens;
  std::optional<double> cost;  // none without a price
};

struct UsageRow {
  // The day (UTC, "2026-03-01"; "unknown" without a timestamp), the model,
  // the project's working directory or the session id.
  std::string key;
  std::string title, cwd;  // of the session (session groups only)
  TokenCounts tokens;
  // The cost of the priced part; none when nothing in the row has a price.
  std::optional<double> cost;
  bool partial = false;            // some of its tokens have no price
  std::vector<ModelUsage> models;  // by model name
};

struct UsageReport {
  UsageGroup group = UsageGroup::day;
  // Days in date order; other groups by tokens, most first.
  std::vector<UsageRow> rows;
  UsageRow total;                      // key "total"
  std::vector<ModelPrice> pricesUsed;  // the entries that priced a message, in table order
  std::string priceFile;
  std::vector<std::string> unpriced;  // models met without a price, by name
  int64_t files = 0, bytes = 0;       // transcripts and bytes read
};

// Reads every transcript of the projects directory once. The errors are a
// projects directory that cannot be listed and (of kind unavailable) a line
// that could not get its line memory in time; the stop token ends the read
// early (the report then covers what was read).
Result<UsageReport> usageReport(const std::string& projectsDir, const UsageQuery& q,
                                const PriceTable& prices, std::stop_token stop = {},
                                const LineMemory& lines = {}, const ReadSpread& spread = {});

// The JSON form (see the /usage route).
ojson toJSON(const UsageReport& r);

}  // namespace vorby::transcript
