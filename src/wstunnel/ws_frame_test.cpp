/*
 * Checks the frame code in both directions. Helpers here build frames by hand, so the reader is
 * tested against bytes that the code's own writers did not produce; readAll then plays the
 * connection, feeding a stream in pieces and offering leftovers again. Most reader tests compare
 * the text that describe makes of the events, which pins their order as well as their content. The
 * writer tests check header sizes at the edges of the length forms and read each role's frames
 * back as the other end.
 */
#include "wstunnel/ws_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorby::mesh::wsframe {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = Event::Kind;

Bytes str(std::string_view s) { return {s.begin(), s.end()}; }

// A frame as a server writes it: unmasked, the length in its shortest form.
Bytes serverFrame(bool fin, uint8_t op, const Bytes& payload) {
  // fin and op are free and nothing is checked, so the tests can also build frames that a correct
  // peer would not send.
  Bytes f{static_cast<uint8_t>((fin ? 0x80 : 0) | op)};
  const size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      f.push_back(static_cast<uint8_t>(uint64_t(n) >> shift));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The same frame as a client writes it: the mask bit, the key, the payload masked.
Bytes clientFrame(bool fin, uint8_t op, const Bytes& payload, uint32_t key) {
  Bytes f = serverFrame(fin, op, payload);
  // The header's size follows from the difference, whichever length form was used. The key belongs
  // right after the header and before the payload.
  const size_t head = f.size() - payload.size();
  f[1] |= 0x80;
  uint8_t k[4];
  // Copied in memory order, as the frame code does, so the bytes in the stream are the ones that
  // applyMask uses.
  std::memcpy(k, &key, 4);
  f.insert(f.begin() + static_cast<long>(head), k, k + 4);
  applyMask(std::span(f).subspan(head + 4), key);
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds `stream` in pieces of `cut` bytes the way the connection does:
// what a feed leaves goes again at the front of the next piece.
std::vector<Event> readAll(const Bytes& stream, size_t cut, size_t limit,
                           Role sender = Role::server) {
  MessageReader reader(limit, sender);
  std::vector<Event> events;
  Bytes held;
  // Stops once the reader has ended, so bytes after a close or a fault are not offered in later
  // pieces. Those in the same piece are, and feed itself must leave them alone.
  for (size_t at = 0; at < stream.size() && !reader.ended(); at += cut) {
    auto end = stream.begin() + static_cast<long>(std::min(stream.size(), at + cut));
    held.insert(held.end(), stream.begin() + static_cast<long>(at), end);
    // Drops just what feed took. With a cut of 1 a header builds up in held over several rounds,
    // since the reader keeps no part of a header itself.
    held.erase(held.begin(), held.begin() + static_cast<long>(reader.feed(held, events)));
  }
  return events;
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    // Indexed by the value of Kind, so the names must stay in the order of the enum.
    static const char* names[] = {"message", "ping", "pong", "close", "invalid", "tooBig"};
    out += names[static_cast<int>(e.kind)];
    if (e.kind == Kind::message || e.kind == Kind::ping || e.kind == Kind::pong) {
      // Longer data shows only its size, so tests with a big message compare its bytes separately.
      out += e.data.size() > 16 ? "[" + std::to_string(e.data.size()) + " bytes]"
                                : "[" + std::string(e.data.begin(), e.data.end()) + "]";
    }
    if (e.code) out += "(" + std::to_string(*e.code) + ")";
    if (!e.why.empty()) out += ": " + e.why;
    out += "; ";
  }
  return out;
}

TEST(MessageReaderTest, PutsMessagesBackTogetherHoweverTheBytesAreCut) {
  // At 70000 bytes it is above 65535. It also equals the limit passed below, which a message may
  // reach but not exceed.
  const Bytes big(70000, 7);  // the 64-bit length form
  const Bytes stream = cat({
      serverFrame(true, kBinary, str("a")),
      serverFrame(false, kBinary, str("bc")),
      serverFrame(true, kPing, str("p")),  // between the fragments of a message
      serverFrame(false, kContinuation, str("d")),
      serverFrame(true, kContinuation, str("e")),
      serverFrame(true, kText, str("xyz")),
      serverFrame(true, kBinary, Bytes(300, 1)),  // the 16-bit length form
      serverFrame(true, kBinary, {}),
      serverFrame(true, kBinary, big),
      serverFrame(true, kPong, str("7")),
      serverFrame(true, kClose, {0x0F, 0xA1}),
      serverFrame(true, kBinary, str("after the close")),
  });
  const std::string want =
      "message[a]; ping[p]; message[bcde]; message[xyz]; message[300 bytes]; message[]; "
      "message[70000 bytes]; pong[7]; close(4001); ";
  // The small cuts split headers and lengths, 1500 splits the big payload, and the last one hands
  // over the whole stream in a single feed.
  for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(13), size_t(1500), stream.size()}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    auto events = readAll(stream, cut, 70000);
    EXPECT_EQ(describe(events), want);
    // Nine events from twelve frames: three fragments make one message, and the frame after the
    // close yields none. That puts the big message at index 6.
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[6].data, big);
  }
}

