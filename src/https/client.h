// One HTTP exchange with a server, behind a small interface: the hub's calls
// (enrolment, pairing, the device configuration, session sync) and the UI
// updater speak to an HttpsClient, so their logic is tested against a fake that
// records requests and plays answers back, while the real client (TLS on
// Boost.Beast, beast_client.h) is tested against the test hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorby::https {

// No answer is read beyond this many bytes (unless a request
// sets its own limit): a larger one is a transport failure, never a truncated
// body handed on as if it were whole.
inline constexpr size_t kMaxAnswer = size_t{1} << 20;

struct HttpsRequest {
  std::string method;  // "GET", "POST", "PUT"
  // scheme "://" host [":" port] path ["?" query]; the scheme is "http" or "https".
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Type, Authorization
  std::string body;
  // One deadline for the whole exchange: resolving, connecting, the TLS
  // handshake, sending and reading the answer.
  std::chrono::milliseconds deadline{20000};
  // The largest answer body taken; the session-summary answer lists every
  // session the hub holds and may need more than the default.
  size_t maxAnswer = kMaxAnswer;
};

struct HttpsResponse {
  int status = 0;
  std::string body;  // at most the request's maxAnswer bytes
  // The Location header, for a caller that follows redirects; "" when absent.
  std::string location;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Any status the server answers with is a response; a failure to get one
  // (name lookup, connection, certificate or host-name check, the deadline, a
  // stop request, an answer over the request's maxAnswer) is an error whose message says
  // which, without the request's query string (it may hold a token). Safe to
  // call from several threads at once.
  virtual Result<HttpsResponse> send(const HttpsRequest& req, std::stop_token stop) = 0;
};

}  // namespace vorby::https
