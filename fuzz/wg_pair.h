// Two WireGuard machines with fixed keys and seeded randomness, so what one
// sends is the same bytes in every run: the receive target hands "us" datagrams
// as the hub would relay them from "them", and wg_receive_seeds writes the real
// messages of "them" that start the target's corpus.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wireguard/machine.h"
#include "wireguard/noise.h"

namespace vorby::fuzz {

namespace wg = vorby::mesh::wg;

class SeededRandom : public wg::Random {
 public:
  explicit SeededRandom(uint64_t seed) : s_(seed) {}
  void fill(std::span<uint8_t> out) override {
    for (auto& b : out) {
      uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      b = uint8_t((z ^ (z >> 31)) >> 56);
    }
  }

 private:
  uint64_t s_;
};

inline const wg::Time kWgStart = wg::Time(std::chrono::hours(1000));
inline const auto kWgWallStart = std::chrono::system_clock::time_point(std::chrono::hours(480000));

struct WgSide {
  WgSide(uint64_t seed, uint8_t keySeed, const std::string& name)
      : random(seed),
        machine(random, kWgStart, kWgWallStart),
        ep{name, {name.begin(), name.end()}} {
    SeededRandom keys(keySeed);
    keys.fill(key);
    pub = wg::noise::publicKey(key);
    machine.setPrivateKey(key);
  }
  SeededRandom random;
  wg::Machine machine;
  wg::Key key{}, pub{};
  wg::Endpoint ep;
};

// An IPv4 packet from 10.0.0.<src> to 10.0.0.<dst>.
inline std::vector<uint8_t> wgIpPacket(uint8_t src, uint8_t dst) {
  std::vector<uint8_t> p(24, 0);
  p[0] = 0x45;
  p[3] = uint8_t(p.size());
  p[9] = 17;
  p[12] = 10, p[15] = src;
  p[16] = 10, p[19] = dst;
  return p;
}

// The first byte of an input: what "us" is doing before the datagrams come.
inline constexpr uint8_t kUsUnderLoad = 1;  // answers initiations with cookie replies
inline constexpr uint8_t kUsInitiates = 2;  // has sent an initiation to "them"

// "us" is 10.0.0.1, "them" 10.0.0.2; each knows the other's key and endpoint.
struct WgPair {
  explicit WgPair(uint8_t flags) {
    configure(us, them, "10.0.0.2/32");
    configure(them, us, "10.0.0.1/32");
    wg::Output out;
    us.machine.up(now, out);
    them.machine.up(now, out);
    if (flags & kUsUnderLoad) us.machine.forceUnderLoad(true);
    if (flags & kUsInitiates) us.machine.send(now, wgIpPacket(1, 2), sentByUs);
  }

  static void configure(WgSide& self, const WgSide& other, const char* allowed) {
    self.machine.addPeer(other.pub);
    self.machine.setEndpoint(other.pub, other.ep);
    self.machine.addAllowedIp(other.pub, *wg::Prefix::parse(allowed));
  }

  // One datagram for "us", a moment after the last; an empty one stands for
  // a pause long enough for the handshake timers, after which "us" ticks.
  wg::Output deliver(wg::Bytes datagram) {
    wg::Output out;
    if (datagram.empty()) {
      now += wg::kRekeyTimeout + std::chrono::seconds(1);
      us.machine.tick(now, out);
    } else {
      now += std::chrono::milliseconds(100);
      us.machine.receive(now, datagram, them.ep, out);
    }
    return out;
  }

  WgSide us{1, 11, "us"};
  WgSide them{2, 22, "them"};
  wg::Time now = kWgStart;
  wg::Output sentByUs;  // the initiation of kUsInitiates
};

}  // namespace vorby::fuzz
