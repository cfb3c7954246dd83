// The routes a signed-in person uses for their machines, as JSON for the web
// app and for scripts:
//
//   GET  /api/machines                    the user's devices with their synced sessions
//   GET  /api/machines/<id>/sessions/<sid>/transcript   the synced bytes (Range)
//   GET  /api/pairings/<id>               a pending pairing, for its approval page
//   POST /api/pairings/<id>/approve, /deny
//
// Everything is the owner's only: another user's device answers 404 exactly
// like one that does not exist, so ids cannot be probed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/router.h"
#include "hub/blob_store.h"
#include "hub/device_api.h"
#include "hub/store.h"
#include "hub/web_auth.h"
#include "sys/clock.h"

namespace vorby::hub {

// Whether a device's tunnel is up now.
using OnlineCheck = std::function<bool(const std::string& deviceId)>;

// A transcript is sent in pieces of this size, never held whole.
inline constexpr int64_t kTranscriptPiece = 1 << 20;

class MachineRoutes {
 public:
  // `online` may be empty: every device then reads as offline.
  MachineRoutes(Store& store, BlobStore& blobs, DeviceApi& devices, WebAuth& auth,
                sys::Clock& clock, OnlineCheck online = {});

  // Sets the check before the routes serve (the tunnels come up after).
  void setOnlineCheck(OnlineCheck online) { online_ = std::move(online); }

  // The routes; this object must outlive them.
  std::vector<http::Route> routes();

 private:
  void machines(http::Exchange& ex, const SignedIn& who);
  void transcript(http::Exchange& ex, const SignedIn& who);
  void pairing(http::Exchange& ex, const SignedIn& who);
  void decide(http::Exchange& ex, const SignedIn& who);
  // The user's device of that id; answers 404 and returns nullopt otherwise.
  std::optional<Device> ownDevice(http::Exchange& ex, const SignedIn& who, const std::string& id);
  int64_t now() const;

  Store& store_;
  BlobStore& blobs_;
  DeviceApi& devices_;
  WebAuth& auth_;
  sys::Clock& clock_;
  OnlineCheck online_;
};

}  // namespace vorby::hub
