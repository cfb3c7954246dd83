#include "transcript/line_summary.h"

#include <deque>

#include <vector>

#include "base/text.h"

namespace vorby::transcript {

using namespace od;

namespace {

// trunc(join(parts, sep), n) without building or scanning the whole text:
// previews keep 160 characters of texts that may be megabytes long.
std::string truncJoined(const std::vector<std::string_view>& parts, std::string_view sep,
                        size_t n) {
  // The pieces of the joined text, in order.
  std::vector<std::string_view> pieces;
  pieces.reserve(parts.size() * 2);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) pieces.push_back(sep);
    pieces.push_back(parts[i]);
  }
  size_t p = 0, off = 0;  // position: piece, byte offset
  auto atEnd = [&] { return p >= pieces.size(); };
  auto advance = [&](size_t len) {
    off += len;
    while (p < pieces.size() && off >= pieces[p].size()) {
      off -= pieces[p].size();
      ++p;
    }
  };
  // Decodes the rune at the position; a rune is never split across pieces
  // here because parts and separators are whole UTF-8 texts.
  auto rune = [&](size_t* len) { return decodeRune(pieces[p], off, len); };
  advance(0);  // past empty pieces
  size_t len = 0;
  while (!atEnd()) {  // leading white space
    if (!isUnicodeSpace(rune(&len))) break;
    advance(len);
  }
  std::string out;
  std::string pendingSpace;  // white space kept only when text follows it
  size_t count = 0, pendingCount = 0;
  while (!atEnd() && count + pendingCount < n) {
    char32_t r = rune(&len);
    bool space = isUnicodeSpace(r);
    std::string_view bytes = pieces[p].substr(off, len);
    if (r == kReplacementChar && len == 1) bytes = "\xEF\xBF\xBD";
    if (space) {
      if (r == U'\n') bytes = " ";
      pendingSpace.append(bytes);
      ++pendingCount;
    } else {
      out += pendingSpace;
      count += pendingCount;
      pendingSpace.clear();
      pendingCount = 0;
      out.append(bytes);
      ++count;
    }
    advance(len);
  }
  // Anything but white space left over means the text was cut.
  while (!atEnd()) {
    if (!isUnicodeSpace(rune(&len))) {
      out += pendingSpace;
      out += "…";
      return out;
    }
    advance(len);
  }
  return out;
}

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
    if (withPreview) out.preview = truncJoined({s}, "", 160);
    return SUCCESS;
  }
  if (t != ondemand::json_type::array) return SUCCESS;  // kind "" and preview ""

  ondemand::array arr;
  if (auto e = content.get_array().get(arr)) return e;
  std::string kind = "text";
  std::vector<std::string_view> parts;  // views into the parser's strings and literals
  std::deque<std::string> owned;  // stable addresses for the views in parts
  auto addPart = [&](std::string_view part) {
    if (withPreview) parts.push_back(part);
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
      if (nameIsString && withPreview) {
        owned.push_back(std::string("tool:").append(name));
        parts.push_back(owned.back());
      }
    } else if (type == "tool_result") {
      if (kind != "tool_use") kind = "tool_result";
      addPart("result");
    }
  }
  out.kind = std::move(kind);
  if (withPreview) out.preview = truncJoined(parts, " | ", 160);
  return SUCCESS;
}

}  // namespace vorby::transcript
