// Values escaped into a URL, so that a server parses back exactly the bytes
// sent.
#pragma once

#include <string>
#include <string_view>

namespace vorby::https {

// A query value: unreserved characters kept, space as "+", every other byte %XX.
std::string queryEscape(std::string_view s);
// One path segment: unreserved characters and "$&+,:;=@" kept, every other
// byte (space, "/", "?", "%" included) %XX.
std::string pathEscape(std::string_view s);

}  // namespace vorby::https
