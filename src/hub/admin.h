// The hub's administration, for whoever can read its data folder: the
// `vorby hub user add | code | token | devices | remove` commands and the
// owner made at the first start. Each works on the records directly, so it
// works whether or not the hub runs (a running hub notices removed devices
// through the store's devices revision). Secrets are made here and returned
// once to be printed; the store keeps their hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/blob_store.h"
#include "hub/store.h"
#include "sys/clock.h"

namespace vorby::hub {

struct Admin {
  Store& store;
  BlobStore& blobs;
  sys::Clock& clock;
  std::string publicUrl;  // without a trailing "/"
};

// The name of the user made at the first start.
inline constexpr std::string_view kOwnerName = "owner";
// How long a sign-up link may be used.
inline constexpr int64_t kSignupTtlSec = 24 * 3600;
// Connection codes: one hour unless asked otherwise, at most a month.
inline constexpr int64_t kDefaultCodeTtlSec = 3600;
inline constexpr int64_t kMaxCodeTtlSec = 30 * 24 * 3600;

// A user name: 1 to 64 letters, digits, '.', '_' or '-'; an error that says so.
Result<void> checkUserName(std::string_view name);

// A duration as Go writes one ("90s", "45m", "1h30m", "2h"): whole seconds,
// at least 1 minute and at most kMaxCodeTtlSec.
Result<int64_t> parseTtl(std::string_view text);

// Makes the user and answers the sign-up link for their first passkey.
Result<std::string> addUser(Admin& a, const std::string& name);

// At the first start, when the hub has no user: makes the owner and answers
// their sign-up link; nullopt when there are users already.
Result<std::optional<std::string>> ensureOwner(Admin& a);

// A new sign-up link for a user who exists (the owner whose first link
// expired unused); earlier links stay valid until they expire.
Result<std::string> newSignupLink(Admin& a, const std::string& user);

// A connection code for the user, valid for ttlSec.
Result<std::string> newCode(Admin& a, const std::string& user, int64_t ttlSec);

// A personal access token for the user (it does not expire; revoked from the
// app or by removing the user).
Result<std::string> newAccessToken(Admin& a, const std::string& user);

struct DeviceRow {
  Device device;
  std::string owner;
};
Result<std::vector<DeviceRow>> listDevices(Admin& a);

// Removes the device, its summaries and its synced transcripts.
Result<void> removeDevice(Admin& a, const std::string& deviceId);

}  // namespace vorby::hub
