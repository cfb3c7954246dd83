#include "hub/routes_machines.h"

#include "base/json_depth.h"
#include "base/plain_name.h"
#include "base/rfc3339.h"
#include "http/answer.h"
#include "http/url.h"
#include "hub/byte_range.h"

namespace vorby::hub {

namespace {

using http::Exchange;
using nlohmann::json;

constexpr std::string_view kMachinesPrefix = "/api/machines/";
constexpr std::string_view kPairingsPrefix = "/api/pairings/";
constexpr std::string_view kNoMachine = "no such machine";
constexpr std::string_view kNoSession = "no such session";
constexpr std::string_view kNoPairing = "no such pairing";

json timeJson(int64_t unixSec) {
  return unixSec == 0 ? json(nullptr) : json(formatRFC3339Millis(unixSec * 1000));
}

// Splits "a/b/c" into its segments.
std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    p.remove_prefix(slash + 1);
  }
}

}  // namespace

MachineRoutes::MachineRoutes(Store& store, BlobStore& blobs, DeviceApi& devices, WebAuth& auth,
                             sys::Clock& clock, OnlineCheck online)
    : store_(store),
      blobs_(blobs),
      devices_(devices),
      auth_(auth),
      clock_(clock),
      online_(std::move(online)) {}

int64_t MachineRoutes::now() const { return clock_.nowUnixNanos() / 1'000'000'000; }

std::optional<Device> MachineRoutes::ownDevice(Exchange& ex, const SignedIn& who,
                                               const std::string& id) {
  if (!isPlainName(id)) {
    http::ctrlErr(ex, http::status::not_found, kNoMachine);
    return std::nullopt;
  }
  auto d = store_.deviceById(id);
  if (!d) {
    http::ctrlError(ex, d.error());
    return std::nullopt;
  }
  if (!*d || (*d)->userId != who.user.id) {
    http::ctrlErr(ex, http::status::not_found, kNoMachine);
    return std::nullopt;
  }
  return std::move(**d);
}

void MachineRoutes::machines(Exchange& ex, const SignedIn& who) {
  auto list = store_.devices(who.user.id);
  if (!list) return http::ctrlError(ex, list.error());
  json out = json::array();
  for (const auto& d : *list) {
    auto summaries = store_.sessionSummaries(d.id);
    if (!summaries) return http::ctrlError(ex, summaries.error());
    json sessions = json::array();
    for (const auto& s : *summaries) {
      // Kept as the device sent it; one that no longer parses is left out
      // rather than failing the whole list.
      auto j = parseJsonLimited(s.summaryJson, "session summary");
      if (j && j->is_object()) sessions.push_back(std::move(*j));
    }
    out.push_back({{"id", d.id},
                   {"name", d.name},
                   {"hostname", d.hostname},
                   {"os", d.os},
                   {"online", online_ ? online_(d.id) : false},
                   {"last_seen", timeJson(d.lastSeenAt)},
                   {"overlay_ip", overlayAddress(d.overlayHost)},
                   {"sessions", std::move(sessions)}});
  }
  http::ctrlJSON(ex, http::status::ok, json{{"machines", std::move(out)}});
}

void MachineRoutes::transcript(Exchange& ex, const SignedIn& who) {
  auto parts = segments(ex.path().substr(kMachinesPrefix.size()));
  if (parts.size() != 4 || parts[1] != "sessions" || parts[3] != "transcript") {
    return http::ctrlErr(ex, http::status::not_found, "not found");
  }
  auto device = ownDevice(ex, who, std::string(parts[0]));
  if (!device) return;
  auto sid = http::percentDecode(parts[2], http::Plus::literal);
  if (!sid || !isPlainName(*sid)) return http::ctrlErr(ex, http::status::not_found, kNoSession);
  auto size = blobs_.length(device->id, *sid);
  if (!size) return http::ctrlError(ex, size.error());
  if (*size == 0) {
    // A session the device listed but whose bytes have not come yet reads
    // as empty; one it never listed does not exist.
    auto summaries = store_.sessionSummaries(device->id);
    if (!summaries) return http::ctrlError(ex, summaries.error());
    bool listed = std::any_of(summaries->begin(), summaries->end(),
                              [&](const SessionSummary& s) { return s.sessionKey == *sid; });
    if (!listed) return http::ctrlErr(ex, http::status::not_found, kNoSession);
  }
  ByteRange range = parseByteRange(ex.header("Range"), *size);
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    ex.setDefaultHeader("Content-Range", fmt::format("bytes */{}", *size));
    return http::ctrlErr(ex, http::status::range_not_satisfiable,
                         fmt::format("range not satisfiable: the transcript has {} bytes", *size));
  }
  http::response<http::empty_body> head{
      range.kind == ByteRange::Kind::part ? http::status::partial_content : http::status::ok, 11};
  head.set(http::field::content_type, "application/x-ndjson; charset=utf-8");
  head.set(http::field::accept_ranges, "bytes");
  head.set(http::field::cache_control, "no-store");
  if (range.kind == ByteRange::Kind::part) {
    head.set(http::field::content_range,
             fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, *size));
  }
  if (!ex.startStream(std::move(head))) return;
  // The transcript only grows, so what lies in the range stays as it was
  // while it is read in pieces.
  for (int64_t at = range.first, end = range.first + range.length; at < end;) {
    auto piece = blobs_.read(device->id, *sid, at, std::min(kTranscriptPiece, end - at));
    if (!piece || piece->empty() || !ex.writeChunk(*piece)) return;
    at += static_cast<int64_t>(piece->size());
  }
}

