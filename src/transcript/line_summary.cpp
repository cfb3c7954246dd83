#include "transcript/line_summary.h"

#include <vector>

#include "base/text.h"

namespace vorby::transcript {

using namespace od;

namespace {
error_code readUsage(ondemand::value v, SummaryLine& out) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == ondemand::json_type::null) return SUCCESS;
  ondemand::object o;
  if (auto e = v.get_object().get(o)) return e;
  out.hasUsage = true;
  for (auto field : o) {
    ondemand::field f;
    if (auto e = std::move(field).get(f)) return e;
    int64_t* dst = nullptr;
    if (keyIs(f, "input_tokens")) {
      dst = &out.inTokens;
    } else if (keyIs(f, "cache_read_input_tokens")) {
      dst = &out.cacheRead;
    } else if (keyIs(f, "cache_creation_input_tokens")) {
      dst = &out.cacheCreation;
    } else if (keyIs(f, "output_tokens")) {
      dst = &out.outTokens;
    } else {
      continue;
    }
    if (auto e = getIntOrNull(f.value(), *dst)) return e;
  }
  return SUCCESS;
}

error_code readMessage(ondemand::value v, SummaryLine& out, bool withPreview) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == ondemand::json_type::null) return SUCCESS;
  ondemand::object o;
  if (auto e = v.get_object().get(o)) return e;
  out.hasMessage = true;
  out.role = out.model = {};
  out.content = {};
  out.hasUsage = false;
  out.inTokens = out.outTokens = out.cacheRead = out.cacheCreation = 0;
  for (auto field : o) {
    ondemand::field f;
    if (auto e = std::move(field).get(f)) return e;
    error_code e = SUCCESS;
    if (keyIs(f, "role")) {
      e = getStringOrNull(f.value(), out.role);
    } else if (keyIs(f, "content")) {
      e = kindPreviewOf(f.value(), out.content, withPreview);
    } else if (keyIs(f, "model")) {
      e = getStringOrNull(f.value(), out.model);
    } else if (keyIs(f, "usage")) {
      out.hasUsage = false;
      out.inTokens = out.outTokens = out.cacheRead = out.cacheCreation = 0;
      e = readUsage(f.value(), out);
    }
    if (e) return e;
  }
  return SUCCESS;
}

}  // namespace

bool parseSummaryLine(std::string_view text, SummaryLine& out, bool withPreview) {
  out = SummaryLine{};
  ondemand::document doc;
  if (iteratePadded(lineParser(), text, doc)) return false;
  ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto field : obj) {
    ondemand::field f;
    if (std::move(field).get(f)) return false;
    error_code e = SUCCESS;
    if (keyIs(f, "type")) {
      e = getStringOrNull(f.value(), out.type);
    } else if (keyIs(f, "sessionId")) {
      e = getStringOrNull(f.value(), out.sessionId);
    } else if (keyIs(f, "cwd")) {
      e = getStringOrNull(f.value(), out.cwd);
    } else if (keyIs(f, "gitBranch")) {
      e = getStringOrNull(f.value(), out.gitBranch);
    } else if (keyIs(f, "aiTitle")) {
      e = getStringOrNull(f.value(), out.aiTitle);
    } else if (keyIs(f, "timestamp")) {
      e = getStringOrNull(f.value(), out.timestamp);
    } else if (keyIs(f, "message")) {
      e = readMessage(f.value(), out, withPreview);
    }
    if (e) return false;
  }
  return atEnd(doc);
}

od::error_code kindPreviewOf(ondemand::value content, KindPreview& out, bool withPreview) {
  out = {};
  ondemand::json_type t;
  if (auto e = content.type().get(t)) return e;
  if (t == ondemand::json_type::null) {
    out.kind = "text";
    return SUCCESS;
  }
  if (t == ondemand::json_type::string) {
    std::string_view s;
    if (auto e = content.get_string().get(s)) return e;
    out.kind = "text";
    if (withPreview) out.preview = trunc(s, 160);
    return SUCCESS;
  }
  if (t != ondemand::json_type::array) return SUCCESS;  // kind "" and preview ""

  ondemand::array arr;
  if (auto e = content.get_array().get(arr)) return e;
  std::string kind = "text";
  std::string joined;
  bool first = true;
  auto addPart = [&](std::string_view part) {
    if (!withPreview) return;
    if (!first) joined.append(" | ");
    joined.append(part);
    first = false;
  };
  for (auto elem : arr) {
    ondemand::value block;
    if (auto e = std::move(elem).get(block)) return e;
    ondemand::json_type bt;
    if (auto e = block.type().get(bt)) return e;
    if (bt != ondemand::json_type::object) {
      // An array holding a non-object is no content array at all.
      out = {};
      return SUCCESS;
    }
    ondemand::object obj;
    if (auto e = block.get_object().get(obj)) return e;
    std::string_view type, text, name;
    bool typeIsString = false, textIsString = false, nameIsString = false;
    for (auto field : obj) {
      ondemand::field f;
      if (auto e = std::move(field).get(f)) return e;
      bool isType = keyIs(f, "type");
      bool isText = !isType && withPreview && keyIs(f, "text");
      bool isName = !isType && !isText && keyIs(f, "name");
      if (!isType && !isText && !isName) continue;
      ondemand::value v = f.value();
      ondemand::json_type vt;
      if (auto e = v.type().get(vt)) return e;
      bool isString = vt == ondemand::json_type::string;
      std::string_view s;
      if (isString) {
        if (auto e = v.get_string().get(s)) return e;
      }
      if (isType) type = s, typeIsString = isString;
      if (isText) text = s, textIsString = isString;
      if (isName) name = s, nameIsString = isString;
    }
    if (!typeIsString) continue;
    if (type == "text") {
      if (textIsString) addPart(text);
    } else if (type == "thinking") {
      addPart("(thinking)");
    } else if (type == "tool_use") {
      kind = "tool_use";
      if (nameIsString && withPreview) addPart(std::string("tool:").append(name));
    } else if (type == "tool_result") {
      if (kind != "tool_use") kind = "tool_result";
      addPart("result");
    }
  }
  out.kind = std::move(kind);
  if (withPreview) out.preview = trunc(joined, 160);
  return SUCCESS;
}

}  // namespace vorby::transcript
