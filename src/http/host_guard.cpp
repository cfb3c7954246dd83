#include "http/host_guard.h"

#include <algorithm>

#include "base/text.h"
#include "http/url.h"

namespace vorby::http {
namespace {

// "::1" and "[::1]" both become "[::1]", the form a Host header carries.
std::string bracketed(std::string_view host) {
  std::string h = toLowerASCII(trimSpace(host));
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  return h;
}

bool isWildcard(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "[0:0:0:0:0:0:0:0]";
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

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

std::string authorityHost(std::string_view a) {
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return "";
    host = a.substr(0, close + 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "";
      port = rest.substr(1);
      if (port.empty()) return "";
    }
  } else if (auto colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (port.empty()) return "";
  }
  if (host.empty() || host == "[]") return "";
  for (char c : port)
    if (c < '0' || c > '9') return "";
  // Names and addresses only: anything that could smuggle a second authority
  // or a path ("@", "/", spaces, control bytes) is not a host.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
    if (!ok) return "";
  }
  return toLowerASCII(host);
}

HostAllowList HostAllowList::forService(std::string_view bindAddress, std::string_view patterns) {
  HostAllowList l;
  l.self_ = {"localhost", "127.0.0.1", "[::1]"};
  // The bind address as "host:port", "[v6]:port" or a bare host.
  std::string host = authorityHost(bindAddress);
  if (host.empty()) host = bracketed(bindAddress);
  if (!isWildcard(host) && !contains(l.self_, host)) l.self_.push_back(host);
  for (auto pat : split(patterns, ",")) {
    auto p = trimSpace(pat);
    if (!p.empty()) l.patterns_.emplace_back(p);
  }
  return l;
}

void HostAllowList::addHost(std::string_view host) {
  std::string h = bracketed(host);
  if (h.empty()) return;
  std::lock_guard lock(added_->mu);
  if (!contains(added_->hosts, h)) added_->hosts.push_back(std::move(h));
}

bool HostAllowList::isAdded(std::string_view host) const {
  std::lock_guard lock(added_->mu);
  return contains(added_->hosts, host);
}

bool HostAllowList::addedOrPattern(std::string_view host, std::string_view authority) const {
  if (isAdded(host)) return true;
  // Patterns were always matched against host:port; a bare host matches too.
  for (const auto& p : patterns_)
    if (hostPatternMatch(p, host) || hostPatternMatch(p, authority)) return true;
  return false;
}

bool HostAllowList::allowsHost(std::string_view hostHeader) const {
  std::string host = authorityHost(hostHeader);
  if (host.empty()) return false;
  return contains(self_, host) || addedOrPattern(host, hostHeader);
}

bool HostAllowList::allowsOrigin(std::string_view origin, std::string_view hostHeader) const {
  if (origin.empty()) return true;
  auto authority = urlHost(origin);
  if (!authority) return false;
  std::string host = authorityHost(*authority);
  if (host.empty()) return false;
  // The service's own origin: the page was loaded through the same allowed Host.
  if (toLowerASCII(*authority) == toLowerASCII(hostHeader)) return true;
  return addedOrPattern(host, *authority);
}

bool HostAllowList::allowsSource(const RequestSource& from, std::string_view hostHeader) const {
  // The page's origin as the browser names it: Origin, else the scheme and
  // authority of the Referer.
  std::string_view page = from.origin;
  if (page.empty()) page = from.referer;
  if (!page.empty() && !allowsOrigin(page, hostHeader)) return false;
  std::string site = toLowerASCII(trimSpace(from.fetchSite));
  if (site != "cross-site" && site != "same-site") return true;
  // A page of another origin: only one whose host the user trusts, which then
  // must say who it is.
  if (page.empty()) return false;
  auto authority = urlHost(page);
  if (!authority) return false;
  std::string host = authorityHost(*authority);
  return !host.empty() && addedOrPattern(host, *authority);
}

}  // namespace vorby::http
