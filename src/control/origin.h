// Which browser origins may drive the service. A POST or a WebSocket upgrade
// that carries an Origin header must come from the page's own host (Origin
// host equal to the Host header) or from a host matching VORBY_TERM_ORIGINS
// (comma-separated patterns, "*" matches any run of characters, case-folded).
// Requests without Origin (scripts, the hub's proxy) pass. Without this guard
// any web page the user visits could type into Claude Code on 127.0.0.1.
#pragma once

#include <string>
#include <string_view>

namespace vorby::control {

// True when "*"-pattern matches s, ASCII case-insensitively.
bool hostPatternMatch(std::string_view pattern, std::string_view s);

// True when a request with these Origin and Host headers may proceed;
// `patterns` is the VORBY_TERM_ORIGINS text.
bool originAllowed(std::string_view origin, std::string_view host, std::string_view patterns);

}  // namespace vorby::control
