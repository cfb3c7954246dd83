// A HubClient for tests of what talks to the hub: it records every request and
// answers each with the next scripted reply (or a responder's), so a test can
// check what was sent and play the hub's side, failures included.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "https/client.h"

namespace vorby::mesh::testing {

class FakeHubClient : public HubClient {
 public:
  using Responder = std::function<Result<HubResponse>(const HubRequest&, std::stop_token)>;

  // The next request is answered with this status and body.
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.push_back([status, body = std::move(body)](const HubRequest&, std::stop_token) {
      return Result<HubResponse>(HubResponse{status, body});
    });
  }
  // The next request fails without an answer.
  void failWith(std::string message) {
    std::lock_guard lock(mu_);
    script_.push_back([message = std::move(message)](const HubRequest&, std::stop_token) {
      return Result<HubResponse>(std::unexpected(Error{message, ErrorKind::unavailable}));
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

  Result<HubResponse> send(const HubRequest& req, std::stop_token stop) override {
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

  std::vector<HubRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<Responder> script_;
  Responder otherwise_;
  std::vector<HubRequest> requests_;
};

}  // namespace vorby::mesh::testing
