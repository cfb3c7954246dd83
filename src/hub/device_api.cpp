/*
 * Answers the calls of devices out of a record store and a transcript store. A device gets its
 * mesh token by one of two paths: a connection code, answered at once, or a pairing that a user
 * approves and the device's own poll then collects. Later calls carry that token, which is hashed
 * and looked up before the rest of their input is examined. The store is given hashes of secrets,
 * so a plain token leaves here only in the answer that delivers it. Bad requests become 4xx
 * answers; store failures are logged and answered 500, except conflicts and size limits, which the
 * device is told about.
 */
#include "hub/device_api.h"

#include <sodium.h>

#include <array>
#include <charconv>

#include "base/encoding.h"
#include "base/json_depth.h"
#include "base/log.h"
#include "base/plain_name.h"
#include "hub/secret_token.h"

namespace vorby::hub {

namespace {

using nlohmann::json;

// Longest text a device may send in one field (host names, versions, ids).
constexpr size_t kMaxField = 255;

JsonAnswer refuse(int status, std::string message) {
  return JsonAnswer{status, json{{"error", std::move(message)}}};
}

// A fault of the hub's own storage: logged with its cause (never a secret:
// store errors name records, not tokens), answered without it.
JsonAnswer internalError(const Error& e) {
  logf(kLogHub, "{}", e.message);
  return refuse(500, "internal error");
}

// The buffer bounds bytes at 32; 8 random bytes give an id of 16 hex digits, 16 give 32.
std::string randomHex(size_t bytes) {
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), bytes);
  return toHex(std::span<const uint8_t>(raw.data(), bytes));
}

// A WireGuard public key as devices send it: 32 bytes in standard base64.
bool isWireGuardKey(std::string_view key) {
  // 32 bytes make eleven groups of four base64 characters, the last one padded, hence 44. Testing
  // the length as well holds the text to that one spelling, whatever the decoder tolerates.
  auto bytes = fromBase64(key);
  return key.size() == 44 && bytes && bytes->size() == 32;
}

// The body's JSON object, whose every listed field is a string of at most
// kMaxField bytes (absent fields read as empty).
struct Fields {
  json object;
  // Ask only for keys that were listed to readFields: get<std::string>() throws on a value of
  // another type, and only the listed ones have been checked.
  std::string get(const char* key) const {
    auto it = object.find(key);
    return it != object.end() ? it->get<std::string>() : std::string();
  }
};

// Checks the listed keys and ignores others. An absent key passes, but an explicit null is refused
// because it is not a string.
Result<Fields> readFields(std::string_view body, std::initializer_list<const char*> keys) {
  auto j = parseJsonLimited(body, "request body");
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return failAs(ErrorKind::invalid, "request body: not a JSON object");
  for (const char* key : keys) {
    auto it = j->find(key);
    if (it == j->end()) continue;
    if (!it->is_string()) return failAs(ErrorKind::invalid, "{}: not a string", key);
    if (it->get_ref<const std::string&>().size() > kMaxField) {
      return failAs(ErrorKind::invalid, "{}: longer than {} bytes", key, kMaxField);
    }
  }
  return Fields{std::move(*j)};
}

// Decimal, non-negative, no sign or spaces: what the device writes.
std::optional<int64_t> readOffset(std::string_view text) {
  int64_t v = 0;
  // 18 digits reach at most 999999999999999999, which fits in an int64_t, so the conversion cannot
  // overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::string overlayAddress(uint32_t host) {
  return fmt::format("100.64.{}.{}", (host >> 8) & 0xff, host & 0xff);
}

// The stores and the clock are held by reference and must outlive this object. The two limiters
// are separate, so starting pairings does not use up a source's tries at codes.
DeviceApi::DeviceApi(Store& store, BlobStore& blobs, sys::Clock& clock, HubSettings settings)
    : store_(store),
      blobs_(blobs),
      clock_(clock),
      settings_(std::move(settings)),
      codeTries_({.burst = 10, .perMinute = 6}),
      pairingStarts_({.burst = 20, .perMinute = 20}) {}

