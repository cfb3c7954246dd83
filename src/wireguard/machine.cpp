/*
 * Runs WireGuard handshakes, sessions and timers for a set of peers, without sockets or a clock of
 * its own: callers pass in the time and collect datagrams and IP packets from Output. Outgoing
 * packets are matched to a peer by destination, staged, and sealed once a session exists; if none
 * is usable, an initiation goes out and the packets wait. Incoming messages find their peer by
 * static key (initiations) or by local index (the rest), and update its keypairs, endpoint and
 * timers. Peers are owned by peers_, while byKey_, routes_ and indices_ hold raw pointers that
 * must be removed before a peer is destroyed.
 */
#include "wireguard/machine.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace vorby::mesh::wg {

// One derived session. Its localIndex stays registered in indices_ as long as the session lives,
// so sessions are discarded through dropKeypair() and not by resetting the pointer alone.
struct Machine::Keypair {
  SessionKeys keys;
  // Doubles as the nonce of the next message sealed with keys.send, so a value must not be used
  // twice.
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  Time created;
  bool initiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  ~Keypair() { sodium_memzero(&keys, sizeof keys); }
};

struct Machine::Peer {
  explicit Peer(const Key& pub) : publicKey(pub), cookies(pub) {}
  ~Peer() { sodium_memzero(&presharedKey, sizeof presharedKey); }

  Key publicKey;
  Key presharedKey{};
  std::optional<Endpoint> endpoint;
  std::chrono::seconds keepaliveInterval{0};
  CookieGenerator cookies;

  // Our initiation awaiting its response.
  std::optional<InitiatorState> initiation;
  // Greatest initiation time stamp accepted from this peer. down() and zeroKeys() leave it alone,
  // so old initiations stay refused across a restart of the interface or a loss of sessions.
  Tai64n lastTimestamp{};
  std::optional<Time> lastInitiationTaken;
  std::optional<Time> lastSentInitiation;
  int handshakeAttempts = 0;
  bool sentLastMinuteHandshake = false;
  // Set when data arrives while a keepalive is already scheduled; tick() then schedules one more
  // after sending the first.
  bool needAnotherKeepalive = false;

  // Sending uses `current` alone. `previous` still decrypts late packets, and `next` holds a
  // session made as responder until the initiator's first message under it arrives.
  std::unique_ptr<Keypair> previous, current, next;
  // Plaintext packets waiting to be sealed, oldest first. An empty vector stands for a keepalive.
  std::deque<std::vector<uint8_t>> staged;

  std::optional<Time> retransmitAt, keepaliveAt, newHandshakeAt, zeroKeysAt, persistentAt;
  PeerStats stats;

  // The timer events of the WireGuard paper.
  void dataSent(Time now, Duration jitter) {
    // Keeps the earliest deadline: if nothing authenticated comes back within 10 + 5 s plus jitter
    // of the first unanswered data packet, a new handshake starts. Later packets do not push it
    // back; anyReceived() cancels it.
    if (!newHandshakeAt) newHandshakeAt = now + kKeepaliveTimeout + kRekeyTimeout + jitter;
  }
  void dataReceived(Time now) {
    if (!keepaliveAt) {
      keepaliveAt = now + kKeepaliveTimeout;
    } else {
      needAnotherKeepalive = true;
    }
  }
  // Whatever is sent tells the peer we are alive, so the pending passive keepalive is no longer
  // needed.
  void anySent() { keepaliveAt.reset(); }
  void anyReceived() { newHandshakeAt.reset(); }
  void traversed(Time now) {
    if (keepaliveInterval.count() > 0) persistentAt = now + keepaliveInterval;
  }
  // The initiator gets here on a valid response, the responder only on the first transport message
  // under the new keys, since its own response may never have arrived.
  void handshakeComplete(Time now) {
    retransmitAt.reset();
    handshakeAttempts = 0;
    sentLastMinuteHandshake = false;
    stats.handshakes++;
    stats.lastHandshake = now;
  }
  void sessionDerived(Time now) { zeroKeysAt = now + 3 * kRejectAfterTime; }
};