void MachineRoutes::pairing(Exchange& ex, const SignedIn&) {
  std::string id(ex.path().substr(kPairingsPrefix.size()));
  if (!isPlainName(id)) return http::ctrlErr(ex, http::status::not_found, kNoPairing);
  auto p = store_.pairingById(id);
  if (!p) return http::ctrlError(ex, p.error());
  if (!*p || (*p)->status != PairingStatus::pending || (*p)->expiresAt <= now()) {
    return http::ctrlErr(ex, http::status::not_found, kNoPairing);
  }
  const Pairing& q = **p;
  http::ctrlJSON(ex, http::status::ok,
                 json{{"id", q.id},
                      {"hostname", q.hostname},
                      {"machine_id", q.machineId},
                      {"os", q.os},
                      {"arch", q.arch},
                      {"version", q.version},
                      {"address", q.address},
                      {"created_at", timeJson(q.createdAt)},
                      {"expires_at", timeJson(q.expiresAt)}});
}

void MachineRoutes::decide(Exchange& ex, const SignedIn& who) {
  auto parts = segments(ex.path().substr(kPairingsPrefix.size()));
  if (parts.size() != 2 || (parts[1] != "approve" && parts[1] != "deny")) {
    return http::ctrlErr(ex, http::status::not_found, "not found");
  }
  std::string id(parts[0]);
  const bool approve = parts[1] == "approve";
  if (!isPlainName(id)) return http::ctrlErr(ex, http::status::not_found, kNoPairing);
  auto p = store_.pairingById(id);
  if (!p) return http::ctrlError(ex, p.error());
  if (!*p) return http::ctrlErr(ex, http::status::not_found, kNoPairing);
  auto decided = devices_.decidePairing(id, who.user.id, approve);
  if (!decided) return http::ctrlError(ex, decided.error());
  if (!*decided) {
    return http::ctrlErr(ex, http::status::conflict,
                         "this pairing was decided already or has expired");
  }
  json out{{"status", approve ? "approved" : "denied"}};
  if (approve) {
    auto after = store_.pairingById(id);
    if (after && *after) out["device_id"] = (*after)->deviceId;
  }
  http::ctrlJSON(ex, http::status::ok, out);
}

std::vector<http::Route> MachineRoutes::routes() {
  auto signedIn = [this](void (MachineRoutes::*f)(Exchange&, const SignedIn&)) {
    return [this, f](Exchange& ex) {
      if (auto who = auth_.admit(ex, Access::signedIn)) (this->*f)(ex, **who);
    };
  };
  return {
      {http::verb::get, "/api/machines", signedIn(&MachineRoutes::machines)},
      {http::verb::get, std::string(kMachinesPrefix), signedIn(&MachineRoutes::transcript), false,
       true},
      {http::verb::get, std::string(kPairingsPrefix), signedIn(&MachineRoutes::pairing), false,
       true},
      {http::verb::post, std::string(kPairingsPrefix), signedIn(&MachineRoutes::decide), false,
       true},
  };
}

}  // namespace vorby::hub
