// Shared by the fuzz targets: a property that fails aborts, so libFuzzer
// keeps the input as a crash, with a line saying which property broke.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                        \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace vorby::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when text is one whole JSON document, read by a parser other than the one that wrote it.
inline bool isJSON(std::string_view text) { return nlohmann::json::accept(text); }

}  // namespace vorby::fuzz