// Whole seconds of wall-clock time, for the times kept in records. The limiters are given the
// monotonic clock instead, so setting the system time does not change their pace.
int64_t DeviceApi::now() const { return clock_.nowUnixNanos() / 1'000'000'000; }

// The answer shared by both ways of joining. It takes the plain token as an argument because a
// Device from the store cannot supply it.
json DeviceApi::connectAnswer(const Device& d, const std::string& owner,
                              const std::string& meshToken) const {
  return json{{"device_id", d.id},
              {"name", d.name},
              {"owner", owner},
              {"overlay_ip", overlayAddress(d.overlayHost)},
              {"overlay_cidr", kOverlayCIDR},
              {"cloud_public_key", settings_.cloudPublicKey},
              {"cloud_overlay_ip", kHubOverlayIP},
              {"mesh_url", settings_.meshUrl},
              {"mesh_token", meshToken},
              {"keepalive_sec", settings_.keepaliveSec}};
}

// Makes a device from a connection code in one call. Tests on the form of the request come first,
// then the rate limit, then the code, so a malformed request costs the caller neither a try nor
// the code.
JsonAnswer DeviceApi::enrol(std::string_view body, const std::string& from) {
  auto f = readFields(body, {"arch", "code", "hostname", "os", "public_key", "version"});
  if (!f) return refuse(400, f.error().message);
  std::string key = f->get("public_key");
  if (!isWireGuardKey(key)) return refuse(400, "public_key: not a WireGuard public key");
  // The limit comes before the code is looked at, so a guesser learns
  // nothing from the tries it is refused.
  if (!codeTries_.allow(from, clock_.monotonicMillis())) {
    return refuse(429, "too many attempts: try again in a minute");
  }
  std::string code = canonicalConnectionCode(f->get("code"));
  // An unreadable code gets the same words as an unknown or expired one, so the answer does not
  // tell them apart.
  if (code.empty()) return refuse(403, "invalid or expired code");
  int64_t t = now();
  // Looking the code up and using it up are one store call, so a code enrols one device. The outer
  // result is a storage failure, the inner optional a code that is not valid.
  auto userId = store_.takeConnectionCode(hashSecret(code), t);
  if (!userId) return internalError(userId.error());
  if (!*userId) return refuse(403, "invalid or expired code");
  auto user = store_.userById(**userId);
  if (!user) return internalError(user.error());
  if (!*user) return internalError(Error{"device without its user"});

  std::string hostname = f->get("hostname");
  Device d{.id = randomHex(8),
           .userId = **userId,
           .name = hostname.empty() ? "device" : hostname,
           .hostname = hostname,
           .os = f->get("os"),
           .arch = f->get("arch"),
           .version = f->get("version"),
           .publicKey = key,
           .createdAt = t,
           .lastSeenAt = t};
  std::string token = newSecret("vorby_mesh_");
  // The overlay host number is not set in d. The answer is therefore built from the device the
  // store returns, not from d.
  auto added = store_.addDevice(d, hashSecret(token));
  if (!added) {
    if (added.error().kind == ErrorKind::conflict) return refuse(409, added.error().message);
    return internalError(added.error());
  }
  return JsonAnswer{200, connectAnswer(*added, (*user)->name, token)};
}

// Opens a pairing and returns two values with different readers: the id goes into the link a user
// opens, the poll token stays with the device and proves that a later poll comes from it. Clearing
// out expired pairings is mere housekeeping here, so its failure does not stop the new one.
JsonAnswer DeviceApi::startPairing(std::string_view body, const std::string& from) {
  auto f = readFields(body, {"arch", "hostname", "machine_id", "os", "pubkey", "version"});
  if (!f) return refuse(400, f.error().message);
  std::string key = f->get("pubkey");
  if (!isWireGuardKey(key)) return refuse(400, "pubkey: not a WireGuard public key");
  if (!pairingStarts_.allow(from, clock_.monotonicMillis())) {
    return refuse(429, "too many pairings: try again in a minute");
  }
  int64_t t = now();
  Pairing p{.id = randomHex(16),
            .hostname = f->get("hostname"),
            .machineId = f->get("machine_id"),
            .os = f->get("os"),
            .arch = f->get("arch"),
            .version = f->get("version"),
            .publicKey = key,
            .address = from,
            .createdAt = t,
            .expiresAt = t + settings_.pairingTtlSec};
  std::string poll = newSecret("vorby_poll_");
  (void)store_.dropExpiredPairings(t);
  if (auto r = store_.addPairing(p, hashSecret(poll)); !r) return internalError(r.error());
  return JsonAnswer{200, json{{"pairId", p.id},
                              {"linkUrl", settings_.publicUrl + "/pair/" + p.id},
                              {"pollToken", poll},
                              {"expiresInSec", settings_.pairingTtlSec}}};
}

// Reports how a pairing stands and, once it is approved, hands over the mesh token a single time.
// The poll token is checked before the status is read, so knowing the id from the link is not
// enough to learn the outcome or collect the token.
JsonAnswer DeviceApi::pollPairing(const std::string& id, std::string_view authorization) {
  // Poll tokens carry 256 bits: guessing them needs no limit of its own.
  constexpr std::string_view kBearer = "Bearer ";
  auto hash = store_.pairingPollHash(id);
  if (!hash) return internalError(hash.error());
  if (!*hash) return refuse(404, "unknown pairing");
  // The prefix is tested first, so substr never starts past the end of a short header.
  if (!authorization.starts_with(kBearer) ||
      !sameHash(hashSecret(authorization.substr(kBearer.size())), **hash)) {
    return refuse(401, "bad poll token");
  }
  auto p = store_.pairingById(id);
  if (!p) return internalError(p.error());
  if (!*p) return refuse(404, "unknown pairing");
  int64_t t = now();
  const Pairing& pairing = **p;
  // Only a pending pairing is measured against the clock here. With 600 seconds allowed it reads
  // as expired from the 600th second on. One that was already delivered also reads as expired,
  // since its token cannot be shown again.
  switch (pairing.status) {
    case PairingStatus::pending:
      return JsonAnswer{200, json{{"status", t >= pairing.expiresAt ? "expired" : "pending"}}};
    case PairingStatus::denied:
      return JsonAnswer{200, json{{"status", "denied"}}};
    case PairingStatus::delivered:
      return JsonAnswer{200, json{{"status", "expired"}}};
    case PairingStatus::approved:
      break;
  }
  // Two polls may both have read "approved"; the store lets one of them through and the other is
  // told "expired". Marking comes before the token is made, otherwise the second poll would
  // replace the token the first had just handed out.
  auto won = store_.markPairingDelivered(id);
  if (!won) return internalError(won.error());
  if (!*won) return JsonAnswer{200, json{{"status", "expired"}}};
  auto device = store_.deviceById(pairing.deviceId);
  if (!device) return internalError(device.error());
  // Removed between approval and poll: nothing to hand out.
  if (!*device) return JsonAnswer{200, json{{"status", "expired"}}};
  auto user = store_.userById((*device)->userId);
  if (!user) return internalError(user.error());
  if (!*user) return internalError(Error{"device without its user"});
  std::string token = newSecret("vorby_mesh_");
  // Replaces the placeholder hash that decidePairing stored, and from here on the token in the
  // answer works.
  if (auto r = store_.setMeshToken((*device)->id, hashSecret(token)); !r) {
    return internalError(r.error());
  }
  json answer = connectAnswer(**device, (*user)->name, token);
  answer["status"] = "approved";
  return JsonAnswer{200, std::move(answer)};
}

// Records a user's choice. Status and expiry are not tested here: the store gets the time and
// returns false when the decision no longer counts. A denial passes no device, while an approval
// passes a complete one, built from what the device said when it started the pairing.
Result<bool> DeviceApi::decidePairing(const std::string& pairingId, int64_t userId, bool approve) {
  auto p = store_.pairingById(pairingId);
  if (!p) return std::unexpected(p.error());
  if (!*p) return false;
  int64_t t = now();
  if (!approve) return store_.decidePairing(pairingId, userId, false, t, nullptr, {});
  const Pairing& pairing = **p;
  Device d{.id = randomHex(8),
           .userId = userId,
           .name = pairing.hostname.empty() ? "device" : pairing.hostname,
           .hostname = pairing.hostname,
           .machineId = pairing.machineId,
           .os = pairing.os,
           .arch = pairing.arch,
           .version = pairing.version,
           .publicKey = pairing.publicKey,
           .createdAt = t,
           .lastSeenAt = t};
  // The device's token is made when its poll collects it; until then it has
  // one that nobody knows.
  return store_.decidePairing(pairingId, userId, true, t, &d,
                              hashSecret(newSecret("vorby_unused_")));
}

// An error means the store failed and an empty optional means no such device; callers answer 500
// and 401 for these, so keep them apart. A failure to record the visit is ignored, and the device
// returned still carries the last-seen time from before this call.
Result<std::optional<Device>> DeviceApi::deviceForToken(std::string_view meshToken) {
  if (meshToken.empty()) return std::optional<Device>();
  auto d = store_.deviceByMeshToken(hashSecret(meshToken));
  if (!d) return std::unexpected(d.error());
  if (*d) (void)store_.touchDevice((*d)->id, now());
  return d;
}

JsonAnswer DeviceApi::deviceConfig(std::string_view meshToken) {
  auto d = deviceForToken(meshToken);
  if (!d) return internalError(d.error());
  if (!*d) return refuse(401, "bad token");
  return JsonAnswer{200, json{{"cloud_public_key", settings_.cloudPublicKey},
                              {"cloud_overlay_ip", kHubOverlayIP},
                              {"proxy_port", 0},
                              {"proxy_scheme", ""},
                              {"proxy_ca", ""}}};
}

// Stores the summaries and answers with the transcript lengths already held, from which the device
// can tell where to go on. For a session with 3 bytes held the answer is {"have":{"s1":3}}; a
// session without any is left out.
JsonAnswer DeviceApi::putSummaries(std::string_view meshToken, std::string_view body) {
  auto d = deviceForToken(meshToken);
  if (!d) return internalError(d.error());
  if (!*d) return refuse(401, "bad token");
  auto j = parseJsonLimited(body, "request body");
  if (!j) return refuse(400, j.error().message);
  auto list = j->is_object() ? j->find("sessions") : j->end();
  // For a body that is not an object, list is end(), so it must not be dereferenced before the
  // first two tests have passed.
  if (!j->is_object() || list == j->end() || !list->is_array()) {
    return refuse(400, "sessions: not a list");
  }
  // Counts the entries as sent, including those the loop would skip, and refuses the whole push.
  if (list->size() > kMaxSessionsPerPush) {
    return refuse(413, fmt::format("sessions: more than {}", kMaxSessionsPerPush));
  }
  int64_t t = now();
  std::vector<SessionSummary> summaries;
  // Made an object explicitly, because a default json would be sent as null when nothing is held.
  json have = json::object();
  for (const auto& s : *list) {
    auto id = s.is_object() ? s.find("id") : s.end();
    // A summary the device should not have sent is left out, not fatal: the
    // others still sync.
    if (!s.is_object() || id == s.end() || !id->is_string() ||
        !isPlainName(id->get_ref<const std::string&>())) {
      continue;
    }
    const std::string& sid = id->get_ref<const std::string&>();
    // The whole entry is kept as JSON, including fields this code never looks at. Nothing is
    // stored until the loop ends, so a failed length lookup leaves the earlier summaries
    // untouched.
    summaries.push_back({(*d)->id, sid, s.dump(), t});
    auto held = blobs_.length((*d)->id, sid);
    if (!held) return internalError(held.error());
    if (*held > 0) have[sid] = *held;
  }
  if (auto r = store_.putSessionSummaries(summaries); !r) return internalError(r.error());
  return JsonAnswer{200, json{{"have", std::move(have)}}};
}

// Adds one chunk to a transcript at the offset the device names. Two limits apply: the chunk's own
// size, tested here, and the blob store's limit, which comes back as tooLarge.
JsonAnswer DeviceApi::putBlob(std::string_view meshToken, std::string_view sessionId,
                              std::string_view from, std::string_view body) {
  auto d = deviceForToken(meshToken);
  if (!d) return internalError(d.error());
  if (!*d) return refuse(401, "bad token");
  if (!isPlainName(sessionId)) return refuse(400, "invalid session id");
  auto offset = readOffset(from);
  if (!offset) return refuse(400, "bad from");
  if (body.size() > kMaxBlobBody) return refuse(413, "chunk larger than 1 MiB");
  auto r = blobs_.append((*d)->id, sessionId, *offset, body);
  if (!r) {
    if (r.error().kind == ErrorKind::tooLarge) return refuse(413, r.error().message);
    return internalError(r.error());
  }
  // A wrong offset is not a fault: 409 carries the length held, so a device that sent from=1 when
  // 3 bytes are held can resume at 3.
  return JsonAnswer{r->appended ? 200 : 409, json{{"bytes", r->length}}};
}

}  // namespace vorby::hub
