// The hub's side of every call a device makes over HTTP: enrolment with a
// connection code, pairing (start, poll; the approval is a signed-in user's),
// the device configuration, and the session sync (summaries, transcript
// tails). Each call takes what the route read (body, query values, the
// caller's address) and gives the status and JSON object to answer, exactly
// as `vorby connect` reads them; nothing here knows HTTP.
//
// What it trusts: nothing a device sends. Keys must be WireGuard keys, ids
// plain names, offsets decimal numbers, texts bounded; the mesh token is the
// only credential of a device, looked up by its hash. Codes and poll tokens
// are tried at most a few times a minute per source address.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "hub/attempt_limiter.h"
#include "hub/blob_store.h"
#include "hub/store.h"
#include "sys/clock.h"

namespace vorby::hub {

// What the hub tells devices about itself, fixed for a run.
struct HubSettings {
  std::string publicUrl;       // base URL people and devices use, without a trailing "/"
  std::string meshUrl;         // the tunnel WebSocket's URL (wss:// on the public URL's host)
  std::string cloudPublicKey;  // the hub's WireGuard public key, standard base64
  int keepaliveSec = 25;
  int64_t pairingTtlSec = 600;  // how long a pairing link may be approved
};

// The hub's own overlay address and the overlay's range; device addresses are
// 100.64.<host / 256>.<host % 256>.
inline constexpr std::string_view kHubOverlayIP = "100.64.0.1";
inline constexpr std::string_view kOverlayCIDR = "100.64.0.0/16";
std::string overlayAddress(uint32_t host);

// Bodies the routes accept, read before any of this is called.
inline constexpr size_t kMaxEnrolBody = 64 * 1024;
inline constexpr size_t kMaxSummariesBody = 8 << 20;
// A device sends transcripts in chunks of at most 1 MiB.
inline constexpr size_t kMaxBlobBody = 1 << 20;
// Sessions one summary push may list.
inline constexpr size_t kMaxSessionsPerPush = 20000;

struct JsonAnswer {
  int status = 200;
  nlohmann::json body;
};

class DeviceApi {
 public:
  DeviceApi(Store& store, BlobStore& blobs, sys::Clock& clock, HubSettings settings);

  // POST /connect
  JsonAnswer enrol(std::string_view body, const std::string& from);
  // POST /api/pair/start
  JsonAnswer startPairing(std::string_view body, const std::string& from);
  // GET /api/pair/poll?id=…, with the Authorization header as it came.
  JsonAnswer pollPairing(const std::string& id, std::string_view authorization);
  // GET /api/device/config?token=…
  JsonAnswer deviceConfig(std::string_view meshToken);
  // POST /api/device/sessions?token=…
  JsonAnswer putSummaries(std::string_view meshToken, std::string_view body);
  // PUT /api/device/sessions/<sid>/blob?token=…&from=…
  JsonAnswer putBlob(std::string_view meshToken, std::string_view sessionId, std::string_view from,
                     std::string_view body);

  // A signed-in user's decision on a pairing: approval makes the device
  // (owned by that user) at once; its mesh token goes to the device's next
  // poll. False when the pairing is unknown, decided or expired.
  Result<bool> decidePairing(const std::string& pairingId, int64_t userId, bool approve);

  // The device a mesh token belongs to (nullopt for none), seen now.
  Result<std::optional<Device>> deviceForToken(std::string_view meshToken);

 private:
  int64_t now() const;
  nlohmann::json connectAnswer(const Device& d, const std::string& owner,
                               const std::string& meshToken) const;

  Store& store_;
  BlobStore& blobs_;
  sys::Clock& clock_;
  HubSettings settings_;
  AttemptLimiter codeTries_;
  AttemptLimiter pairingStarts_;
};

}  // namespace vorby::hub