TEST(MessageReaderTest, FramesThatBreakTheProtocolOrTheLimitEndTheReading) {
  const Bytes ok = serverFrame(true, kBinary, str("ok"));
  auto raw = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
  struct Case {
    const char* name;
    Bytes stream;
    std::string want;
  };
  // In the raw frames 0xC2 is a final binary frame with a reserved bit set, 0x83 has an opcode
  // that is not defined, and 0x09 is a ping without the final bit.
  const Case cases[] = {
      {"reserved bit", raw({0xC2, 0x00}), "invalid: reserved bits set; "},
      {"masked", raw({0x82, 0x81, 1, 2, 3, 4, 'x'}), "invalid: masked frame from the server; "},
      {"unknown opcode", raw({0x83, 0x00}), "invalid: unknown opcode; "},
      {"fragmented ping", raw({0x09, 0x00}), "invalid: fragmented control frame; "},
      {"long ping", serverFrame(true, kPing, Bytes(126, 0)), "invalid: control frame too long; "},
      {"long form for a short length", raw({0x82, 126, 0, 5, 1, 2, 3, 4, 5}),
       "invalid: length not in its shortest form; "},
      {"continuation first", serverFrame(true, kContinuation, str("x")),
       "invalid: continuation without a message; "},
      {"message inside a message",
       cat({serverFrame(false, kBinary, str("x")), serverFrame(true, kBinary, str("y"))}),
       "invalid: new message inside a fragmented one; "},
      {"close of one byte", serverFrame(true, kClose, {3}), "invalid: close frame of one byte; "},
      {"close without a code", serverFrame(true, kClose, {}), "close; "},
      {"over the limit in one frame", serverFrame(true, kBinary, Bytes(11, 0)), "tooBig; "},
      {"over the limit in fragments",
       cat({serverFrame(false, kBinary, Bytes(6, 0)),
            serverFrame(true, kContinuation, Bytes(5, 0))}),
       "tooBig; "},
      {"at the limit", serverFrame(true, kBinary, Bytes(10, 'z')),
       "message[zzzzzzzzzz]; message[ok]; "},
  };
  for (const auto& c : cases) {
    // One byte at a time with a limit of 10: 11 bytes in one frame are too big, and so are 6 and
    // then 5 in fragments, while exactly 10 pass.
    SCOPED_TRACE(c.name);
    // What came before the fault is still delivered; nothing after it is taken.
    auto events = readAll(cat({ok, c.stream, ok}), 1, 10);
    EXPECT_EQ(describe(events), "message[ok]; " + c.want);
  }
}

// A server reads a client's frames: the same messages, unmasked, however the
// bytes are cut (a cut inside a payload leaves the mask at an offset).
TEST(MessageReaderTest, ServerUnmasksAClientsFramesHoweverTheBytesAreCut) {
  Bytes big(70000);
  // Neighbouring bytes differ, so a payload that is shifted, or unmasked from the wrong key byte,
  // does not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 1);
  // Every frame has its own key, also the two fragments of one message and the ping between them.
  // The first fragment is 6 bytes long, not a multiple of 4, so a mask carried on into the second
  // one would garble it.
  const Bytes stream = cat({
      clientFrame(true, kBinary, str("a"), 0x01020304),
      clientFrame(false, kBinary, str("bcdefg"), 0xFFEEDDCC),
      clientFrame(true, kPing, str("ping"), 0x55AA55AA),
      clientFrame(true, kContinuation, str("hij"), 0x12345678),
      clientFrame(true, kBinary, big, 0x9ABCDEF0),
      clientFrame(true, kClose, {0x03, 0xE8}, 0x0BADF00D),
  });
  for (size_t cut : {size_t(1), size_t(3), size_t(13), size_t(1500), stream.size()}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    auto events = readAll(stream, cut, 70000, Role::client);
    EXPECT_EQ(describe(events),
              "message[a]; ping[ping]; message[bcdefghij]; message[70000 bytes]; close(1000); ");
    // The big message is described by its size alone, so its bytes are compared here.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3].data, big);
  }
}

