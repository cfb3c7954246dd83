/*
 * Turns a subscription, a plaintext and delivery options into a complete POST, without sending it.
 * The endpoint and options are checked first, then the token is signed and the body encrypted, and
 * the headers are put together last. The first step that fails ends the call with its error, so no
 * partly filled request is returned.
 */
#include "webpush/push_request.h"

#include <cctype>

#include "base/text.h"
#include "webpush/vapid.h"

namespace vorby::webpush {
namespace {

// An empty topic passes and means that no Topic header is sent. The cast is needed because isalnum
// is undefined for negative char values.
bool isTopic(std::string_view t) {
  if (t.size() > 32) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

Result<PushRequest> buildPushRequest(std::string_view endpoint, const SubscriptionKeys& to,
                                     std::string_view plaintext, const P256Key& vapidKey,
                                     const PushOptions& options, int64_t now,
                                     const EncryptOptions& encrypt) {
  auto origin = endpointOrigin(endpoint);
  if (!origin) return wrapErr(origin, "endpoint");
  if (options.ttlSeconds < 0) return failAs(ErrorKind::invalid, "ttl below 0");
  const std::string& u = options.urgency;
  if (u != "very-low" && u != "low" && u != "normal" && u != "high")
    return failAs(ErrorKind::invalid, "urgency {} is none of very-low, low, normal, high",
                  goQuote(u));
  if (!isTopic(options.topic))
    return failAs(ErrorKind::invalid,
                  "topic: at most 32 letters, digits, \"-\" and \"_\" (RFC 8030 section 5.4)");
  // The audience is the endpoint's origin, not its full URL. Lifetime and subject are not checked
  // above because vapidToken refuses bad ones itself.
  auto token =
      vapidToken(vapidKey, {*origin, now + options.tokenLifetimeSeconds, options.subject}, now);
  if (!token) return std::unexpected(token.error());
  auto body = encryptMessage(plaintext, to, encrypt);
  if (!body) return std::unexpected(body.error());
  PushRequest r{std::string(endpoint), {}, std::move(*body)};
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"Content-Encoding", "aes128gcm"},
               {"TTL", std::to_string(options.ttlSeconds)},
               {"Urgency", u},
               {"Authorization", vapidAuthorization(*token, vapidKey)}};
  if (!options.topic.empty()) r.headers.emplace_back("Topic", options.topic);
  return r;
}

}  // namespace vorby::webpush
