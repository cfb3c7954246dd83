// VAPID (RFC 8292): the application server proves to a push service that a
// push comes from the holder of the key the browser subscribed with. Each
// request carries "Authorization: vapid t=<JWT>, k=<public key>", the JWT an
// ES256 token (RFC 7515/7519) whose claims name the push service's origin
// (aud), an expiry (exp, at most 24 hours ahead) and a contact (sub).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "webpush/p256.h"

namespace vorby::webpush {

// RFC 8292 section 2: push services refuse tokens that expire more than 24 hours ahead.
inline constexpr int64_t kMaxVapidLifetimeSeconds = 24 * 3600;

struct VapidClaims {
  std::string aud;  // the push service's origin: "https://host[:port]"
  int64_t exp = 0;  // seconds since the Unix epoch
  std::string sub;  // "mailto:..." or an https URL
};

// The origin (scheme://host[:port], lower case) of a push endpoint URL, which
// is the token's audience. Error "not an https URL" for anything else.
Result<std::string> endpointOrigin(std::string_view endpoint);

// A signed token for these claims. Refused: an exp not after now or more than
// 24 h after it, an aud that is not an https origin, a sub that is neither a
// mailto: address nor an https URL.
Result<std::string> vapidToken(const P256Key& key, const VapidClaims& claims, int64_t now);

// The Authorization header value for a token made with key.
std::string vapidAuthorization(std::string_view token, const P256Key& key);

// What a push service checks (the stand-in push service of tests): the header
// is "vapid t=..., k=...", k a P-256 point, the token's signature made by k,
// its header ES256, its aud the expected origin, exp in (now, now + 24 h],
// sub present. Returns the claims and the key's public point.
struct VerifiedVapid {
  VapidClaims claims;
  std::string publicKey;  // raw 65 bytes
};
Result<VerifiedVapid> verifyVapidAuthorization(std::string_view header, std::string_view aud,
                                               int64_t now);

}  // namespace vorby::webpush