namespace {

// The source and destination addresses of an IP packet; empty spans when it
// is not a whole IPv4 or IPv6 header.
struct IpAddrs {
  Bytes src, dst;
  size_t length = 0;  // the packet's own length, without the tunnel's padding
};

// The returned spans point into p and must not outlive it. The length comes from the header and
// may be below p.size(): a 24-byte packet padded to 32 yields 24.
IpAddrs ipAddrs(Bytes p) {
  if (p.empty()) return {};
  const int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    const size_t len = size_t(p[2]) << 8 | p[3];
    if (len < 20 || len > p.size()) return {};
    return {p.subspan(12, 4), p.subspan(16, 4), len};
  }
  if (version == 6 && p.size() >= 40) {
    // IPv6 states the payload length without its fixed header, so a field of 24 means a 64-byte
    // packet.
    const size_t len = (size_t(p[4]) << 8 | p[5]) + 40;
    if (len > p.size()) return {};
    return {p.subspan(8, 16), p.subspan(24, 16), len};
  }
  return {};
}

}  // namespace

Machine::Machine(Random& random, Time start, std::chrono::system_clock::time_point wallAtStart)
    : random_(random), start_(start), wallAtStart_(wallAtStart), byKey_(0, [] {
        KeyHash h;
        // The secret is drawn before the map is built, because changing it later would leave
        // stored keys in the wrong buckets.
        randombytes_buf(h.secret.data(), h.secret.size());
        return h;
      }()) {}

size_t Machine::KeyHash::operator()(const Key& k) const {
  static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
  uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, k.data(), k.size(), secret.data());
  size_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

Machine::~Machine() {
  if (identity_) sodium_memzero(&*identity_, sizeof *identity_);
}

std::chrono::system_clock::time_point Machine::wall(Time now) const {
  return wallAtStart_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(now - start_);
}

// Gives 0 to 333 ms, which keeps two peers from retrying in lockstep.
Duration Machine::jitter() { return std::chrono::milliseconds(random_.next32() % 334); }

void Machine::setPrivateKey(const std::optional<Key>& key) {
  // Setting the same key again keeps the running sessions; any other value ends them, as they were
  // agreed under the old identity.
  if (identity_ && key && identity_->privateKey == *key) return;
  for (auto& p : peers_) zeroKeys(*p);
  if (!key) {
    identity_.reset();
    return;
  }
  Identity id;
  id.privateKey = *key;
  id.publicKey = noise::publicKey(*key);
  identity_ = id;
  checker_ = CookieChecker(id.publicKey);
}

std::optional<Key> Machine::publicKey() const {
  if (!identity_) return std::nullopt;
  return identity_->publicKey;
}

Machine::Peer* Machine::findPeer(const Key& publicKey) const {
  auto it = byKey_.find(publicKey);
  return it == byKey_.end() ? nullptr : it->second;
}

bool Machine::hasPeer(const Key& publicKey) const { return findPeer(publicKey) != nullptr; }

void Machine::addPeer(const Key& publicKey) {
  if (findPeer(publicKey)) return;
  peers_.push_back(std::make_unique<Peer>(publicKey));
  byKey_.emplace(publicKey, peers_.back().get());
}

// The order matters: indices, routes and the key map must lose their pointers before the peer is
// freed. The argument may refer to the key inside the peer itself, as it does from
// removeAllPeers(), so peers_ is erased last, after the final use of publicKey.
void Machine::removePeer(const Key& publicKey) {
  Peer* p = findPeer(publicKey);
  if (!p) return;
  zeroKeys(*p);
  routes_.removePeer(p);
  byKey_.erase(publicKey);
  std::erase_if(peers_, [&](const auto& q) { return q.get() == p; });
}

void Machine::removeAllPeers() {
  while (!peers_.empty()) removePeer(peers_.back()->publicKey);
}

