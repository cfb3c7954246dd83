/*
 * Turns payloads into WebSocket frames and received bytes back into messages. Both append
 * functions share one writer, which masks only when given a key. On the way in,
 * MessageReader::feed has parseHeader check each frame's header, then takes control frames whole
 * and data frames piecemeal, gathering fragments in message_ until the final one. State lives in
 * the reader between calls, but bytes it did not take do not: the caller must present them again,
 * followed by newer ones.
 */
#include "wstunnel/ws_frame.h"

#include <algorithm>
#include <cstring>

namespace vorby::mesh::wsframe {

void applyMask(std::span<uint8_t> data, uint32_t maskKey, uint64_t offset) {
  uint8_t key[4];
  {
    // The key as it falls on data's first byte.
    uint8_t given[4];
    std::memcpy(given, &maskKey, 4);
    // Rotates the key to the offset: with offset 5, data's first byte meets key byte 1, then 2, 3
    // and 0.
    for (size_t i = 0; i < 4; ++i) key[i] = given[(i + offset) % 4];
  }
  // Eight bytes at a time: the key repeated twice, in memory order, so the
  // byte order of the machine does not matter.
  uint8_t key8[8];
  std::memcpy(key8, key, 4);
  std::memcpy(key8 + 4, key, 4);
  uint64_t wide;
  std::memcpy(&wide, key8, 8);
  size_t i = 0;
  // Eight is a multiple of the key's four bytes, so each word starts at the same key byte. The
  // memcpy calls allow data at any alignment.
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    word ^= wide;
    std::memcpy(data.data() + i, &word, 8);
  }
  // i is a multiple of 8 here, so i % 4 carries on in step.
  for (; i < data.size(); ++i) data[i] ^= key[i % 4];
}

