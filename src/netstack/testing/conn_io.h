// Reading and writing a mesh::Conn in tests: text in, text out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "netstack/net.h"

namespace vorby::mesh::testing {

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream; an error ends it too.
inline std::string readToEnd(Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Reads len bytes, or fewer when the stream ends or fails first.
inline std::string readExactly(Conn& c, size_t len) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < len) {
    auto n = c.read(std::span(buf, std::min(sizeof buf, len - out.size())));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

}  // namespace vorby::mesh::testing
