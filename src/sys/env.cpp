#include "sys/env.h"

#include <cstdlib>

#include "base/text.h"

namespace vorby::sys {

std::string envOr(const char* name, const std::string& def) {
  const char* v = ::getenv(name);
  return v && *v ? std::string(v) : def;
}

int64_t envInt(const char* name, int64_t def) {
  int64_t v;
  return parseInt64(envOr(name, ""), &v) ? v : def;
}

}  // namespace vorby::sys
