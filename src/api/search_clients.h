// Which search each client has running, so that a client's new query ends
// its old one: a UI that searches as the user types would otherwise keep a
// full read of every transcript going per keystroke. Clients name themselves
// (the `client` query parameter); searches without a name are never ended
// this way. Safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

namespace vorby::api {

class SearchClients {
 public:
  struct Ticket {
    std::stop_token stop;  // fires when the same client starts another search
    uint64_t id = 0;
  };

  // Registers a search of `client`, ending the one it had running.
  Ticket begin(const std::string& client);
  // Forgets the search when it is still the client's latest.
  void end(const std::string& client, uint64_t id);

 private:
  struct Live {
    uint64_t id;
    std::stop_source source;
  };
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<std::string, Live> live_;
};

}  // namespace vorby::api
