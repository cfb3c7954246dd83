// Who a request to the hub comes from, and whether the hub serves it at all.
//
// A person is signed in by a session cookie (vorby_hub_session: HttpOnly,
// SameSite=Strict, Secure under https), made at a passkey sign-in and kept
// in the store only as its hash, with an expiry that slides forward while
// the browser keeps using it; a script by `Authorization: Bearer` with a
// personal access token.
//
// The guard before either: the hub can type into every machine of its users,
// so a page of another site must never drive it through a signed-in browser.
// The Host must be the public URL's host (any loopback name when that host is
// loopback: a re-pointed DNS name then fails), and every state-changing
// request and every WebSocket upgrade must carry an Origin equal to the
// public URL's origin. Only a request with a bearer token may come without
// an Origin: browsers send one on every such request, scripts don't, and a
// page cannot make a browser send a token it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http_server.h"
#include "hub/store.h"
#include "sys/clock.h"

namespace vorby::hub {

inline constexpr std::string_view kSessionCookie = "vorby_hub_session";
// A session unused for this long ends; each use moves its end this far ahead.
inline constexpr int64_t kSessionTtlSec = 30 * 24 * 3600;
// The store is written at most this often per credential, not on every request.
inline constexpr int64_t kTouchEverySec = 3600;

// The public URL's parts the guard compares with.
struct HubOrigin {
  std::string origin;   // "https://hub.example.org" (":8443" when not the default port)
  std::string host;     // "hub.example.org", lower case
  bool secure = false;  // https
  bool loopback = false;
};

// Errors (kind invalid): "public URL: not a URL: ...".
Result<HubOrigin> hubOriginFromUrl(std::string_view url);

// A signed-in user, and the credential that says so.
struct SignedIn {
  User user;
  int64_t credentialId = 0;
  CredentialKind kind = CredentialKind::webSession;  // webSession or accessToken
};

// What a route asks of a request beyond the guard.
enum class Access { anyone, signedIn };

// The value of a cookie in a Cookie header; empty when absent.
std::string cookieValue(std::string_view cookieHeader, std::string_view name);

class WebAuth {
 public:
  WebAuth(Store& store, sys::Clock& clock, HubOrigin origin);

  const HubOrigin& origin() const { return origin_; }

  // True when a request with this Host header may be served.
  bool allowsHost(std::string_view hostHeader) const;

  // The user a request's credential stands for: the bearer token when the
  // request has an Authorization header, else the session cookie; nullopt
  // when it carries none or one that is unknown, expired or revoked. A
  // session in use has its expiry moved on (and the cookie with it, through
  // a default header of the exchange, unless the caller answers with a
  // cookie of its own: `renewCookie` false).
  Result<std::optional<SignedIn>> signedIn(http::Exchange& ex, bool renewCookie = true);

  // The guard and the credential together, for every route of the hub that
  // people use (and the proxy to their machines). Answers the refusal itself
  // and returns nullopt: 403 {"error": "host not allowed"} or "origin not
  // allowed", 401 {"error": "not signed in"} where `access` needs a user.
  // Otherwise the caller goes on, with the user when there is one.
  std::optional<std::optional<SignedIn>> admit(http::Exchange& ex, Access access,
                                               bool renewCookie = true);

  // Makes a session for the user and answers the Set-Cookie value that hands
  // it to the browser. `label` (the user agent) and `address` are shown in
  // the user's list of sessions.
  Result<std::string> startSession(int64_t userId, std::string_view label,
                                   std::string_view address);
  // The Set-Cookie value that removes the cookie.
  std::string clearCookie() const;

 private:
  std::string cookie(std::string_view value, int64_t maxAge) const;
  int64_t now() const;

  Store& store_;
  sys::Clock& clock_;
  HubOrigin origin_;
};

}  // namespace vorby::hub
