// An HttpsClient for tests of what talks to a server: it records every request and
// answers each with the next scripted reply (or a responder's), so a test can
// check what was sent and play the server's side, failures included.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "https/client.h"

namespace vorby::https::testing {

class FakeHttpsClient : public HttpsClient {
 public:
  using Responder = std::function<Result<HttpsResponse>(const HttpsRequest&, std::stop_token)>;

  // The next request is answered with this status and body.
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.push_back([status, body = std::move(body)](const HttpsRequest&, std::stop_token) {
      return Result<HttpsResponse>(HttpsResponse{status, body});
    });
  }
  // The next request fails without an answer.
  void failWith(std::string message) {
    std::lock_guard lock(mu_);
    script_.push_back([message = std::move(message)](const HttpsRequest&, std::stop_token) {
      return Result<HttpsResponse>(std::unexpected(Error{message, ErrorKind::unavailable}));
    });
  }
  // The next request is answered by r.
  void replyWith(Responder r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  // Requests beyond the script are answered by r (default: an error).
  void otherwise(Responder r) {
    std::lock_guard lock(mu_);
    otherwise_ = std::move(r);
  }

  Result<HttpsResponse> send(const HttpsRequest& req, std::stop_token stop) override {
    Responder r;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (!script_.empty()) {
        r = std::move(script_.front());
        script_.pop_front();
      } else {
        r = otherwise_;
      }
    }
    if (!r) return std::unexpected(Error{"fake hub: unexpected request", ErrorKind::unavailable});
    return r(req, stop);
  }

  std::vector<HttpsRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<Responder> script_;
  Responder otherwise_;
  std::vector<HttpsRequest> requests_;
};

}  // namespace vorby::https::testing