// Each end refuses the other masking: a server's frame masked, a client's not.
TEST(MessageReaderTest, AFrameOfTheWrongMaskingEndsTheReading) {
  struct Case {
    const char* name;
    Role sender;
    // The first is masked as the sender must do it and the second is not. Reading the first shows
    // that the reader accepts the right masking before it refuses the wrong one.
    Bytes ok, wrong;
    std::string want;
  };
  const Case cases[] = {
      {"masked from the server", Role::server, serverFrame(true, kBinary, str("ok")),
       clientFrame(true, kBinary, str("x"), 0x01020304), "invalid: masked frame from the server; "},
      {"unmasked from the client", Role::client, clientFrame(true, kBinary, str("ok"), 0x0A0B0C0D),
       serverFrame(true, kBinary, str("x")), "invalid: unmasked frame from the client; "},
      {"unmasked ping from the client", Role::client,
       clientFrame(true, kBinary, str("ok"), 0x0A0B0C0D), serverFrame(true, kPing, str("p")),
       "invalid: unmasked frame from the client; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A third, correct frame follows the wrong one and must yield no event.
    auto events = readAll(cat({c.ok, c.wrong, c.ok}), 1, 10, c.sender);
    EXPECT_EQ(describe(events), "message[ok]; " + c.want);
  }
}

// What a server writes is unmasked, in the shortest length form, and reads
// back whole on the client's side; what a client writes reads back on the
// server's.
TEST(FrameWriterTest, EachRoleWritesWhatTheOtherReads) {
  struct Case {
    size_t size;
    size_t header;  // without a mask key
  };
  // Both sides of each change of length form: 125 is the last that fits two header bytes, 126 and
  // 65535 need two more, and 65536 needs eight more.
  for (auto [size, header] :
       {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Bytes fromServer = {0xEE};  // appended to, not overwritten
    appendServerFrame(fromServer, kBinary, payload);
    ASSERT_EQ(fromServer.size(), 1 + header + size);
    // Index 0 holds the byte that was there before, so the frame starts at 1. 0x82 is the final
    // bit with the binary opcode.
    EXPECT_EQ(fromServer[1], 0x82);
    EXPECT_FALSE(fromServer[2] & 0x80) << "masked";
    EXPECT_EQ(Bytes(fromServer.begin() + static_cast<long>(1 + header), fromServer.end()), payload);
    Bytes fromClient;
    appendFrame(fromClient, kBinary, payload, 0xA1B2C3D4);
    // The leading 0xEE is left out of the server's copy, as the reader would take it for a frame's
    // first byte.
    for (auto [bytes, sender] :
         {std::pair{Bytes(fromServer.begin() + 1, fromServer.end()), Role::server},
          std::pair{fromClient, Role::client}}) {
      auto events = readAll(bytes, 7, 70000, sender);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, Kind::message);
      EXPECT_EQ(events[0].data, payload);
    }
    // Each reader refuses the other's frame.
    EXPECT_EQ(readAll(fromClient, 7, 70000, Role::server).back().kind, Kind::invalid);
    // back() relies on at least one event. Even the empty payload gives one, as the mask bit is
    // checked from the first two header bytes.
    EXPECT_EQ(readAll(Bytes(fromServer.begin() + 1, fromServer.end()), 7, 70000, Role::client)
                  .back()
                  .kind,
              Kind::invalid);
  }
}

TEST(FrameWriterTest, MasksEveryFrameAndWritesTheShortestLength) {
  struct Case {
    size_t size;
    size_t header;  // with the mask key
  };
  // The sizes of the unmasked headers plus four bytes of key, so 65536 reaches the longest header,
  // 10 + 4 = 14.
  for (auto [size, header] :
       {Case{0, 6}, Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14}}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Bytes out = {0xEE};  // appended to, not overwritten
    appendFrame(out, kBinary, payload, 0xA1B2C3D4);
    ASSERT_EQ(out.size(), 1 + header + size);
    EXPECT_EQ(out[1], 0x82);
    EXPECT_TRUE(out[2] & 0x80) << "not masked";
    uint32_t key;
    // The key is the last four bytes of the header, just before the payload; the 1 skips the byte
    // that was already in out.
    std::memcpy(&key, out.data() + 1 + header - 4, 4);
    EXPECT_EQ(key, 0xA1B2C3D4u);
    Bytes body(out.begin() + static_cast<long>(1 + header), out.end());
    // An empty body equals the empty payload, masked or not, so the comparison is made only for
    // the longer sizes.
    if (size >= 16) {
      EXPECT_NE(body, payload);
    }
    // Masking is an XOR, so applying the same key again gives the payload back.
    applyMask(body, key);
    EXPECT_EQ(body, payload);
  }
}

}  // namespace
}  // namespace vorby::mesh::wsframe
