#include "mesh/hub_api.h"

#include <type_traits>

#include "https/url_escape.h"
#include "mesh/hub_codec.h"

namespace vorby::mesh {

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

namespace hubapi {
namespace {

std::string urlOf(Hub hub, std::string_view path) { return hubURL(hub.scheme, hub.host, path); }

std::string tokenQuery(const std::string& meshToken) {
  return "?token=" + https::queryEscape(meshToken);
}

https::HttpsRequest postJSON(std::string url, const json& body,
                             std::chrono::milliseconds deadline) {
  https::HttpsRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = encodeJSON(body);
  req.deadline = deadline;
  return req;
}

// Reads the fields of an assignment that keep(key) takes.
template <class Keep>
void readAssignment(FieldReader& r, HubAssignment& a, Keep keep) {
  forEachAssignmentField(a, [&](const char* key, auto& field) {
    if (!keep(std::string_view(key))) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      r.str(key, &field);
    } else {
      r.integer(key, &field);
    }
  });
}

bool every(std::string_view) { return true; }

bool inDeviceConfig(std::string_view key) {
  return key == "cloud_public_key" || key == "cloud_overlay_ip" || key.starts_with("proxy_");
}

}  // namespace

Result<https::HttpsResponse> connect(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                     const ConnectRequest& r) {
  json body = {{"arch", buildArch()},       {"code", r.code},
               {"hostname", r.hostname},    {"os", "linux"},
               {"public_key", r.publicKey}, {"version", r.version}};
  return client.send(postJSON(urlOf(hub, "/connect"), body, kEnrollDeadline), stop);
}

Result<https::HttpsResponse> pairStart(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                       const PairStartRequest& r) {
  json body = {{"arch", buildArch()}, {"hostname", r.hostname}, {"machine_id", r.machineID},
               {"os", "linux"},       {"pubkey", r.publicKey},  {"version", r.version}};
  return client.send(postJSON(urlOf(hub, "/api/pair/start"), body, kEnrollDeadline), stop);
}

std::string pairPollURL(Hub hub, std::string_view pairID) {
  return urlOf(hub, "/api/pair/poll?id=" + https::queryEscape(pairID));
}

Result<https::HttpsResponse> pairPoll(https::HttpsClient& client, std::stop_token stop,
                                      const std::string& pollURL, const std::string& pollToken) {
  https::HttpsRequest req;
  req.method = "GET";
  req.url = pollURL;
  req.headers = {{"Authorization", "Bearer " + pollToken}};
  req.deadline = kPollDeadline;
  return client.send(req, stop);
}

Result<https::HttpsResponse> deviceConfig(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                          const std::string& meshToken) {
  https::HttpsRequest req;
  req.method = "GET";
  req.url = urlOf(hub, "/api/device/config" + tokenQuery(meshToken));
  req.deadline = kConfigDeadline;
  return client.send(req, stop);
}

Result<https::HttpsResponse> pushSessions(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                          const std::string& meshToken, ojson sessions) {
  https::HttpsRequest req;
  req.method = "POST";
  req.url = urlOf(hub, "/api/device/sessions" + tokenQuery(meshToken));
  req.headers = {{"Content-Type", "application/json"}};
  req.body = encodeJSON(ojson{{"sessions", std::move(sessions)}});
  req.deadline = kSyncDeadline;
  req.maxAnswer = kMaxSummaryAnswer;
  return client.send(req, stop);
}

Result<https::HttpsResponse> putBlob(https::HttpsClient& client, std::stop_token stop, Hub hub,
                                     const std::string& meshToken, std::string_view sid,
                                     int64_t offset, std::string_view chunk) {
  https::HttpsRequest req;
  req.method = "PUT";
  req.url = urlOf(hub, "/api/device/sessions/" + https::pathEscape(sid) + "/blob" +
                           tokenQuery(meshToken) + "&from=" + std::to_string(offset));
  req.headers = {{"Content-Type", "application/x-ndjson"}};
  req.body = std::string(chunk);
  req.deadline = kSyncDeadline;
  return client.send(req, stop);
}

Result<HubAssignment> decodeAssignment(std::string_view body) {
  return decodeObject<HubAssignment>(
      body, [](FieldReader& r, HubAssignment& a) { readAssignment(r, a, every); });
}

Result<pairStartResp> decodePairStart(std::string_view body) {
  return decodeObject<pairStartResp>(body, [](FieldReader& r, pairStartResp& p) {
    r.str("pairId", &p.PairID);
    r.str("linkUrl", &p.LinkURL);
    r.str("pollToken", &p.PollToken);
    r.integer("expiresInSec", &p.ExpiresInSec);
  });
}

Result<pairPollResp> decodePairPoll(std::string_view body) {
  return decodeObject<pairPollResp>(body, [](FieldReader& r, pairPollResp& p) {
    r.str("status", &p.Status);
    readAssignment(r, p.Resp, every);
  });
}

Result<HubAssignment> decodeDeviceConfig(std::string_view body) {
  return decodeObject<HubAssignment>(
      body, [](FieldReader& r, HubAssignment& a) { readAssignment(r, a, inDeviceConfig); });
}

Result<int64_t> decodeBlobLength(std::string_view body) {
  struct Answer {
    int64_t Bytes = 0;
  };
  auto a = decodeObject<Answer>(body.substr(0, kMaxBlobAnswer),
                                [](FieldReader& r, Answer& a) { r.integer("bytes", &a.Bytes); });
  if (!a) return std::unexpected(a.error());
  return a->Bytes;
}

}  // namespace hubapi
}  // namespace vorby::mesh
