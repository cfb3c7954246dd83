// The six calls this device makes to the hub, each as one typed function:
// what it sends (method, path, body, credential, deadline, answer limit) and
// how its answer reads. What a status or a failure means to the user is the
// caller's (enroll.h, tunnel.h, syncer.h): these only speak the wire.
//
//   POST /connect                              enrol with a code
//   POST /api/pair/start                       ask for a pairing link
//   GET  /api/pair/poll?id=…                   poll the pairing (poll token as bearer)
//   GET  /api/device/config?token=…            the hub's key and address, the proxy
//   POST /api/device/sessions?token=…          session summaries; answers what the hub holds
//   PUT  /api/device/sessions/<id>/blob?…      transcript bytes from an offset
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"
#include "https/client.h"
#include "mesh/hub_assignment.h"

namespace vorby::mesh {

// The architecture name sent to the hub ("amd64", "arm64", ...), fixed at build time.
std::string_view buildArch();

struct pairStartResp {
  std::string PairID;
  std::string LinkURL;
  std::string PollToken;
  int64_t ExpiresInSec = 0;
};

struct pairPollResp {
  std::string Status;
  HubAssignment Resp;
};

namespace hubapi {

// An enrolment or a pairing start may make the hub do real work; a poll and
// the configuration are lookups; a sync call may make the hub write.
inline constexpr std::chrono::milliseconds kEnrollDeadline{20000};
inline constexpr std::chrono::milliseconds kPollDeadline{15000};
inline constexpr std::chrono::milliseconds kConfigDeadline{10000};
inline constexpr std::chrono::milliseconds kSyncDeadline{30000};
// The summary answer names every session the hub holds, so it may outgrow the
// default answer limit on a machine with many thousands of sessions.
inline constexpr size_t kMaxSummaryAnswer = size_t{8} << 20;
// An upload's answer is one small object; only this much of it is read.
inline constexpr size_t kMaxBlobAnswer = 1024;

// The hub: scheme ("http" or "https") and host as the device was given them;
// it refers to the caller's strings, which outlive the call.
struct Hub {
  const std::string& scheme;
  const std::string& host;
};

struct ConnectRequest {
  std::string code, hostname, publicKey, version;
};
// POST /connect; the body also names this build's arch and "linux".
Result<https::HttpsResponse> connect(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                     const ConnectRequest& r);

struct PairStartRequest {
  std::string hostname, machineID, publicKey, version;
};
// POST /api/pair/start.
Result<https::HttpsResponse> pairStart(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                       const PairStartRequest& r);

// Where a pairing is polled.
std::string pairPollURL(Hub hub, std::string_view pairID);
// GET pollURL with the poll token as a bearer credential.
Result<https::HttpsResponse> pairPoll(https::HttpsClient& client, std::stop_token stop,
                                      const std::string& pollURL, const std::string& pollToken);

// GET /api/device/config with the mesh token.
Result<https::HttpsResponse> deviceConfig(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                          const std::string& meshToken);

// POST /api/device/sessions with the mesh token: {"sessions": sessions}.
Result<https::HttpsResponse> pushSessions(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                          const std::string& meshToken, ojson sessions);

// PUT the bytes of session sid's transcript from offset.
Result<https::HttpsResponse> putBlob(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                     const std::string& meshToken, std::string_view sid,
                                     int64_t offset, std::string_view chunk);

// The answers, read field by field with their types checked (hub_codec.h).
// An enrolment's, and the assignment part of an approved poll.
Result<HubAssignment> decodeAssignment(std::string_view body);
Result<pairStartResp> decodePairStart(std::string_view body);
Result<pairPollResp> decodePairPoll(std::string_view body);
// The device configuration: only the hub's key and address and the proxy are
// read from it; its other keys are not.
Result<HubAssignment> decodeDeviceConfig(std::string_view body);
// The length an upload's answer says the hub holds, read from its first
// kMaxBlobAnswer bytes.
Result<int64_t> decodeBlobLength(std::string_view body);

}  // namespace hubapi
}  // namespace vorby::mesh
