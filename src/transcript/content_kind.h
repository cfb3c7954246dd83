// The content kind and preview of a message, read straight from a parsed
// value so that a line is parsed once (shared by the scan and the readers).
#pragma once

#include <string>

#include "transcript/ondemand.h"
#include "transcript/scan.h"

namespace vorby::transcript {

// Fills kind and preview from a message's `content` value (see
// contentKindPreview). With withPreview false only the kind is worked out. An
// error code means the line's JSON is damaged.
od::error_code kindPreviewOf(od::ondemand::value content, KindPreview& out, bool withPreview);

}  // namespace vorby::transcript
