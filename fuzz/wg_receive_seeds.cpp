// Writes the seed corpus of the wg_receive target into the folder it is
// given: real exchanges with "us", played by "them", each recorded as the
// target reads its input (the set-up byte, then each datagram for "us" after
// its length). The machines are seeded, so the files are the same each run
// and the target's "us" reaches the same states as here.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/wg_pair.h"

namespace {

using vorby::fuzz::wgIpPacket;
using vorby::fuzz::WgPair;
namespace wg = vorby::mesh::wg;

struct Seed {
  explicit Seed(uint8_t flags) : pair(flags), bytes{flags} {}
  // Records a datagram for "us" and delivers it; answers what "us" sent.
  wg::Output toUs(const std::vector<uint8_t>& d) {
    bytes.push_back(uint8_t(d.size()));
    bytes.push_back(uint8_t(d.size() >> 8));
    bytes.insert(bytes.end(), d.begin(), d.end());
    auto out = pair.deliver(d);
    packets += out.packets.size();
    return out;
  }
  // What "them" sends on receiving what "us" sent.
  wg::Output toThem(const wg::Output& fromUs) {
    wg::Output out;
    for (const auto& d : fromUs.datagrams) them().receive(pair.now, d.bytes, pair.us.ep, out);
    return out;
  }
  wg::Machine& them() { return pair.them.machine; }
  WgPair pair;
  std::vector<uint8_t> bytes;
  size_t packets = 0;  // what "us" decrypted: a data seed that reaches no packet is no seed
};

wg::Output themSends(Seed& s) {
  wg::Output out;
  s.them().send(s.pair.now, wgIpPacket(2, 1), out);
  return out;
}

bool write(const std::string& dir, const char* name, const Seed& s) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(s.bytes.data()), std::streamsize(s.bytes.size()));
  return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wg_receive_seeds FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;

  {  // "them" initiates; its data follows our response.
    Seed s(0);
    auto init = themSends(s);
    auto response = s.toUs(init.datagrams.at(0).bytes);
    for (const auto& d : s.toThem(response).datagrams) s.toUs(d.bytes);
    for (const auto& d : themSends(s).datagrams) s.toUs(d.bytes);
    ok &= s.packets == 2 && write(dir, "initiation-then-data", s);
  }
  {  // We initiate; "them" responds, and sends data once our first packet confirmed the session.
    Seed s(vorby::fuzz::kUsInitiates);
    auto response = s.toThem(s.pair.sentByUs);
    auto confirm = s.toUs(response.datagrams.at(0).bytes);
    s.toThem(confirm);
    for (const auto& d : themSends(s).datagrams) s.toUs(d.bytes);
    ok &= s.packets == 1 && write(dir, "response-then-data", s);
  }
  {  // We are under load: our cookie reply, then the retry carrying its mac2.
    Seed s(vorby::fuzz::kUsUnderLoad);
    auto init = themSends(s);
    auto cookie = s.toUs(init.datagrams.at(0).bytes);
    s.toThem(cookie);
    wg::Output retry;
    s.them().tick(s.pair.now + wg::kRekeyTimeout + std::chrono::seconds(1), retry);
    size_t responses = 0;
    for (const auto& d : retry.datagrams) {
      for (const auto& answer : s.toUs(d.bytes).datagrams)
        responses += answer.bytes[0] == wg::kTypeResponse;
    }
    ok &= responses == 1 && write(dir, "cookie-then-retry", s);
  }
  {  // We initiate and "them" is under load: its cookie reply, then our timers retry.
    Seed s(vorby::fuzz::kUsInitiates);
    s.them().forceUnderLoad(true);
    auto cookie = s.toThem(s.pair.sentByUs);
    s.toUs(cookie.datagrams.at(0).bytes);
    s.toUs({});
    ok &= write(dir, "cookie-reply", s);
  }
  return ok ? 0 : 1;
}
