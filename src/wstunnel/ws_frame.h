// WebSocket frames (RFC 6455, no extensions) for either end: a client masks
// every frame it sends and takes only unmasked ones, a server the other way
// round. Pure byte work, so a connection can read many frames per socket read
// and write many per socket write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorby::mesh::wsframe {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The most a control frame may carry.
inline constexpr size_t kMaxControlPayload = 125;
// The longest header: 2 bytes, an 8-byte length, a 4-byte mask key.
inline constexpr size_t kMaxHeader = 14;

// The end of a connection that sends a frame.
enum class Role { client, server };

// Appends one final, masked frame, as a client sends it. The mask key is the
// caller's, from a strong random source.
void appendFrame(std::vector<uint8_t>& out, Opcode op, std::span<const uint8_t> payload,
                 uint32_t maskKey);
// Appends one final frame as a server sends it: unmasked.
void appendServerFrame(std::vector<uint8_t>& out, Opcode op, std::span<const uint8_t> payload);

// Masks (or unmasks) data in place with the key, as if data started at
// payload offset `offset`.
void applyMask(std::span<uint8_t> data, uint32_t maskKey, uint64_t offset = 0);

struct Header {
  bool fin = false;
  uint8_t opcode = 0;
  uint64_t length = 0;              // of the payload
  size_t headerSize = 0;            // bytes before the payload
  std::optional<uint32_t> maskKey;  // a client's frame's key, in memory order
};

struct ParsedHeader {
  enum class Status { complete, needMore, invalid } status = Status::needMore;
  Header header;
  std::string why;  // when invalid: what broke the protocol
};

// The header of the frame at the front of bytes as `sender` must send it: no
// reserved bit, a known opcode, control frames final and short, masked from a
// client and unmasked from a server.
ParsedHeader parseHeader(std::span<const uint8_t> bytes, Role sender);

inline bool isControl(uint8_t opcode) { return opcode >= kClose; }

// The payload of a close frame: the code in network order, then the reason.
std::vector<uint8_t> closePayload(uint16_t code);

// What the peer's frames amount to, in the order they came.
struct Event {
  enum class Kind {
    message,  // a whole data message (binary or text), in data
    ping,     // data: its payload, for the pong
    pong,     // data: its payload
    close,    // the peer's close frame; code when it carried one
    invalid,  // the frames broke the protocol (why); answered with close code 1002
    tooBig,   // a message over the limit; answered with close code 1009
  } kind;
  std::vector<uint8_t> data;
  std::optional<uint16_t> code;
  std::string why;
};

// Puts the frames of `sender` (a server's, by default) back together into
// messages, however the bytes are cut: a frame across reads, many frames in
// one read, fragmented messages with control frames between their fragments.
// A client's frames are unmasked on the way. A data message over `limit`
// bytes is refused from its header, before its payload is held. After a
// close, invalid or tooBig event nothing more is taken.
class MessageReader {
 public:
  explicit MessageReader(size_t limit, Role sender = Role::server)
      : limit_(limit), sender_(sender) {}
  // Takes what it can from the front of bytes, appending the events; answers
  // how many bytes it took. What it leaves is less than a frame header or a
  // control frame, to be given again with the bytes that follow.
  size_t feed(std::span<const uint8_t> bytes, std::vector<Event>& events);
  bool ended() const { return ended_; }

 private:
  void fail(Event::Kind kind, std::string why, std::vector<Event>& events);

  size_t limit_;
  Role sender_;
  bool ended_ = false;
  std::optional<Header> frame_;  // the data frame whose payload is being taken
  uint64_t frameLeft_ = 0;
  std::vector<uint8_t> message_;  // the data message being put together
  bool inMessage_ = false;        // a message's first frame came, its last has not
};

}  // namespace vorby::mesh::wsframe
