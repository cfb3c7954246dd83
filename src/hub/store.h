// What the hub keeps: users and their passkeys, the credentials it handed
// out (kept as hashes, see secret_token.h), connection codes, pairings,
// devices with their overlay addresses, and the summaries of the sessions
// that devices sync. Transcript bytes are not here: they are files (see
// blob_store.h), appended at the offsets the devices send.
//
// One interface, so that a hub of several nodes can keep the same records in
// a database server; the embedded implementation is SqliteStore. Every call
// is atomic on its own: where a check and a change must not be split (a code
// used once, a pairing decided once, an address given once) the store does
// both in one statement or transaction, since several hub threads and the
// administration commands of other processes work on the same records at
// once. Times are Unix seconds, passed in by the caller, so the store holds
// no clock. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hub/secret_token.h"

namespace vorby::hub {

struct User {
  int64_t id = 0;
  std::string name;
  bool owner = false;  // the hub's first user, made at its first start
  int64_t createdAt = 0;
};

struct Passkey {
  int64_t id = 0;
  int64_t userId = 0;
  std::string credentialId;  // raw bytes, as the authenticator gave them
  std::string publicKey;     // the COSE key, raw CBOR bytes
  int64_t signCount = 0;
  bool backupEligible = false;
  bool backedUp = false;
  std::string label;
  int64_t createdAt = 0;
  int64_t lastUsedAt = 0;
};

// What a credential the hub handed to a person is for.
enum class CredentialKind {
  webSession,   // a signed-in browser's cookie
  accessToken,  // a personal access token for scripts (Authorization: Bearer)
  signup,       // a one-time link that lets a user register a passkey
};

struct Credential {
  int64_t id = 0;
  int64_t userId = 0;
  CredentialKind kind = CredentialKind::webSession;
  std::string label;    // user agent of a browser, name of a token
  std::string address;  // where it was made from
  int64_t createdAt = 0;
  int64_t expiresAt = 0;  // 0: does not expire
  int64_t lastUsedAt = 0;
};

struct Device {
  std::string id;  // plain lower-case letters and digits: it appears in URLs and paths
  int64_t userId = 0;
  std::string name;
  std::string hostname;
  std::string machineId;
  std::string os;
  std::string arch;
  std::string version;
  std::string publicKey;  // WireGuard public key, standard base64
  // The device's host number in the overlay 100.64.0.0/16 (2 … 65534; the
  // hub is 1): given by the store, unique among living devices.
  uint32_t overlayHost = 0;
  int64_t createdAt = 0;
  int64_t lastSeenAt = 0;
};

// A pairing is pending until a user decides; an approved one is delivered
// once, to the first poll after the approval, which takes the device's mesh
// token with it (the token exists nowhere else, so it cannot be handed out
// twice).
enum class PairingStatus { pending, approved, denied, delivered };

struct Pairing {
  std::string id;
  std::string hostname;
  std::string machineId;
  std::string os;
  std::string arch;
  std::string version;
  std::string publicKey;
  std::string address;  // where the device asked from, shown to the approver
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  PairingStatus status = PairingStatus::pending;
  int64_t decidedBy = 0;  // the user who approved or denied, else 0
  std::string deviceId;   // the device made on approval
};

// One session as its device last described it; the summary is the device's
// JSON object, kept as text and handed back as it came.
struct SessionSummary {
  std::string deviceId;
  std::string sessionKey;
  std::string summaryJson;
  int64_t updatedAt = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Users. Names are unique: a taken name is an error of kind conflict.
  virtual Result<User> addUser(const std::string& name, bool owner, int64_t now) = 0;
  virtual Result<std::optional<User>> userById(int64_t id) = 0;
  virtual Result<std::optional<User>> userByName(const std::string& name) = 0;
  virtual Result<std::vector<User>> users() = 0;

  // Passkeys. A credential id is unique across the hub (conflict otherwise).
  virtual Result<Passkey> addPasskey(const Passkey& p) = 0;
  virtual Result<std::optional<Passkey>> passkeyByCredentialId(const std::string& credentialId) = 0;
  virtual Result<std::vector<Passkey>> passkeysOf(int64_t userId) = 0;
  // Records a sign-in: the counter moves from `seen` to `next` only when it
  // still reads `seen`, so two sign-ins racing with one counter value cannot
  // both pass. False when it moved meanwhile.
  virtual Result<bool> recordPasskeyUse(int64_t passkeyId, int64_t seen, int64_t next,
                                        int64_t now) = 0;
  // Removes one of the user's passkeys, unless it is their last: a user
  // without a passkey could never sign in again (conflict). notFound when it
  // is not theirs.
  virtual Result<void> removePasskey(int64_t userId, int64_t passkeyId) = 0;