namespace {

// The payload must not lie inside out, as the resize may move out's storage before the payload is
// copied.
void appendHeadAndPayload(std::vector<uint8_t>& out, Opcode op, std::span<const uint8_t> payload,
                          std::optional<uint32_t> maskKey) {
  const size_t n = payload.size();
  const uint8_t maskBit = maskKey ? 0x80 : 0;
  uint8_t head[kMaxHeader];
  size_t h = 0;
  head[h++] = static_cast<uint8_t>(0x80 | op);
  // Takes the shortest of three length forms, which parseHeader insists on. 125 fits the second
  // byte; 300 is written as 126, 0x01, 0x2C; 65536 needs 127 and eight bytes.
  if (n < 126) {
    head[h++] = static_cast<uint8_t>(maskBit | n);
  } else if (n <= 0xFFFF) {
    head[h++] = maskBit | 126;
    head[h++] = static_cast<uint8_t>(n >> 8);
    head[h++] = static_cast<uint8_t>(n);
  } else {
    head[h++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      head[h++] = static_cast<uint8_t>(uint64_t(n) >> shift);
  }
  if (maskKey) {
    std::memcpy(head + h, &*maskKey, 4);
    h += 4;
  }
  const size_t at = out.size();
  out.resize(at + h + n);
  std::memcpy(out.data() + at, head, h);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(out.data() + at + h, payload.data(), n);
  if (maskKey) applyMask(std::span(out.data() + at + h, n), *maskKey);
}

}  // namespace

void appendFrame(std::vector<uint8_t>& out, Opcode op, std::span<const uint8_t> payload,
                 uint32_t maskKey) {
  appendHeadAndPayload(out, op, payload, maskKey);
}

void appendServerFrame(std::vector<uint8_t>& out, Opcode op, std::span<const uint8_t> payload) {
  appendHeadAndPayload(out, op, payload, std::nullopt);
}

// The status starts as needMore, so each plain return of r asks for more bytes. The header is
// filled in along the way and counts only once the status is complete.
ParsedHeader parseHeader(std::span<const uint8_t> bytes, Role sender) {
  ParsedHeader r;
  auto invalid = [&](const char* why) {
    r.status = ParsedHeader::Status::invalid;
    r.why = why;
    return r;
  };
  if (bytes.size() < 2) return r;
  const uint8_t b0 = bytes[0], b1 = bytes[1];
  r.header.fin = b0 & 0x80;
  r.header.opcode = b0 & 0x0F;
  if (b0 & 0x70) return invalid("reserved bits set");
  const bool masked = b1 & 0x80;
  // The masking is judged from the first two bytes, before the length or the key has come.
  if (sender == Role::server && masked) return invalid("masked frame from the server");
  if (sender == Role::client && !masked) return invalid("unmasked frame from the client");
  const uint8_t op = r.header.opcode;
  if (op != kContinuation && op != kText && op != kBinary && op != kClose && op != kPing &&
      op != kPong) {
    return invalid("unknown opcode");
  }
  uint64_t len = b1 & 0x7F;
  size_t h = 2;
  if (len == 126) {
    if (bytes.size() < 4) return r;
    len = (uint64_t(bytes[2]) << 8) | bytes[3];
    h = 4;
    // A length below 126 belongs in the second byte itself: 126, 0, 5 is refused although it
    // plainly says 5.
    if (len < 126) return invalid("length not in its shortest form");
  } else if (len == 127) {
    if (bytes.size() < 10) return r;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | bytes[i];
    h = 10;
    if (len >> 63) return invalid("length too large");
    if (len <= 0xFFFF) return invalid("length not in its shortest form");
  }
  if (isControl(op)) {
    if (!r.header.fin) return invalid("fragmented control frame");
    if (len > kMaxControlPayload) return invalid("control frame too long");
  }
  if (masked) {
    if (bytes.size() < h + 4) return r;
    uint32_t key;
    std::memcpy(&key, bytes.data() + h, 4);
    r.header.maskKey = key;
    h += 4;
  }
  r.header.length = len;
  r.header.headerSize = h;
  r.status = ParsedHeader::Status::complete;
  return r;
}

std::vector<uint8_t> closePayload(uint16_t code) {
  // High byte first: 4001 becomes 0x0F, 0xA1.
  return {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

void MessageReader::fail(Event::Kind kind, std::string why, std::vector<Event>& events) {
  ended_ = true;
  events.push_back({.kind = kind, .data = {}, .code = std::nullopt, .why = std::move(why)});
}

// Each turn either starts a frame or resumes the one in frame_. With the bytes used up,
// parseHeader sees an empty span, asks for more and ends the loop.
size_t MessageReader::feed(std::span<const uint8_t> bytes, std::vector<Event>& events) {
  size_t at = 0;
  while (!ended_) {
    if (!frame_) {
      auto parsed = parseHeader(bytes.subspan(at), sender_);
      if (parsed.status == ParsedHeader::Status::needMore) break;
      if (parsed.status == ParsedHeader::Status::invalid) {
        fail(Event::Kind::invalid, parsed.why, events);
        break;
      }
      const Header& h = parsed.header;
      if (isControl(h.opcode)) {
        // Taken whole: at most 125 bytes.
        if (bytes.size() - at < h.headerSize + h.length) break;
        std::vector<uint8_t> payload(bytes.begin() + at + h.headerSize,
                                     bytes.begin() + at + h.headerSize + h.length);
        if (h.maskKey) applyMask(payload, *h.maskKey);
        at += h.headerSize + h.length;
        if (h.opcode == kPing || h.opcode == kPong) {
          events.push_back({.kind = h.opcode == kPing ? Event::Kind::ping : Event::Kind::pong,
                            .data = std::move(payload),
                            .code = std::nullopt,
                            .why = {}});
          continue;
        }
        // A close payload is either empty or starts with a two-byte code, so a single byte is
        // neither.
        if (payload.size() == 1) {
          fail(Event::Kind::invalid, "close frame of one byte", events);
          break;
        }
        Event close{.kind = Event::Kind::close, .data = {}, .code = std::nullopt, .why = {}};
        if (payload.size() >= 2) close.code = uint16_t(payload[0] << 8 | payload[1]);
        events.push_back(std::move(close));
        ended_ = true;
        break;
      }
      if (h.opcode == kContinuation && !inMessage_) {
        fail(Event::Kind::invalid, "continuation without a message", events);
        break;
      }
      if (h.opcode != kContinuation && inMessage_) {
        fail(Event::Kind::invalid, "new message inside a fragmented one", events);
        break;
      }
      // Subtracting cannot wrap, since message_ never grows past limit_. With a limit of 10 and 6
      // bytes held, a fragment of 5 is refused, as 5 > 4.
      if (h.length > limit_ - message_.size()) {
        fail(Event::Kind::tooBig, {}, events);
        break;
      }
      at += h.headerSize;
      inMessage_ = true;
      message_.reserve(message_.size() + h.length);
      frame_ = h;
      frameLeft_ = h.length;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(frameLeft_, bytes.size() - at));
    const size_t from = message_.size();
    message_.insert(message_.end(), bytes.begin() + at, bytes.begin() + at + take);
    // The offset is how much of this frame was taken before, as frameLeft_ is not yet reduced. The
    // mask restarts with each frame, not with each message.
    if (frame_->maskKey)
      applyMask(std::span(message_).subspan(from), *frame_->maskKey, frame_->length - frameLeft_);
    at += take;
    frameLeft_ -= take;
    // The frame wants more than was given, so all the bytes are used up.
    if (frameLeft_) break;
    const bool fin = frame_->fin;
    frame_.reset();
    if (!fin) continue;
    inMessage_ = false;
    events.push_back({.kind = Event::Kind::message,
                      .data = std::move(message_),
                      .code = std::nullopt,
                      .why = {}});
    // A moved-from vector has no promised content, and the next message must start empty.
    message_ = {};
  }
  return at;
}

}  // namespace vorby::mesh::wsframe