void Machine::setPresharedKey(const Key& peer, const Key& psk) {
  if (Peer* p = findPeer(peer)) p->presharedKey = psk;
}

void Machine::setEndpoint(const Key& peer, const Endpoint& endpoint) {
  if (Peer* p = findPeer(peer)) p->endpoint = endpoint;
}

void Machine::setPersistentKeepalive(Time now, const Key& peer, std::chrono::seconds interval,
                                     Output& out) {
  Peer* p = findPeer(peer);
  if (!p) return;
  p->keepaliveInterval = interval;
  if (interval.count() == 0) p->persistentAt.reset();
  // Sending at once also arms the timer, because emit() calls traversed(), which sets persistentAt
  // from the new interval.
  if (up_ && interval.count() > 0) sendKeepalive(now, *p, out);
}

void Machine::addAllowedIp(const Key& peer, const Prefix& prefix) {
  if (Peer* p = findPeer(peer)) routes_.insert(prefix, p);
}

void Machine::clearAllowedIps(const Key& peer) {
  if (Peer* p = findPeer(peer)) routes_.removePeer(p);
}

PeerStats Machine::stats(const Key& peer) const {
  const Peer* p = findPeer(peer);
  if (!p) return {};
  PeerStats s = p->stats;
  s.keypairs = int(bool(p->previous)) + int(bool(p->current)) + int(bool(p->next));
  return s;
}

void Machine::up(Time now, Output& out) {
  if (up_) return;
  up_ = true;
  for (auto& p : peers_) {
    if (p->keepaliveInterval.count() > 0) sendKeepalive(now, *p, out);
  }
}

void Machine::down() {
  up_ = false;
  for (auto& p : peers_) {
    zeroKeys(*p);
    p->staged.clear();
    p->retransmitAt.reset();
    p->keepaliveAt.reset();
    p->newHandshakeAt.reset();
    p->zeroKeysAt.reset();
    p->persistentAt.reset();
  }
}

// Indices are unique across all peers, since replies and data are matched to a peer by index
// alone. A random value already in use is simply drawn again.
uint32_t Machine::newIndex(Peer& p) {
  for (;;) {
    const uint32_t i = random_.next32();
    if (indices_.emplace(i, &p).second) return i;
  }
}

void Machine::freeIndex(uint32_t index) { indices_.erase(index); }

Machine::Peer* Machine::peerByIndex(uint32_t index) const {
  auto it = indices_.find(index);
  return it == indices_.end() ? nullptr : it->second;
}

void Machine::dropKeypair(std::unique_ptr<Keypair>& k) {
  if (!k) return;
  freeIndex(k->localIndex);
  k.reset();
}

// Drops all sessions and the handshake under way, and releases their indices. Staged packets and
// the other timers survive, so a later handshake can still deliver what is waiting.
void Machine::zeroKeys(Peer& p) {
  dropKeypair(p.previous);
  dropKeypair(p.current);
  dropKeypair(p.next);
  if (p.initiation) {
    freeIndex(p.initiation->localIndex);
    sodium_memzero(&*p.initiation, sizeof *p.initiation);
    p.initiation.reset();
  }
  p.zeroKeysAt.reset();
}

// Counts messages in windows of at least one second that open with a message. The 65th in a window
// turns the load state on for one second, and each further one extends it. cookieGate() calls this
// after mac1 has passed, so messages with a bad mac1 do not count.
bool Machine::underLoad(Time now) {
  if (forceUnderLoad_) return true;
  if (now - loadSecond_ >= 1s) {
    loadSecond_ = now;
    loadCount_ = 0;
  }
  if (++loadCount_ > kUnderLoadHandshakesPerSecond) underLoadUntil_ = now + 1s;
  return underLoadUntil_ && now < *underLoadUntil_;
}

