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

// Takes the content's kind and preview out of the line's one pass.
struct SummaryReader {
  KindPreview& out;
  bool withPreview;
  error_code content(ondemand::value v) { return kindPreviewOf(v, out, withPreview); }
};

}  // namespace

bool parseSummaryLine(std::string_view text, SummaryLine& out, bool withPreview) {
  out.content = {};
  SummaryReader r{out.content, withPreview};
  bool ok = decodeLine(text, kLineContext | kMessageMeta, out, r);
  if (!out.hasContent) out.content = {};  // an earlier message's content was replaced
  return ok;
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
  std::deque<std::string> owned;        // stable addresses for the views in parts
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
