// Reading and writing back a JSON document that belongs to someone else (a
// user's settings file) so that an edit changes only what it means to change.
//
// nlohmann::json holds every number with a fraction or an exponent, and every
// integer beyond 64 bits, as a double: 12345678901234567890123 would come back
// as 1.2345678901234568e+22, 0.1000000000000000000001 as 0.1, 1E2 as 100.0.
// Here such numbers keep the exact text they were written with, held as a
// binary value (which parsed JSON text never yields) of subtype kRawNumber,
// and are written back as that text. Integers that fit 64 bits are exact as
// they are. Strings are validated UTF-8 (the parser refuses anything else) and
// are written back with JSON's own escapes, so "\u00e9" may come back as "é":
// the same value. Object keys come back in the order nlohmann::json keeps them
// (sorted). A number beyond a double's range (1e400) is still an error of
// nlohmann's parser, which does not go on after it: a caller leaves such a
// document alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"

namespace vorby {

// The binary subtype that marks a number kept as its text.
inline constexpr std::uint8_t kRawNumber = 0x4e;

// Parses one JSON document (nothing but white space after it). Numbers that a
// double would hold are binary values of subtype kRawNumber holding their text;
// a caller that edits the document leaves them alone. The error is the parser's.
Result<json> parseKeepingNumbers(std::string_view text);

// Writes a document from parseKeepingNumbers (or built by hand) as json::dump
// does with this indent, 0 or more (kept numbers as their text, no trailing newline).
// Fails for invalid UTF-8 in a string or a binary value of another subtype.
Result<std::string> dumpKeepingNumbers(const json& doc, int indent);

}  // namespace vorby
