// Test helper: a client of a Server-Sent Events endpoint that reads the
// response as it arrives (chunked transfer coding undone) and splits it into
// events, so tests can wait for the next event with a time limit.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/testing/http_test_client.h"

namespace vorby::http::testing {

struct SseEvent {
  std::string event;  // "" for plain data events
  std::string id;
  std::string data;
};

class SseClient {
 public:
  // Sends a GET for `target` with the extra header lines (each "Name: value").
  SseClient(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
    fd_ = dial(port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~SseClient() { close(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The status code once the header has arrived (0 on time-out).
  int status(int ms = 5000) {
    while (!headerDone_ && readSome(ms)) {
    }
    return status_;
  }
  const std::string& header() const { return header_; }
  // Body bytes received so far (after undoing the chunk framing).
  const std::string& body() const { return body_; }

  // The next event, or nullopt when none completes within ms.
  std::optional<SseEvent> next(int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      if (auto e = takeEvent()) return e;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !readSome(static_cast<int>(left))) return takeEvent();
    }
  }

  // True when the server closes the connection within ms.
  bool closedByServer(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !readSome(static_cast<int>(left))) break;
    }
    return eof_;
  }

 private:
  bool readSome(int ms) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    parse();
    return true;
  }

  void parse() {
    if (!headerDone_) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      header_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
      headerDone_ = true;
      status_ = std::stoi(header_.substr(9, 3));
      chunked_ = header_.find("chunked") != std::string::npos;
    }
    if (!chunked_) {
      body_ += raw_;
      pending_ += raw_;
      raw_.clear();
      return;
    }
    while (true) {
      auto crlf = raw_.find("\r\n");
      if (crlf == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, crlf), nullptr, 16);
      if (raw_.size() < crlf + 2 + size + 2) return;
      std::string chunk = raw_.substr(crlf + 2, size);
      raw_.erase(0, crlf + 2 + size + 2);
      body_ += chunk;
      pending_ += chunk;
      if (size == 0) return;
    }
  }

  std::optional<SseEvent> takeEvent() {
    while (true) {
      auto end = pending_.find("\n\n");
      if (end == std::string::npos) return std::nullopt;
      std::string block = pending_.substr(0, end + 1);
      pending_.erase(0, end + 2);
      SseEvent e;
      bool any = false;
      size_t pos = 0;
      while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl - pos);
        pos = nl + 1;
        auto colon = line.find(": ");
        std::string field = line.substr(0, colon),
                    value = colon == std::string::npos ? "" : line.substr(colon + 2);
        if (field == "event") e.event = value, any = true;
        if (field == "id") e.id = value, any = true;
        if (field == "data") e.data = value, any = true;
      }
      if (any) return e;
    }
  }

  int fd_ = -1;
  std::string raw_, header_, body_, pending_;
  bool headerDone_ = false, chunked_ = false, eof_ = false;
  int status_ = 0;
};

}  // namespace vorby::http::testing
