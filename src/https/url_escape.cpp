/*
 * Turns raw bytes into URL text one byte at a time, through a shared unreserved test and hex
 * writer; the query and path forms differ only in which other bytes they spare.
 */
#include "https/url_escape.h"

namespace vorby::https {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || c == '-' || c == '_' || c == '.' || c == '~';
}

// c must be unsigned: its two halves index kHex, so 0xC3 gives 12 and 3, written "%C3".
void appendHex(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendHex(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  static constexpr std::string_view kKept = "$&+,:;=@";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendHex(out, c);
    }
  }
  return out;
}

}  // namespace vorby::https
