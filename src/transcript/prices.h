// What an API message costs: Anthropic's list prices per model, as data.
//
// A price table is tried in order and the first entry that fits a model's name wins. An entry
// fits by a text the name contains (the user's own entries, and the built-in table's exact
// model names), or by family and version: "claude-opus-4-7" is Opus 4.7, "claude-3-5-haiku-…"
// Haiku 3.5, so a model the table does not name yet is priced as its family's newest known
// price from that version on, until the table names it.
//
// A message costs its input, output, cache-write and cache-read tokens at the entry's rates;
// cache writes that last an hour have their own rate (twice the input rate at Anthropic, against
// 1.25 times for the five-minute kind). Some models bill a whole request at higher rates once
// its input (uncached, cache writes and cache reads together) exceeds a threshold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorby::transcript {

// US dollars per million tokens.
struct TokenRates {
  double input = 0, output = 0;
  double cacheWrite = 0;    // five-minute cache writes
  double cacheWrite1h = 0;  // one-hour cache writes
  double cacheRead = 0;

  bool operator==(const TokenRates&) const = default;
};

// A model family and version as its name gives them: "claude-opus-4-1-20250805" is
// {"opus", 4, 1}, "claude-3-5-sonnet-20241022" {"sonnet", 3, 5}, "claude-opus-4-20250514"
// {"opus", 4, 0}. Bedrock and Vertex names ("us.anthropic.claude-sonnet-4-5-…-v1:0",
// "claude-opus-4-6@…") read the same.
struct ModelName {
  std::string family;  // "opus", "sonnet", "haiku", "fable" or "mythos"
  int major = 0, minor = 0;

  bool operator==(const ModelName&) const = default;
};
std::optional<ModelName> parseModelName(std::string_view model);

struct ModelPrice {
  // Fits a model whose name contains `match` (the user's own entries); else one of the same
  // family and version as `model` (whatever its date, provider prefix or suffix); else one of
  // `family` at version sinceMajor.sinceMinor or later.
  std::string match;
  std::string model;
  std::string family;
  int sinceMajor = 0, sinceMinor = 0;
  TokenRates rates;
  // A request whose input exceeds longAbove tokens (0: no such tier) costs longRates, all of
  // its tokens.
  int64_t longAbove = 0;
  TokenRates longRates;

  bool fits(std::string_view model, const std::optional<ModelName>& name) const;
  bool operator==(const ModelPrice&) const = default;
};

// The tokens of one API message.
struct MessageTokens {
  int64_t input = 0, output = 0, cacheWrite = 0, cacheWrite1h = 0, cacheRead = 0;
};

// What `m` costs at `p`, in US dollars. cacheWrite counts every cache write, cacheWrite1h the
// part of them that lasts an hour.
double messageCost(const MessageTokens& m, const ModelPrice& p);

struct PriceTable {
  std::vector<ModelPrice> entries;  // the first entry that fits a model wins
  std::string file;                 // the file whose entries come first; "" for none

  const ModelPrice* find(std::string_view model) const;
};

// The built-in prices, and the date and source they were checked against.
PriceTable builtinPrices();
extern const char* const kPricesChecked;
extern const char* const kPricesSource;

// The built-in prices behind those of `file`, a JSON object
//   {"prices": [{"match": "opus-4-5", "input": 5, "output": 25,
//                "cache_write": 6.25, "cache_read": 0.5}, ...]}
// whose entries are tried first; an entry may add "cache_write_1h" (else it is 1.6 times
// cache_write, which is twice the input rate when cache_write is 1.25 times it, as at
// Anthropic). A missing file gives the built-in table; an unreadable or malformed one is an
// invalid error naming the file.
Result<PriceTable> loadPrices(const std::string& file);

}  // namespace vorby::transcript
