// What the user typed after `vorby connect`: a hub host, optionally followed by
// "/" and a connection code, either optionally preceded by a scheme and "://".
// The shape alone decides between enrolment by code and web pairing; a hub on
// the loopback interface is reached over plain HTTP unless a scheme is given.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::mesh {

// True when the target carries a code: after the scheme, something other than
// slashes follows the first "/" ("hub/" has none, "hub/a/b" has "a/b").
bool hasCode(std::string_view target);

struct HubHost {
  std::string scheme;  // as given, else "https" ("http" for a loopback host)
  std::string host;    // host[:port], without scheme and slashes
};

// The scheme and host of a code-less target: everything after the scheme,
// leading and trailing "/" trimmed. Never fails.
HubHost parseHost(std::string_view target);

struct HubTarget {
  std::string scheme;
  std::string host;  // up to the first "/" after the scheme
  std::string code;  // after that "/", leading and trailing "/" trimmed; may hold inner "/"
};

// The scheme, host and code of a target. An empty host fails with a message
// that names the expected form and an example invocation.
Result<HubTarget> parseTarget(std::string_view target);

// True for "localhost", "127.*", "[::1]" and "::1", after dropping a ":port"
// from a host that holds a single-colon separator or follows a bracketed IPv6
// literal ("[::1]:8443").
bool isLoopback(std::string_view host);

}  // namespace vorby::mesh
