// The summary fields of one transcript line (ids, counts, usage, the content's
// kind and preview), read in one pass with simdjson. Shared by the scan and the
// usage summary.
#pragma once

#include <string>

#include "transcript/line_fields.h"
#include "transcript/ondemand.h"
#include "transcript/scan.h"

namespace vorby::transcript {

// Fills kind and preview from a message's `content` value (see
// contentKindPreview). With withPreview false only the kind is worked out. An
// error code means the line's JSON is damaged.
od::error_code kindPreviewOf(od::ondemand::value content, KindPreview& out, bool withPreview);

// The fields of a line that summaries fold in. Views point into the line or
// the parser and live until the next line is parsed.
struct SummaryLine : LineFields {
  KindPreview content;  // empty unless the message holds a content key
};

// Parses one line (followed in memory by padding, line end already removed);
// false when it is not a JSON object of the transcript line form. The preview
// is only worked out when withPreview is set.
bool parseSummaryLine(std::string_view text, SummaryLine& out, bool withPreview);

}  // namespace vorby::transcript
