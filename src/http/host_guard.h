// Who may talk to the service. It does not authenticate, so the guard is all
// that stands between the user's sessions and every web page the user visits:
//
// - Host: every request must name a host the service answers to: a loopback
//   name (localhost, 127.0.0.1, [::1]), the address it is bound to, a host
//   added by the caller (in connect mode the hub and the overlay address), or
//   a host matching one of the VORBY_TERM_ORIGINS patterns; any port. Without
//   this a page whose DNS name is re-pointed at 127.0.0.1 (DNS rebinding) is
//   same-origin with the service: it reads every session and types into every
//   pane.
// - Origin: a request to a route of the service (anything but the UI's own
//   files) that a browser marks as made by a page must come from the
//   service's own origin (the Origin's host and port equal the allowed Host
//   header) or from a host matched by a pattern or added by the caller. The
//   marks are the Origin header, else the Referer's origin, and
//   Sec-Fetch-Site: "cross-site" or "same-site" (another port of localhost is
//   another origin) needs a trusted Origin or Referer beside it. Without this
//   a page of any site could have the service search every transcript for it
//   and learn from the time taken whether a text is there, even though it
//   cannot read the answer. Requests without these headers (scripts, the
//   hub's proxy) pass.
//
// An allow list is built when the service starts. Hosts may be added later
// while requests are served (connect mode learns the device's overlay address
// only once it is enrolled); copies of a list share those added hosts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorby::http {

// True when "*"-pattern matches s, ASCII case-insensitively.
bool hostPatternMatch(std::string_view pattern, std::string_view s);

// The host of a Host header or URL authority ("a.b:80" → "a.b", "[::1]:80" →
// "[::1]"), lower-cased; empty when the text is not host[:port] with a decimal
// port (so "a@b", "a:b:c" and "a:" are refused).
std::string authorityHost(std::string_view authority);

class HostAllowList {
 public:
  // The loopback names, the host of the bind address (unless it is a wildcard
  // or empty: no request names 0.0.0.0 honestly) and the comma-separated
  // "*"-patterns of `patterns` (the VORBY_TERM_ORIGINS text).
  static HostAllowList forService(std::string_view bindAddress, std::string_view patterns);

  // Adds a host the service answers to from any origin (for example the hub's
  // host); an IPv6 address may come with or without brackets. Safe while other
  // threads check requests against the list.
  void addHost(std::string_view host);

  // True when a request with this Host header value may be served.
  bool allowsHost(std::string_view hostHeader) const;
  // True when a state-changing request with these Origin and Host headers may
  // proceed; an empty Origin passes. The Host is assumed to be allowed.
  bool allowsOrigin(std::string_view origin, std::string_view hostHeader) const;

  // What a browser says about the page that made a request.
  struct RequestSource {
    std::string_view fetchSite;  // Sec-Fetch-Site
    std::string_view origin;     // Origin
    std::string_view referer;    // Referer
  };
  // True when a request to one of the service's routes may proceed: see the
  // Origin rule above. The Host is assumed to be allowed.
  bool allowsSource(const RequestSource& from, std::string_view hostHeader) const;

 private:
  bool addedOrPattern(std::string_view host, std::string_view authority) const;

  std::vector<std::string> self_;  // loopback names and the bind host: for Host only
  struct Added {
    std::mutex mu;
    std::vector<std::string> hosts;
  };
  bool isAdded(std::string_view host) const;

  std::vector<std::string> patterns_;
  std::shared_ptr<Added> added_ = std::make_shared<Added>();  // hosts added by the caller
};

}  // namespace vorby::http
