// The fields of a transcript line that its readers share (ids, time, the
// session's context, the message's role, model and usage), decoded in one
// pass with simdjson's on-demand parser. Each reader decodes the message's
// content and the tool result record itself, in the same pass, through a
// reader object, since what it needs from them differs.
#pragma once

#include <cstdint>
#include <string_view>

#include "transcript/ondemand.h"

namespace vorby::transcript {

// Views point into the line or the line parser and live until the next line
// is parsed. A repeated key replaces what an earlier one gave (a repeated
// message replaces the whole message).
struct LineFields {
  std::string_view type, uuid, timestamp;
  std::string_view sessionId, cwd, gitBranch, aiTitle;
  bool isSidechain = false;  // a line of a subagent's conversation
  bool hasMessage = false;   // a message object (a null message counts as absent)
  std::string_view role, model;
  bool hasContent = false;  // the message holds a content key
  bool hasUsage = false;
  int64_t inTokens = 0, outTokens = 0, cacheRead = 0, cacheCreation = 0;
};

// The parts of a line beyond type, timestamp, the message's content and the
// tool result that a reader decodes. A part left out is skipped like an
// unknown key: its value is not checked, so damage there does not reject the
// line for that reader.
enum LinePart : unsigned {
  kLineUuid = 1u << 0,
  kLineContext = 1u << 1,  // sessionId, cwd, gitBranch, aiTitle, isSidechain
  kMessageMeta = 1u << 2,  // the message's role, model and usage
  kAllLineParts = kLineUuid | kLineContext | kMessageMeta,
};

namespace line_fields_detail {

od::error_code readUsage(od::ondemand::value v, LineFields& out);

template <class Reader>
od::error_code readMessage(od::ondemand::value v, unsigned parts, LineFields& out, Reader& reader) {
  using namespace od;
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == ondemand::json_type::null) return SUCCESS;
  ondemand::object o;
  if (auto e = v.get_object().get(o)) return e;
  out.hasMessage = true;
  out.role = out.model = {};
  out.hasContent = out.hasUsage = false;
  out.inTokens = out.outTokens = out.cacheRead = out.cacheCreation = 0;
  const bool meta = parts & kMessageMeta;
  for (auto field : o) {
    ondemand::field f;
    if (auto e = std::move(field).get(f)) return e;
    error_code e = SUCCESS;
    if (keyIs(f, "content")) {
      out.hasContent = true;
      e = reader.content(f.value());
    } else if (!meta) {
      continue;
    } else if (keyIs(f, "role")) {
      e = getStringOrNull(f.value(), out.role);
    } else if (keyIs(f, "model")) {
      e = getStringOrNull(f.value(), out.model);
    } else if (keyIs(f, "usage")) {
      e = readUsage(f.value(), out);
    }
    if (e) return e;
  }
  return SUCCESS;
}

}  // namespace line_fields_detail

// Decodes one line (followed in memory by kLinePadding readable bytes, line
// end already removed) into out, handing the message's `content` value to
// reader.content(value) and, when Reader has it, the line's `toolUseResult`
// value to reader.toolUseResult(value); both return an error code for damaged
// JSON. Without a toolUseResult member that value is skipped unread. False
// when the line is no JSON object, a decoded field has the wrong type, or
// the JSON is damaged.
template <class Reader>
bool decodeLine(std::string_view text, unsigned parts, LineFields& out, Reader& reader) {
  using namespace od;
  out = LineFields{};
  return forEachLineField(text, [&](ondemand::field& f) -> error_code {
    error_code e = SUCCESS;
    if (keyIs(f, "type")) {
      e = getStringOrNull(f.value(), out.type);
    } else if (keyIs(f, "timestamp")) {
      e = getStringOrNull(f.value(), out.timestamp);
    } else if (keyIs(f, "message")) {
      e = line_fields_detail::readMessage(f.value(), parts, out, reader);
    } else if (keyIs(f, "toolUseResult")) {
      if constexpr (requires(ondemand::value v) { reader.toolUseResult(v); }) {
        e = reader.toolUseResult(f.value());
      }
    } else if (keyIs(f, "uuid")) {
      if (parts & kLineUuid) e = getStringOrNull(f.value(), out.uuid);
    } else if (parts & kLineContext) {
      if (keyIs(f, "sessionId")) {
        e = getStringOrNull(f.value(), out.sessionId);
      } else if (keyIs(f, "cwd")) {
        e = getStringOrNull(f.value(), out.cwd);
      } else if (keyIs(f, "gitBranch")) {
        e = getStringOrNull(f.value(), out.gitBranch);
      } else if (keyIs(f, "aiTitle")) {
        e = getStringOrNull(f.value(), out.aiTitle);
      } else if (keyIs(f, "isSidechain")) {
        // Only a true marks a sidechain; any other value leaves the line as it is.
        ondemand::value v = f.value();
        ondemand::json_type t;
        e = v.type().get(t);
        if (!e && t == ondemand::json_type::boolean) e = v.get_bool().get(out.isSidechain);
      }
    }
    return e;
  });
}

}  // namespace vorby::transcript
