// One push message as the application server hands it to a push service
// (RFC 8030 section 5): a POST to the subscription's endpoint whose body is the
// aes128gcm message (message.h) and whose headers say how long the service may
// keep it (TTL), how urgently to deliver it (Urgency), which undelivered message
// it replaces (Topic) and who sends it (VAPID, vapid.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "webpush/message.h"
#include "webpush/p256.h"

namespace vorby::webpush {

struct PushOptions {
  int64_t ttlSeconds = 24 * 3600;
  std::string urgency = "normal";  // "very-low", "low", "normal" or "high"
  // Replaces an undelivered message of the same topic: at most 32 characters
  // of the base64url alphabet (RFC 8030 section 5.4); empty for none.
  std::string topic;
  std::string subject;                       // the VAPID sub: "mailto:..." or an https URL
  int64_t tokenLifetimeSeconds = 12 * 3600;  // the VAPID token's exp, from now
};

struct PushRequest {
  std::string url;  // the endpoint
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The request that delivers plaintext to a subscription. Errors: an endpoint
// that is not https, bad keys, a payload too large, a TTL below 0, an unknown
// urgency, a topic that is too long or outside the alphabet, a bad subject.
// `encrypt` fixes the salt and sender key for tests; leave it empty otherwise.
Result<PushRequest> buildPushRequest(std::string_view endpoint, const SubscriptionKeys& to,
                                     std::string_view plaintext, const P256Key& vapidKey,
                                     const PushOptions& options, int64_t now,
                                     const EncryptOptions& encrypt = {});

}  // namespace vorby::webpush