void Machine::receive(Time now, Bytes d, const Endpoint& from, Output& out) {
  // The handlers dereference identity_ and read fixed offsets without checks of their own; this
  // line and the size tests below are what make that valid.
  if (!up_ || !identity_ || d.size() < 4) return;
  // The type is a little-endian word: the three reserved bytes must be zero.
  const uint32_t type = readLe32(d.data());
  if (type == kTypeInitiation && d.size() == kInitiationSize) {
    receiveInitiation(now, d, from, out);
  } else if (type == kTypeResponse && d.size() == kResponseSize) {
    receiveResponse(now, d, from, out);
  } else if (type == kTypeCookieReply && d.size() == kCookieReplySize) {
    receiveCookieReply(now, d, from);
  } else if (type == kTypeTransport && d.size() >= kTransportMinSize) {
    receiveTransport(now, d, from, out);
  }
}

// mac1 must hold; under load, mac2 must hold too, or the sender gets a cookie
// reply instead of an answer. True when the message may be processed.
bool Machine::cookieGate(Time now, Bytes msg, const Endpoint& from, Output& out) {
  if (!checker_.checkMac1(msg)) return false;
  if (!underLoad(now)) return true;
  if (checker_.checkMac2(msg, from.bytes, now, random_)) return true;
  // The word at offset 4 is the sender's own index, by which it finds the handshake the cookie
  // belongs to. The reply bypasses emit(), as no peer is known yet and no timer may move.
  const auto reply = checker_.makeReply(msg, readLe32(msg.data() + 4), from.bytes, now, random_);
  out.datagrams.push_back({std::vector<uint8_t>(reply.begin(), reply.end()), from});
  return false;
}

bool Machine::mayComeFrom(const Peer& p, const Endpoint& from) const {
  return roaming_ || (p.endpoint && p.endpoint->text == from.text);
}

void Machine::receiveInitiation(Time now, Bytes msg, const Endpoint& from, Output& out) {
  if (!cookieGate(now, msg, from, out)) return;
  auto init = consumeInitiation(*identity_, msg);
  if (!init) return;
  Peer* p = findPeer(init->peerPublic);
  if (!p || !mayComeFrom(*p, from)) return;
  // A replayed initiation carries an old time stamp; a flood, too many.
  if (std::memcmp(init->timestamp.data(), p->lastTimestamp.data(), init->timestamp.size()) <= 0) {
    return;
  }
  if (p->lastInitiationTaken && now - *p->lastInitiationTaken < kInitiationMinInterval) return;
  p->lastTimestamp = init->timestamp;
  p->lastInitiationTaken = now;
  // Must be set before emit() below, which sends to the peer's stored endpoint.
  p->endpoint = from;
  p->traversed(now);
  p->anyReceived();

  // Our own initiation, if one is on its way, stays: when both sides start a
  // handshake at once, each answers the other's, and the answer to ours
  // completes a session even when the peer dropped its own initiation for
  // ours (as wireguard-go does), so the first round trip succeeds instead of
  // both waiting out REKEY_TIMEOUT.
  Key ephemeral;
  random_.fill(ephemeral);
  const uint32_t index = newIndex(*p);
  std::vector<uint8_t> reply(kResponseSize);
  auto keys = createResponse(*init, p->presharedKey, index, ephemeral,
                             std::span<uint8_t, kResponseSize>(reply.data(), kResponseSize));
  sodium_memzero(ephemeral.data(), ephemeral.size());
  sodium_memzero(&*init, sizeof *init);
  if (!keys) {
    freeIndex(index);
    return;
  }
  // The MACs cover the finished message, so they are added after createResponse() has filled it.
  p->cookies.addMacs(reply, now);
  auto k = std::make_unique<Keypair>();
  k->keys = *keys;
  k->created = now;
  k->initiator = false;
  k->localIndex = index;
  k->remoteIndex = readLe32(msg.data() + 4);
  // The responder's session waits as `next` until the initiator uses it.
  dropKeypair(p->next);
  // `current` stays in use for sending, because the initiator may not have the new keys yet.
  dropKeypair(p->previous);
  p->next = std::move(k);
  p->sessionDerived(now);
  emit(now, *p, std::move(reply), out);
}

