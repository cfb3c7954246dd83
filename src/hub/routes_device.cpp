/*
 * Connects the device-facing HTTP routes to DeviceApi: a handler takes the token, ids and body
 * from the request, calls the api and sends the returned status and JSON. The handlers hold the
 * api by reference, so it must outlive the routes. When bodyOrAnswer yields no body it has already
 * answered, and the handler just returns.
 */
#include "hub/routes_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "http/answer.h"
#include "http/url.h"

namespace vorby::hub {

namespace {

using http::Exchange;

void answer(Exchange& ex, const JsonAnswer& a) {
  http::ctrlJSON(ex, static_cast<http::status>(a.status), a.body);
}

constexpr std::string_view kSessionsPrefix = "/api/device/sessions/";
constexpr std::string_view kBlobSuffix = "/blob";

}  // namespace

// Gives the peer's numeric address without its port, or an empty string when the socket has no
// peer or is neither IPv4 nor IPv6.
std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  // Sized for the longer IPv6 form, and zeroed so that another address family yields an empty
  // text.
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  return text;
}

std::vector<http::Route> deviceRoutes(DeviceApi& api) {
  return {
      {http::verb::post, "/connect",
       [&api](Exchange& ex) {
         if (auto b = http::bodyOrAnswer(ex, kMaxEnrolBody))
           answer(ex, api.enrol(*b, peerAddress(ex.clientFd())));
       }},
      {http::verb::post, "/api/pair/start",
       [&api](Exchange& ex) {
         if (auto b = http::bodyOrAnswer(ex, kMaxEnrolBody)) {
           answer(ex, api.startPairing(*b, peerAddress(ex.clientFd())));
         }
       }},
      {http::verb::get, "/api/pair/poll",
       [&api](Exchange& ex) {
         answer(ex, api.pollPairing(ex.query("id"), ex.header("Authorization")));
       }},
      {http::verb::get, "/api/device/config",
       [&api](Exchange& ex) { answer(ex, api.deviceConfig(ex.query("token"))); }},
      {http::verb::post, "/api/device/sessions",
       [&api](Exchange& ex) {
         if (auto b = http::bodyOrAnswer(ex, kMaxSummariesBody))
           answer(ex, api.putSummaries(ex.query("token"), *b));
       }},
      {http::verb::put, std::string(kSessionsPrefix),
       [&api](Exchange& ex) {
         std::string_view rest = ex.path().substr(kSessionsPrefix.size());
         // The suffix is cut off before decoding, so an escaped slash stays part of the id:
         // "a%2Fb/blob" gives "a/b".
         if (!rest.ends_with(kBlobSuffix)) {
           http::ctrlErr(ex, http::status::not_found, "not found");
           return;
         }
         // The session id as the device path-escaped it.
         auto sid = http::percentDecode(rest.substr(0, rest.size() - kBlobSuffix.size()),
                                        http::Plus::literal);
         // A malformed escape is refused before the body, which may be large, is read.
         if (!sid) {
           http::ctrlErr(ex, http::status::bad_request, "invalid session id");
           return;
         }
         if (auto b = http::bodyOrAnswer(ex, kMaxBlobBody)) {
           answer(ex, api.putBlob(ex.query("token"), *sid, ex.query("from"), *b));
         }
       },
       false, true},
  };
}

}  // namespace vorby::hub
