/*
 * Looks up one variable and returns a copy, so later environment changes cannot alter it.
 */
#include "sys/env.h"

#include <cstdlib>


namespace vorby::sys {

std::string envOr(const char* name, const std::string& def) {
  const char* v = ::getenv(name);
  return v && *v ? std::string(v) : def;
}

}  // namespace vorby::sys