void Machine::receiveResponse(Time now, Bytes msg, const Endpoint& from, Output& out) {
  if (!cookieGate(now, msg, from, out)) return;
  const uint32_t receiver = readLe32(msg.data() + 8);
  Peer* p = peerByIndex(receiver);
  // An index may also name an established session, so it must match the pending initiation
  // exactly. This also rejects a second copy of a response, as the initiation is gone by then.
  if (!p || !p->initiation || p->initiation->localIndex != receiver) return;
  if (!mayComeFrom(*p, from)) return;
  auto keys = consumeResponse(*identity_, p->presharedKey, *p->initiation, msg);
  // A response that fails to authenticate leaves the initiation in place, so the genuine one can
  // still complete it.
  if (!keys) return;
  auto k = std::make_unique<Keypair>();
  k->keys = *keys;
  k->created = now;
  k->initiator = true;
  k->localIndex = receiver;  // the initiation's index now names the session
  k->remoteIndex = readLe32(msg.data() + 4);
  sodium_memzero(&*p->initiation, sizeof *p->initiation);
  p->initiation.reset();
  // An unconfirmed `next` is newer than `current`, and the peer may already be sending under it,
  // so it becomes `previous` and the old `current` goes. Otherwise `current` steps down to
  // `previous` for packets still in flight.
  if (p->next) {
    dropKeypair(p->previous);
    p->previous = std::move(p->next);
    dropKeypair(p->current);
  } else {
    dropKeypair(p->previous);
    p->previous = std::move(p->current);
  }
  p->current = std::move(k);
  p->endpoint = from;
  p->traversed(now);
  p->anyReceived();
  p->handshakeComplete(now);
  p->sessionDerived(now);
  // Confirms the session to the responder: the staged packets, or a keepalive.
  sendKeepalive(now, *p, out);
}

void Machine::receiveCookieReply(Time now, Bytes msg, const Endpoint& from) {
  Peer* p = peerByIndex(readLe32(msg.data() + 4));
  if (p && mayComeFrom(*p, from)) p->cookies.consumeReply(msg, now);
}

void Machine::receiveTransport(Time now, Bytes msg, const Endpoint& from, Output& out) {
  const uint32_t receiver = readLe32(msg.data() + 4);
  Peer* p = peerByIndex(receiver);
  if (!p || !mayComeFrom(*p, from)) return;
  std::unique_ptr<Keypair>* slot = nullptr;
  for (auto* s : {&p->current, &p->previous, &p->next}) {
    if (*s && (*s)->localIndex == receiver) slot = s;
  }
  if (!slot) return;
  Keypair& k = **slot;
  if (now - k.created >= kRejectAfterTime) return;
  const uint64_t counter = readLe64(msg.data() + 8);
  if (counter >= kRejectAfterMessages) return;
  const Bytes sealed = msg.subspan(kTransportHeaderSize);
  // receive() admits only messages of at least kTransportMinSize, which keeps this subtraction
  // from wrapping.
  std::vector<uint8_t> plain(sealed.size() - kTagSize);
  if (!noise::open(k.keys.recv, counter, sealed, {}, plain.data())) return;
  // The replay window moves only after decryption succeeds; otherwise a forged message with a high
  // counter could make genuine ones look old.
  if (!k.replay.accept(counter, kRejectAfterMessages)) return;

  p->endpoint = from;
  p->stats.rxPackets++;
  bool confirmed = false;
  // First use of the responder's session proves that the initiator holds the keys, so it becomes
  // `current`. Moving the pointers leaves the keypair itself in place, so k stays valid.
  if (slot == &p->next) {
    dropKeypair(p->previous);
    p->previous = std::move(p->current);
    p->current = std::move(p->next);
    confirmed = true;
  }
  // An initiator whose session nears its end starts the next handshake
  // while it still receives, once.
  if (p->current && p->current->initiator && !p->sentLastMinuteHandshake &&
      now - p->current->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    p->sentLastMinuteHandshake = true;
    sendInitiation(now, *p, Attempt::fresh, out);
  }
  p->traversed(now);
  p->anyReceived();
  if (confirmed) {
    p->handshakeComplete(now);
    // Packets staged while the session was unconfirmed can go now.
    sendStaged(now, *p, out);
  }
  if (plain.empty()) return;  // a keepalive
  p->dataReceived(now);

  const IpAddrs ip = ipAddrs(plain);
  if (ip.src.empty()) return;
  // The inner source must route back to the very peer that sent the packet; an address with no
  // route fails the comparison as well.
  if (routes_.lookup(ip.src) != p) return;
  plain.resize(ip.length);
  out.packets.push_back(std::move(plain));
}

