// The test hub (tests/hub/hub.py) as a child process of a test: its own
// temporary folder (test CA, certificates, request log), free loopback ports
// for plain HTTP, TLS, TLS with a certificate for another name and TLS on ::1,
// and the control calls through which a test steers and inspects it.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorby::mesh::testing {

class TestHub {
 public:
  enum class Listener { http, https, httpsWrongName, https6 };

  // Starts the hub and waits for it to listen; throws std::runtime_error when
  // it does not come up.
  TestHub();
  // Ends the hub (closing its standard input, then SIGKILL) and removes its folder.
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  // 0 for https6 on a machine without IPv6.
  int port(Listener l = Listener::http) const;
  // "http://127.0.0.1:<port>" (or https, or https://[::1]:<port>) followed by `path`.
  std::string url(std::string_view path, Listener l = Listener::http) const;
  // The test CA's PEM file, for a client's extra trusted CA.
  const std::string& caFile() const { return caFile_; }
  const std::string& dir() const { return dir_; }

  // A control call (method and path below /_hub/, an optional JSON body) over
  // plain HTTP, independent of the client under test; returns the answer's
  // JSON and throws on anything but a 200.
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json& body = nullptr) const;
  // Shorthands: every API request received so far, and a fault for a path.
  nlohmann::json requests() const { return control("GET", "requests")["requests"]; }
  void fault(const nlohmann::json& spec) const { control("POST", "fault", spec); }
  // The hub's record of how tunnel `id` ended, once it has one (null after a
  // few seconds without). A device can see its tunnel end before the hub has
  // recorded the end, so tests wait for the record instead of reading the last one.
  nlohmann::json closedTunnel(const nlohmann::json& id) const;

 private:
  std::string dir_;
  std::string caFile_;
  int ports_[4] = {0, 0, 0, 0};
  pid_t pid_ = -1;
  int stdinFd_ = -1;
};

}  // namespace vorby::mesh::testing
