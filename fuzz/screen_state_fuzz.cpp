// A pane's captured screen (escapes kept): programs in the pane print
// anything, and the state read off it decides what a client may type there.
#include "base/json_text.h"
#include "fuzz/fuzz_check.h"
#include "screen/screen_state.h"

using namespace vorby::screen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  ctrlState s = detectState(in);
  FUZZ_CHECK(s.Kind == "select" || s.Kind == "input" || s.Kind == "busy" || s.Kind == "offline",
             "the state is one of the four kinds");
  FUZZ_CHECK(s.Percent >= 0 && s.Percent <= 100, "compaction progress lies in 0..100");
  const std::string encoded = vorby::encodeJSON(toJSON(s));
  FUZZ_CHECK(vorby::fuzz::isJSON(encoded), "the state's JSON parses");
  FUZZ_CHECK(detectPaneState(in, true).Kind == "offline", "a shell in the pane is offline");
  FUZZ_CHECK(vorby::encodeJSON(toJSON(detectPaneState(in, false))) == encoded,
             "without a shell the pane state is the screen's");
  (void)parseSuggestANSI(in);
  return 0;
}