void Machine::send(Time now, Bytes packet, Output& out) {
  if (!up_ || !identity_) return;
  const IpAddrs ip = ipAddrs(packet);
  if (ip.dst.empty()) return;
  auto peer = routes_.lookup(ip.dst);
  if (!peer) return;
  Peer& p = **peer;
  // A full queue gives up its oldest packet, so the newest 128 wait for the session.
  if (p.staged.size() >= kMaxStagedPackets) p.staged.pop_front();
  p.staged.emplace_back(packet.begin(), packet.end());
  sendStaged(now, p, out);
}

void Machine::sendKeepalive(Time now, Peer& p, Output& out) {
  // Staged data serves as the keepalive, so an empty packet is added only when nothing waits.
  // Without a usable session it stays queued and is what triggers the handshake.
  if (p.staged.empty()) p.staged.emplace_back();
  sendStaged(now, p, out);
}

void Machine::sendStaged(Time now, Peer& p, Output& out) {
  if (!up_ || !identity_) return;
  Keypair* k = p.current.get();
  if (!k || now - k->created >= kRejectAfterTime || k->sendCounter >= kRejectAfterMessages) {
    sendInitiation(now, p, Attempt::fresh, out);
    return;
  }
  if (!p.endpoint) return;
  while (!p.staged.empty() && k->sendCounter < kRejectAfterMessages) {
    const std::vector<uint8_t>& plain = p.staged.front();
    // Padding to a multiple of 16 hides the exact length, within the MTU.
    size_t padded = (plain.size() + 15) / 16 * 16;
    // With an MTU of 1420, 24 bytes pad to 32, while 1420 would round to 1424 and is held at 1420.
    // A packet above the MTU goes unpadded, and an empty one stays empty.
    if (plain.size() <= size_t(mtu_)) padded = std::min(padded, size_t(mtu_));
    if (plain.size() > size_t(mtu_)) padded = plain.size();
    std::vector<uint8_t> body(padded, 0);
    std::copy(plain.begin(), plain.end(), body.begin());
    std::vector<uint8_t> msg(kTransportHeaderSize + padded + kTagSize);
    writeLe32(msg.data(), kTypeTransport);
    writeLe32(msg.data() + 4, k->remoteIndex);
    writeLe64(msg.data() + 8, k->sendCounter);
    noise::seal(k->keys.send, k->sendCounter, body, {}, msg.data() + kTransportHeaderSize);
    k->sendCounter++;
    // Read before pop_front(), which destroys the packet that `plain` refers to.
    const bool keepalive = plain.empty();
    p.staged.pop_front();
    emit(now, p, std::move(msg), out);
    p.stats.txPackets++;
    if (!keepalive) p.dataSent(now, jitter());
  }
  // An initiator renews its session in time, before the peer would have to.
  if (k->initiator &&
      (k->sendCounter > kRekeyAfterMessages || now - k->created >= kRekeyAfterTime)) {
    sendInitiation(now, p, Attempt::fresh, out);
  }
}