  // Credentials: the secret's hash is the key; the secret itself is never here.
  virtual Result<Credential> addCredential(const Credential& c, const TokenHash& hash) = 0;
  // The credential of that kind and hash, when it has not expired at `now`.
  virtual Result<std::optional<Credential>> credentialByHash(CredentialKind kind,
                                                             const TokenHash& hash,
                                                             int64_t now) = 0;
  virtual Result<void> touchCredential(int64_t id, int64_t now) = 0;
  // Marks the credential used at `now` and moves its expiry to `expiresAt`
  // (a signed-in browser's session lasts as long as it keeps being used).
  virtual Result<void> renewCredential(int64_t id, int64_t now, int64_t expiresAt) = 0;
  virtual Result<std::vector<Credential>> credentialsOf(int64_t userId, CredentialKind kind) = 0;
  // notFound when the credential is not the user's.
  virtual Result<void> revokeCredential(int64_t userId, int64_t credentialId) = 0;
  // Uses up a one-time credential (a sign-up link): the user it was for, once;
  // nullopt when it is unknown, expired or already used.
  virtual Result<std::optional<int64_t>> takeCredential(CredentialKind kind, const TokenHash& hash,
                                                        int64_t now) = 0;

  // Connection codes: single use, expiring.
  virtual Result<void> addConnectionCode(int64_t userId, const TokenHash& hash, int64_t expiresAt,
                                         int64_t now) = 0;
  // The user a code was made for, once; nullopt when unknown, used or expired.
  virtual Result<std::optional<int64_t>> takeConnectionCode(const TokenHash& hash, int64_t now) = 0;

  // Devices. addDevice gives the device its overlay host number (the lowest
  // free one) and keeps the hash of its mesh token; an error of kind conflict
  // when the overlay is full or the public key belongs to another device.
  virtual Result<Device> addDevice(const Device& d, const TokenHash& meshToken) = 0;
  virtual Result<std::optional<Device>> deviceById(const std::string& id) = 0;
  virtual Result<std::optional<Device>> deviceByMeshToken(const TokenHash& hash) = 0;
  // The user's devices, or every device when userId is 0; in order of creation.
  virtual Result<std::vector<Device>> devices(int64_t userId) = 0;
  // Gives the device a new mesh token; the old one stops working.
  virtual Result<void> setMeshToken(const std::string& deviceId, const TokenHash& hash) = 0;
  virtual Result<void> touchDevice(const std::string& deviceId, int64_t now) = 0;
  // Removes the device with its session summaries; notFound when unknown.
  virtual Result<void> removeDevice(const std::string& deviceId) = 0;
  // A number that changes whenever a device is added, removed or given a new
  // token, also by another process: the hub polls it to follow removals made
  // by the administration commands while it runs.
  virtual Result<int64_t> devicesRevision() = 0;

  // Pairings.
  virtual Result<void> addPairing(const Pairing& p, const TokenHash& pollToken) = 0;
  virtual Result<std::optional<Pairing>> pairingById(const std::string& id) = 0;
  // The hash of the pairing's poll token, for the poller's check.
  virtual Result<std::optional<TokenHash>> pairingPollHash(const std::string& id) = 0;
  // Decides a pending pairing that has not expired at `now`, once: false when
  // it was already decided or has expired. On approval `device` (with its
  // mesh token's hash) is added in the same transaction.
  virtual Result<bool> decidePairing(const std::string& id, int64_t userId, bool approve,
                                     int64_t now, const Device* device,
                                     const TokenHash& meshToken) = 0;
  // Marks an approved pairing delivered, once: false when it was not
  // approved or was delivered already.
  virtual Result<bool> markPairingDelivered(const std::string& id) = 0;
  // Drops pairings that expired before `now`; how many went.
  virtual Result<int64_t> dropExpiredPairings(int64_t now) = 0;

  // The hub's own settings that outlive a run (its public URL, which the
  // administration commands put into the links they print).
  virtual Result<std::optional<std::string>> setting(const std::string& name) = 0;
  virtual Result<void> setSetting(const std::string& name, const std::string& value) = 0;

  // Synced session summaries, replaced per session.
  virtual Result<void> putSessionSummaries(const std::vector<SessionSummary>& s) = 0;
  virtual Result<std::vector<SessionSummary>> sessionSummaries(const std::string& deviceId) = 0;
};

}  // namespace vorby::hub
