// Transcript lines: tool output, fetched pages and pasted text all end up in
// them. The input is a transcript; each line goes through the scan summary and
// the renderer as the readers hand it out (followed by padding), and the whole
// file through the session scan. Whatever was read must encode as valid JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/json_text.h"
#include "fuzz/fuzz_check.h"
#include "transcript/line_reader.h"
#include "transcript/line_summary.h"
#include "transcript/render.h"
#include "transcript/scan.h"

using namespace vorby::transcript;

namespace {

constexpr int64_t kNow = 1'760'000'000'000'000'000;  // a fixed clock: runs repeat

void line(std::string_view text) {
  std::string padded(text);
  padded.append(kLinePadding, ' ');
  std::string_view view(padded.data(), text.size());

  SummaryLine summary;
  if (parseSummaryLine(view, summary, true)) {
    FUZZ_CHECK(summary.content.kind.empty() || summary.content.kind == "text" ||
                   summary.content.kind == "tool_use" || summary.content.kind == "tool_result",
               "a content kind is one of the known ones");
  }
  auto item = renderPaddedLine(view);
  FUZZ_CHECK(item == renderEvent(text), "the padded and the copying renderer agree");
  if (item) {
    std::string out;
    appendJSON(out, *item);
    FUZZ_CHECK(vorby::fuzz::isJSON(out), "a rendered line is valid JSON");
  }
}

// The session scan reads a file by its path: a memory file stands in.
void scan(std::string_view text) {
  int fd = ::memfd_create("transcript", 0);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  auto snap = scanOneSession("/proc/self/fd/" + std::to_string(fd), kNow);
  ::close(fd);
  if (!snap) return;
  FUZZ_CHECK(snap->MsgCount >= 1 && snap->Turns <= snap->MsgCount, "turns are counted messages");
  FUZZ_CHECK(snap->State == "error" || snap->State == "closed" || snap->State == "awaiting_input" ||
                 snap->State == "working" || snap->State == "idle",
             "the state is one of the five");
  FUZZ_CHECK(vorby::fuzz::isJSON(vorby::encodeJSON(toJSON(*snap))),
             "a session summary is valid JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  for (std::string_view rest = in; !rest.empty();) {
    auto nl = rest.find('\n');
    line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  scan(in);
  (void)contentKindPreview(in);
  return 0;
}
