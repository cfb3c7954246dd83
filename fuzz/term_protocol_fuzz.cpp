// The browser terminal's messages: the first message's size, the resize
// payload, the command byte.
#include "api/term_protocol.h"
#include "base/json_depth.h"
#include "fuzz/fuzz_check.h"

using namespace vorby::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  for (bool text : {true, false}) {
    TermSize s = parseTermHandshake(in, text);
    FUZZ_CHECK(s.columns >= 1 && s.rows >= 1, "a handshake never yields a zero size");
  }
  TermCommand cmd = termCommandOf(in);
  std::string_view payload = in.empty() ? in : in.substr(1);
  if (auto r = parseTermResize(payload)) {
    FUZZ_CHECK(r->columns >= 1 && r->rows >= 1, "a resize is never to a zero size");
    FUZZ_CHECK(vorby::jsonDepth(payload) <= vorby::kMaxJsonDepth,
               "a message nested too deep is refused");
  }
  if (cmd == TermCommand::kInput) {
    FUZZ_CHECK(termOutputMessage(payload) == in,
               "output framing is the command byte and the bytes");
  }
  return 0;
}
