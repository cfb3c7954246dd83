// Test helpers: a server on a free loopback port running in a thread, and a
// small client that sends raw request text and parses one response.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"

namespace vorby::http::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {});
  ~TestServer();  // stops and joins
  int port() const { return server_.port(); }
  void stop() { src_.request_stop(); }
  Server& server() { return server_; }

 private:
  Server server_;
  std::stop_source src_;
  std::jthread thread_;
};

// Sends `raw` (a complete request text) and reads one response. For HEAD
// requests pass head=true so no body is expected.
RawResponse roundTrip(int port, const std::string& raw, bool head = false);
// GET/HEAD/POST convenience, with "Host: 127.0.0.1:<port>" unless `headers` names a Host.
RawResponse request(int port, const std::string& method, const std::string& target,
                    const std::map<std::string, std::string>& headers = {},
                    const std::string& body = "");
// Opens a connection; returns the fd (the caller closes it).
int dial(int port);
// A loopback port that was free a moment ago (for a server started as a process).
int freePort();

}  // namespace vorby::http::testing
