#include "control/origin.h"

#include "base/text.h"
#include "control/url.h"

namespace vorby::control {

bool hostPatternMatch(std::string_view pattern, std::string_view s) {
  std::string p = toLowerASCII(pattern);
  std::string t = toLowerASCII(s);
  // Iterative glob with backtracking to the last "*".
  size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi, ++ti;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool originAllowed(std::string_view origin, std::string_view host, std::string_view patterns) {
  if (origin.empty()) return true;
  auto oh = urlHost(origin);
  if (!oh || oh->empty()) return false;
  if (toLowerASCII(*oh) == toLowerASCII(host)) return true;
  for (auto pat : split(patterns, ",")) {
    auto p = trimSpace(pat);
    if (!p.empty() && hostPatternMatch(p, *oh)) return true;
  }
  return false;
}

}  // namespace vorby::control
