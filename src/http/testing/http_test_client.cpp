#include "http/testing/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vorby::http::testing {

TestServer::TestServer(Handler h, ServerOptions opts) : server_(std::move(h), opts) {
  auto r = server_.listen("127.0.0.1:0");
  if (!r) throw std::runtime_error(r.error().message);
  thread_ = std::jthread([this] { (void)server_.serve(src_.get_token()); });
}

TestServer::~TestServer() {
  src_.request_stop();
  if (thread_.joinable()) thread_.join();
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

RawResponse roundTrip(int port, const std::string& raw, bool head) {
  int fd = dial(port);
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[65536];
  RawResponse res;
  size_t headerEnd = std::string::npos;
  size_t want = std::string::npos;  // the whole response's size, once a Content-Length says
  bool chunked = false;
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = in.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      // Stop once a Content-Length body is complete (keep-alive servers stay open).
      auto lower = in.substr(0, headerEnd);
      for (auto& c : lower) c = static_cast<char>(std::tolower(c));
      if (head || lower.find(" 304 ") != std::string::npos) break;
      if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
        want = headerEnd + 4 + std::stoul(lower.substr(cl + 17));
        in.reserve(want);
      }
      chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
    }
    if (in.size() >= want) break;
    if (chunked && in.size() >= 5 && in.compare(in.size() - 5, 5, "0\r\n\r\n") == 0) break;
  }
  ::close(fd);
  if (headerEnd == std::string::npos) return res;
  std::string head_ = in.substr(0, headerEnd);
  res.status = std::stoi(head_.substr(9, 3));
  size_t pos = head_.find("\r\n");
  while (pos != std::string::npos && pos < head_.size()) {
    size_t next = head_.find("\r\n", pos + 2);
    std::string line =
        head_.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(c));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      res.headers[name] = value;
    }
    pos = next;
  }
  in.erase(0, headerEnd + 4);
  std::string body = std::move(in);
  if (res.header("transfer-encoding") == "chunked") {
    std::string decoded;
    size_t p = 0;
    while (p < body.size()) {
      size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      decoded += body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    body = std::move(decoded);
  }
  res.body = std::move(body);
  return res;
}

RawResponse request(int port, const std::string& method, const std::string& target,
                    const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  // A Host among the headers replaces the loopback one.
  if (!headers.contains("Host")) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  raw += "Connection: close\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return roundTrip(port, raw, method == "HEAD");
}

int freePort() {
  Server s([](Exchange&) {});
  (void)s.listen("127.0.0.1:0");
  return s.port();
}

}  // namespace vorby::http::testing
