/*
 * Makes VAPID tokens and checks them as a push service would. Signing goes from endpointOrigin,
 * which gives the audience, through vapidToken to vapidAuthorization, which adds the public key.
 * Verification runs the other way: it splits the header, rebuilds the key from k, checks the
 * signature, and only then parses the JSON and judges the claims. The caller passes in the current
 * time, so no function here reads a clock.
 */
#include "webpush/vapid.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "webpush/b64url.h"

namespace vorby::webpush {
namespace {

// A compact JWS of these sizes is a few hundred characters; anything far
// longer is refused before it is decoded.
constexpr size_t kMaxHeader = 2048;

bool validSub(std::string_view sub) {
  return (sub.starts_with("mailto:") && sub.size() > 7 &&
          sub.find('@') != std::string_view::npos) ||
         (sub.starts_with("https://") && sub.size() > 8);
}

}  // namespace

Result<std::string> endpointOrigin(std::string_view endpoint) {
  constexpr std::string_view kScheme = "https://";
  if (endpoint.size() < kScheme.size() ||
      toLowerASCII(endpoint.substr(0, kScheme.size())) != kScheme)
    return failAs(ErrorKind::invalid, "not an https URL");
  std::string_view rest = endpoint.substr(kScheme.size());
  // Without a path, query or fragment find_first_of gives npos, and substr then takes all of rest.
  // An "@" is refused below because user information is not part of an origin.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string_view::npos)
    return failAs(ErrorKind::invalid, "not an https URL");
  std::string origin = "https://" + toLowerASCII(host);
  // The default port is left out of an origin's serialisation.
  if (origin.ends_with(":443")) origin.resize(origin.size() - 4);
  return origin;
}

Result<std::string> vapidToken(const P256Key& key, const VapidClaims& claims, int64_t now) {
  if (claims.exp <= now || claims.exp - now > kMaxVapidLifetimeSeconds)
    return failAs(ErrorKind::invalid, "vapid: exp must lie within 24 hours from now");
  // An aud must already be in the form endpointOrigin gives. A path, an upper-case host or an
  // explicit ":443" makes the two differ and is refused, since the verifier compares audiences as
  // plain strings.
  auto origin = endpointOrigin(claims.aud);
  if (!origin || *origin != claims.aud)
    return failAs(ErrorKind::invalid, "vapid: aud {} is not an https origin", goQuote(claims.aud));
  if (!validSub(claims.sub))
    return failAs(ErrorKind::invalid, "vapid: sub must be a mailto: address or an https URL");
  // ordered_json keeps the members in the order written here, so the encoded text has a fixed
  // layout.
  nlohmann::ordered_json header = {{"typ", "JWT"}, {"alg", "ES256"}};
  nlohmann::ordered_json body = {{"aud", claims.aud}, {"exp", claims.exp}, {"sub", claims.sub}};
  std::string input = b64urlEncode(header.dump()) + "." + b64urlEncode(body.dump());
  // The signature covers the encoded text including the dot between the parts, not the JSON. A key
  // without its private half fails here.
  auto sig = key.signJws(input);
  if (!sig) return wrapErr(sig, "vapid");
  return input + "." + b64urlEncode(*sig);
}

std::string vapidAuthorization(std::string_view token, const P256Key& key) {
  return fmt::format("vapid t={}, k={}", token, b64urlEncode(key.publicBytes()));
}

Result<VerifiedVapid> verifyVapidAuthorization(std::string_view header, std::string_view aud,
                                               int64_t now) {
  if (header.size() > kMaxHeader) return failAs(ErrorKind::tooLarge, "vapid: header too long");
  std::string_view t, k;
  if (!header.starts_with("vapid ")) return failAs(ErrorKind::invalid, "vapid: not a vapid header");
  for (auto part : split(header.substr(6), ",")) {
    std::string_view p = trimSpace(part);
    if (p.starts_with("t="))
      t = p.substr(2);
    else if (p.starts_with("k="))
      k = p.substr(2);
  }
  if (t.empty() || k.empty()) return failAs(ErrorKind::invalid, "vapid: t= and k= are required");
  auto point = b64urlDecode(k);
  if (!point) return failAs(ErrorKind::invalid, "vapid: k: not valid base64url");
  auto key = P256Key::fromPublic(*point);
  if (!key) return wrapErr(key, "vapid: k");
  // A compact JWS has three parts, so two different dots are needed; a single dot makes d1 equal
  // d2.
  size_t d1 = t.find('.'), d2 = t.rfind('.');
  if (d1 == std::string_view::npos || d1 == d2)
    return failAs(ErrorKind::invalid, "vapid: token is not a compact JWS");
  // The signature is checked over the text exactly as received, before either part is decoded, so
  // later errors about the claims concern content that the holder of k signed.
  auto sig = b64urlDecode(t.substr(d2 + 1));
  if (!sig || !key->verifyJws(t.substr(0, d2), *sig))
    return failAs(ErrorKind::invalid, "vapid: bad signature");
  auto headText = b64urlDecode(t.substr(0, d1));
  auto bodyText = b64urlDecode(t.substr(d1 + 1, d2 - d1 - 1));
  if (!headText || !bodyText)
    return failAs(ErrorKind::invalid, "vapid: token is not a compact JWS");
  // With exceptions turned off, malformed JSON gives a discarded value, which fails the is_object
  // tests below.
  auto head = nlohmann::json::parse(*headText, nullptr, false);
  auto body = nlohmann::json::parse(*bodyText, nullptr, false);
  // The token's alg does not choose the algorithm: verifyJws has already checked an ES256
  // signature, and the header must agree with it.
  if (!head.is_object() || head.value("alg", "") != "ES256")
    return failAs(ErrorKind::invalid, "vapid: alg must be ES256");
  if (!body.is_object() || !body.contains("aud") || !body["aud"].is_string() ||
      !body.contains("exp") || !body["exp"].is_number_integer() || !body.contains("sub") ||
      !body["sub"].is_string())
    return failAs(ErrorKind::invalid, "vapid: claims aud, exp and sub are required");
  VerifiedVapid out{
      {body["aud"].get<std::string>(), body["exp"].get<int64_t>(), body["sub"].get<std::string>()},
      std::move(*point)};
  if (out.claims.aud != aud)
    return failAs(ErrorKind::invalid, "vapid: aud {} is not {}", goQuote(out.claims.aud),
                  goQuote(aud));
  // The end of the window is treated differently on each side: exp equal to now is expired, while
  // exp exactly 86400 seconds ahead is still accepted.
  if (out.claims.exp <= now) return failAs(ErrorKind::invalid, "vapid: token expired");
  if (out.claims.exp - now > kMaxVapidLifetimeSeconds)
    return failAs(ErrorKind::invalid, "vapid: exp more than 24 hours ahead");
  return out;
}

}  // namespace vorby::webpush