void Machine::sendInitiation(Time now, Peer& p, Attempt attempt, Output& out) {
  // The count restarts even if the rate limit below then returns, so continuing traffic prolongs
  // the retries of an unanswered handshake.
  if (attempt == Attempt::fresh) p.handshakeAttempts = 0;
  if (p.lastSentInitiation && now - *p.lastSentInitiation < kRekeyTimeout) return;
  p.lastSentInitiation = now;
  if (!p.endpoint) return;
  // One initiation is pending at a time: with its index freed, a late response to the older one no
  // longer finds it.
  if (p.initiation) freeIndex(p.initiation->localIndex);
  p.initiation.reset();
  Key ephemeral;
  random_.fill(ephemeral);
  const uint32_t index = newIndex(p);
  InitiatorState st;
  std::vector<uint8_t> msg(kInitiationSize);
  const bool ok =
      createInitiation(*identity_, p.publicKey, index, ephemeral, noise::tai64n(wall(now)),
                       std::span<uint8_t, kInitiationSize>(msg.data(), kInitiationSize), st);
  sodium_memzero(ephemeral.data(), ephemeral.size());
  if (!ok) {
    freeIndex(index);
    return;
  }
  p.initiation = st;
  p.cookies.addMacs(msg, now);
  emit(now, p, std::move(msg), out);
  p.retransmitAt = now + kRekeyTimeout + jitter();
}

// Requires p.endpoint to be set; each caller has checked or assigned it.
void Machine::emit(Time now, Peer& p, std::vector<uint8_t> bytes, Output& out) {
  p.traversed(now);
  p.anySent();
  out.datagrams.push_back({std::move(bytes), *p.endpoint});
}

void Machine::tick(Time now, Output& out) {
  if (!up_) return;
  // Clears a due timer before its action runs, so that the action can arm it again.
  auto due = [&](std::optional<Time>& t) {
    if (!t || *t > now) return false;
    t.reset();
    return true;
  };
  for (auto& pp : peers_) {
    Peer& p = *pp;
    if (due(p.retransmitAt)) {
      // The limit is 90 / 5 = 18. Attempts 0 to 18 each allow a retry, so a handshake sends at
      // most 20 initiations, the first included, before giving up, unless a fresh start resets the
      // count.
      if (p.handshakeAttempts > kMaxTimerHandshakes) {
        // Give up: the packets waiting for this handshake go, and the keys
        // go later unless a handshake succeeds meanwhile.
        p.keepaliveAt.reset();
        p.staged.clear();
        if (p.initiation) {
          freeIndex(p.initiation->localIndex);
          p.initiation.reset();
        }
        if (!p.zeroKeysAt) p.zeroKeysAt = now + 3 * kRejectAfterTime;
      } else {
        p.handshakeAttempts++;
        sendInitiation(now, p, Attempt::retry, out);
      }
    }
    if (due(p.keepaliveAt)) {
      sendKeepalive(now, p, out);
      if (p.needAnotherKeepalive) {
        p.needAnotherKeepalive = false;
        // Set after sendKeepalive(), because emit() clears keepaliveAt through anySent().
        p.keepaliveAt = now + kKeepaliveTimeout;
      }
    }
    if (due(p.newHandshakeAt)) sendInitiation(now, p, Attempt::fresh, out);
    if (due(p.zeroKeysAt)) zeroKeys(p);
    if (due(p.persistentAt) && p.keepaliveInterval.count() > 0) sendKeepalive(now, p, out);
  }
}

// Earliest armed timer over all peers, or nothing if none is armed. It can lie in the past when
// tick() is late.
std::optional<Time> Machine::nextDeadline() const {
  if (!up_) return std::nullopt;
  std::optional<Time> best;
  auto consider = [&](const std::optional<Time>& t) {
    if (t && (!best || *t < *best)) best = t;
  };
  for (const auto& p : peers_) {
    consider(p->retransmitAt);
    consider(p->keepaliveAt);
    consider(p->newHandshakeAt);
    consider(p->zeroKeysAt);
    consider(p->persistentAt);
  }
  return best;
}

}  // namespace vorby::mesh::wg
