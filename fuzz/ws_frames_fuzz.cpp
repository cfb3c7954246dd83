// WebSocket frames as the tunnel reads them, a server's (at the device) and a
// client's (at a server, unmasked on the way): any bytes, cut at any size. The
// first byte picks the cut and the message limit; the messages and control
// frames must come out the same however the bytes were cut, none over the
// limit, and nothing after the frame that ended the reading.
#include <algorithm>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "wstunnel/ws_frame.h"

namespace {

using vorby::mesh::wsframe::Event;
using vorby::mesh::wsframe::MessageReader;
using vorby::mesh::wsframe::Role;

std::vector<Event> readCut(std::span<const uint8_t> stream, size_t cut, size_t limit, Role sender,
                           size_t& left) {
  MessageReader reader(limit, sender);
  std::vector<Event> events;
  std::vector<uint8_t> held;
  for (size_t at = 0; at < stream.size() && !reader.ended(); at += cut) {
    const size_t end = std::min(stream.size(), at + cut);
    held.insert(held.end(), stream.begin() + static_cast<long>(at),
                stream.begin() + static_cast<long>(end));
    const size_t before = events.size();
    const size_t taken = reader.feed(held, events);
    FUZZ_CHECK(taken <= held.size(), "a feed takes no more than it was given");
    for (size_t i = before; i < events.size(); ++i) {
      FUZZ_CHECK(
          i + 1 == events.size() || !reader.ended() ||
              (events[i].kind != Event::Kind::close && events[i].kind != Event::Kind::invalid &&
               events[i].kind != Event::Kind::tooBig),
          "nothing follows the event that ends the reading");
    }
    held.erase(held.begin(), held.begin() + static_cast<long>(taken));
  }
  left = held.size();
  return events;
}

bool same(const Event& a, const Event& b) {
  return a.kind == b.kind && a.data == b.data && a.code == b.code && a.why == b.why;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = 1 + (data[0] & 0x1F);
  const size_t limit = (data[0] & 0x80) ? 65536 : 1 + (data[0] >> 5) * 40;
  std::span<const uint8_t> stream(data + 1, size - 1);

  for (Role sender : {Role::server, Role::client}) {
    size_t leftWhole = 0, leftCut = 0;
    auto whole = readCut(stream, stream.size() + 1, limit, sender, leftWhole);
    auto pieces = readCut(stream, cut, limit, sender, leftCut);
    FUZZ_CHECK(whole.size() == pieces.size(), "the same events however the bytes are cut");
    for (size_t i = 0; i < whole.size(); ++i) {
      FUZZ_CHECK(same(whole[i], pieces[i]), "the same events however the bytes are cut");
      if (whole[i].kind == Event::Kind::message) {
        FUZZ_CHECK(whole[i].data.size() <= limit, "no message over the limit");
      }
      if (whole[i].kind == Event::Kind::ping || whole[i].kind == Event::Kind::pong) {
        FUZZ_CHECK(whole[i].data.size() <= 125, "control payloads are short");
      }
    }
  }
  return 0;
}
