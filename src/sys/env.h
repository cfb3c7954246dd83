// Environment variables read where the program hands its own environment on
// to the programs it starts (the PATH); everything else is read once into
// sys::Config. An empty variable counts as unset.
#pragma once

#include <cstdint>
#include <string>

namespace vorby::sys {

// The variable's value, or def when it is unset or empty.
std::string envOr(const char* name, const std::string& def);

}  // namespace vorby::sys
