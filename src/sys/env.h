// Environment settings. An empty variable counts as unset everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace vorby::sys {

// The variable's value, or def when it is unset or empty.
std::string envOr(const char* name, const std::string& def);

// The variable as a decimal integer, or def when it is unset, empty or does not parse.
int64_t envInt(const char* name, int64_t def);

}  // namespace vorby::sys
