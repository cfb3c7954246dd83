/*
 * Decides whether an HTTP request may go on and who is making it. The public URL is first reduced
 * to one canonical origin, which every later Host and Origin check is compared with. admit() runs
 * those checks around signedIn(), which turns a bearer token or a session cookie into a user by
 * looking up the secret's hash in the store. startSession() creates the record and the cookie that
 * signedIn() later finds and renews.
 */
#include "hub/web_auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "http/answer.h"
#include "http/host_guard.h"
#include "hub/secret_token.h"

namespace vorby::hub {

namespace {

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The token of an "Authorization: Bearer <token>" header; empty otherwise.
std::string_view bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // "Bearer " with nothing after it stops here; with only spaces after it, the trimming below
  // leaves the same empty result.
  if (authorization.size() <= kScheme.size() ||
      !iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  // A view into the caller's string, which must outlive it.
  std::string_view t = authorization.substr(kScheme.size());
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

bool changesState(http::verb m) {
  // Any other method, an unknown one included, counts as a change and so gets the stricter Origin
  // check.
  return m != http::verb::get && m != http::verb::head && m != http::verb::options;
}

// A WebSocket handshake is a GET, so changesState() alone would let it past the Origin check.
bool isUpgrade(const http::Exchange& ex) { return iequals(ex.header("Upgrade"), "websocket"); }

}  // namespace

Result<HubOrigin> hubOriginFromUrl(std::string_view url) {
  HubOrigin o;
  std::string_view rest;
  if (url.starts_with("https://")) {
    o.secure = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return failAs(ErrorKind::invalid, "public URL: not a URL: {}", url);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  o.host = http::authorityHost(authority);
  if (o.host.empty()) return failAs(ErrorKind::invalid, "public URL: not a URL: {}", url);
  // authorityHost keeps the host's length (it only folds case), so the rest is ":port" or nothing.
  std::string_view after = authority.substr(o.host.size());
  // Leading zeros go but the last digit stays: "0443" becomes "443", "000" becomes "0".
  std::string port = after.starts_with(':') ? std::string(after.substr(1)) : std::string();
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  // Browsers leave the scheme's default port out of Origin, and admit() compares whole strings, so
  // it must be left out here too.
  if (port == (o.secure ? "443" : "80")) port.clear();
  o.origin = fmt::format("{}://{}{}{}", o.secure ? "https" : "http", o.host,
                         port.empty() ? "" : ":", port);
  o.loopback = isLoopbackHost(o.host);
  return o;
}

// The first cookie of that exact name wins; a missing one and an empty one both give "". For "a=1;
// k=\"v\"" and the name k, the result is v without its quotes.
std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    // Moves on before the pair is examined, so the continue below cannot loop forever.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string_view v = pair.substr(eq + 1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

WebAuth::WebAuth(Store& store, sys::Clock& clock, HubOrigin origin)
    : store_(store), clock_(clock), origin_(std::move(origin)) {}

int64_t WebAuth::now() const { return clock_.nowUnixNanos() / 1'000'000'000; }

// Ports are ignored. A hub on a loopback origin answers to all three loopback names, whichever its
// URL uses.
bool WebAuth::allowsHost(std::string_view hostHeader) const {
  std::string host = http::authorityHost(hostHeader);
  if (host.empty()) return false;
  if (origin_.loopback) return isLoopbackHost(host);
  return host == origin_.host;
}

// An error means the store failed; an empty optional means nobody is signed in. An Authorization
// header settles the matter alone: if it is bad, the cookie is not tried.
Result<std::optional<SignedIn>> WebAuth::signedIn(http::Exchange& ex, bool renewCookie) {
  std::string authorization = ex.header("Authorization");
  if (!authorization.empty()) {
    std::string_view token = bearerToken(authorization);
    if (token.empty()) return std::optional<SignedIn>();
    auto c = store_.credentialByHash(CredentialKind::accessToken, hashSecret(token), now());
    if (!c) return std::unexpected(c.error().wrap("access token"));
    if (!*c) return std::optional<SignedIn>();
    auto u = store_.userById((*c)->userId);
    if (!u) return std::unexpected(u.error().wrap("access token"));
    if (!*u) return std::optional<SignedIn>();
    int64_t t = now();
    // Written only once the last use is kTouchEverySec old, which spares the store a write per
    // request; a failed write does not refuse the request.
    if (t - (*c)->lastUsedAt >= kTouchEverySec) (void)store_.touchCredential((*c)->id, t);
    return SignedIn{**u, (*c)->id, CredentialKind::accessToken};
  }
  std::string value = cookieValue(ex.header("Cookie"), kSessionCookie);
  if (value.empty()) return std::optional<SignedIn>();
  int64_t t = now();
  auto c = store_.credentialByHash(CredentialKind::webSession, hashSecret(value), t);
  if (!c) return std::unexpected(c.error().wrap("session"));
  if (!*c) return std::optional<SignedIn>();
  auto u = store_.userById((*c)->userId);
  if (!u) return std::unexpected(u.error().wrap("session"));
  if (!*u) return std::optional<SignedIn>();
  if (t - (*c)->lastUsedAt >= kTouchEverySec) {
    // Slides the session's end and the cookie's with it; a failure here
    // leaves the session as it was, which is no reason to refuse the request.
    if (store_.renewCredential((*c)->id, t, t + kSessionTtlSec) && renewCookie) {
      ex.setDefaultHeader("Set-Cookie", cookie(value, kSessionTtlSec));
    }
  }
  return SignedIn{**u, (*c)->id, CredentialKind::webSession};
}

// An empty outer optional means the refusal has already been answered and the caller must stop; an
// empty inner one means admitted without a sign-in.
std::optional<std::optional<SignedIn>> WebAuth::admit(http::Exchange& ex, Access access,
                                                      bool renewCookie) {
  if (!allowsHost(ex.header("Host"))) {
    http::ctrlErr(ex, http::status::forbidden, "host not allowed");
    return std::nullopt;
  }
  const bool needsOrigin = changesState(ex.method()) || isUpgrade(ex);
  std::string origin = ex.header("Origin");
  if (needsOrigin && !origin.empty() && origin != origin_.origin) {
    http::ctrlErr(ex, http::status::forbidden, "origin not allowed");
    return std::nullopt;
  }
  auto who = signedIn(ex, renewCookie);
  if (!who) {
    http::ctrlError(ex, who.error());
    return std::nullopt;
  }
  // Browsers attach cookies by themselves but not bearer tokens, so only an access token excuses a
  // missing Origin. This has to follow signedIn(), which tells the kind.
  if (needsOrigin && origin.empty() && !(*who && (*who)->kind == CredentialKind::accessToken)) {
    http::ctrlErr(ex, http::status::forbidden, "origin not allowed");
    return std::nullopt;
  }
  if (access == Access::signedIn && !*who) {
    http::ctrlErr(ex, http::status::unauthorized, "not signed in");
    return std::nullopt;
  }
  return std::move(*who);
}

// Returns the Set-Cookie value, the only place the secret itself appears: the store gets its hash.
// Record and cookie expire after the same kSessionTtlSec.
Result<std::string> WebAuth::startSession(int64_t userId, std::string_view label,
                                          std::string_view address) {
  std::string secret = newSecret("vorby_session_");
  int64_t t = now();
  Credential c{.userId = userId,
               .kind = CredentialKind::webSession,
               .label = std::string(label.substr(0, 200)),
               .address = std::string(address),
               .createdAt = t,
               .expiresAt = t + kSessionTtlSec,
               .lastUsedAt = t};
  if (auto r = store_.addCredential(c, hashSecret(secret)); !r) {
    return std::unexpected(r.error().wrap("session"));
  }
  return cookie(secret, kSessionTtlSec);
}

// Max-Age=0 makes the browser drop the cookie; the session's record in the store is untouched.
std::string WebAuth::clearCookie() const { return cookie("", 0); }

std::string WebAuth::cookie(std::string_view value, int64_t maxAge) const {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", kSessionCookie,
                     value, maxAge, origin_.secure ? "; Secure" : "");
}

}  // namespace vorby::hub
