// Text helpers shared by every module: UTF-8 decoding the way Go's range loop
// does it (an invalid byte is one U+FFFD), white-space trimming with Unicode's
// white space, and the character-counting truncation used for previews.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorby {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point starting at s[i]; stores its byte length in *len.
// Invalid or truncated sequences yield U+FFFD with length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* len);

// Appends the UTF-8 encoding of r (U+FFFD for surrogates and out-of-range values).
void appendRune(std::string& out, char32_t r);

// Number of code points, counting each invalid byte as one.
size_t runeCount(std::string_view s);

// Returns s with every invalid byte replaced by U+FFFD.
std::string validUTF8(std::string_view s);

bool isUnicodeSpace(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Shortens text for previews: trims white space, turns every "\n" into a space,
// and keeps at most n code points, adding "…" when it cut something. Invalid
// bytes become U+FFFD.
std::string trunc(std::string_view s, size_t n);

// Splits on every occurrence of sep (like Go's strings.Split; "" gives {""}).
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// Replaces every occurrence of from (non-empty) by to.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Escapes text for HTML content and attribute values (<, >, &, " and ').
std::string htmlEscape(std::string_view s);

std::string toUpperASCII(std::string_view s);
std::string toLowerASCII(std::string_view s);

// True when any needle occurs in s (case-sensitive).
bool containsAny(std::string_view s, const std::vector<std::string_view>& needles);

// Parses a whole decimal integer (optional leading '-'); false on anything else
// or on overflow.
bool parseInt64(std::string_view s, int64_t* out);

}  // namespace vorby

namespace vorby {
// Quotes a text the way Go's %q does: double quotes, backslash escapes for
// quotes, backslashes, control characters (C0, DEL and C1) and bidirectional
// controls; other characters as they are.
std::string goQuote(std::string_view s);
}  // namespace vorby
