#include "transcript/render.h"

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/text.h"
#include "transcript/json_out.h"
#include "transcript/line_fields.h"
#include "transcript/ondemand.h"
#include "transcript/scan.h"

namespace vorby::transcript {

using namespace od;

namespace {

constexpr std::string_view kImagePrefix = "[Image: source: ";
constexpr int kBriefLines = 6;       // lines of a tool result shown in the summary
constexpr size_t kBriefChars = 600;  // beyond this the summary says how long the result is

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// Reads a string field leniently: another type counts as absent.
error_code lenientString(ondemand::value v, std::string_view& out, bool& isString) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  isString = t == ondemand::json_type::string;
  if (!isString) {
    out = {};
    return SUCCESS;
  }
  return v.get_string().get(out);
}

// A tool result's content: the full text (resultText) and whether an array
// held a non-object (resultTextRaw then gives "").
struct ResultContent {
  std::string text;
  bool nonObject = false;
};

error_code readResultContent(ondemand::value v, ResultContent& out) {
  out = {};
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == ondemand::json_type::string) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return e;
    out.text = s;
    return SUCCESS;
  }
  return forEachBlock(v, NonObject::skip, &out.nonObject, [&](ondemand::object& o) {
    return forEachField(o, [&](ondemand::field& f) -> error_code {
      if (!keyIs(f, "text")) return SUCCESS;
      std::string_view s;
      bool isString;
      if (auto e = lenientString(f.value(), s, isString)) return e;
      if (isString) out.text.append(s);
      return SUCCESS;
    });
  });
}

std::string briefOfResult(std::string_view resultTextValue) {
  std::string_view s = trimSpace(resultTextValue);
  if (s.empty()) return "(result)";
  auto lines = split(s, "\n");
  size_t chars = runeCount(s);
  std::string out = "(result)\n";
  for (size_t i = 0; i < lines.size() && i < kBriefLines; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  if (lines.size() > kBriefLines || chars > kBriefChars) out += fmt::format("\n… ({} 字符)", chars);
  return out;
}

// toolBrief of a raw input that is followed by padding in memory.
std::string toolBriefPadded(std::string_view raw) {
  static constexpr std::string_view kKeys[] = {"command", "file_path", "path",       "pattern",
                                               "url",     "query",     "description"};
  ondemand::document doc;
  if (raw.empty() || iteratePadded(leafParser(), raw, doc)) return "";
  ondemand::object obj;
  if (doc.get_object().get(obj)) return "";
  std::string found[std::size(kKeys)];
  auto e = forEachField(obj, [&](ondemand::field& f) -> error_code {
    for (size_t k = 0; k < std::size(kKeys); ++k) {
      if (!keyIs(f, kKeys[k])) continue;
      std::string_view s;
      bool isString;
      if (auto e = lenientString(f.value(), s, isString)) return e;
      found[k] = isString ? std::string(s) : std::string();  // a later duplicate wins
      break;
    }
    return SUCCESS;
  });
  if (e || !atEnd(doc)) return "";
  for (const auto& s : found)
    if (!s.empty()) return trunc(s, 100);
  // No such key: the whole object as compact JSON with sorted keys.
  auto j = parseJsonLimited(raw, "tool input");
  if (!j) return "";
  return trunc(encodeJSON(*j), 100);
}

struct BlockFields {
  std::string_view type, text, thinking, id, name, toolUseId, mediaType;
  bool typeIsString = false, textIsString = false, thinkingIsString = false;
  std::string_view input;  // raw
  bool hasInput = false;
  bool isError = false;
  bool hasContent = false;
  ResultContent content;
};

error_code readSource(ondemand::value v, BlockFields& b) {
  return forEachField(v, [&](ondemand::field& f) -> error_code {
    if (!keyIs(f, "media_type")) return SUCCESS;  // the data itself is never decoded here
    bool isString;
    return lenientString(f.value(), b.mediaType, isString);
  });
}

error_code readBlock(ondemand::object obj, BlockFields& b) {
  return forEachField(obj, [&](ondemand::field& f) -> error_code {
    error_code e = SUCCESS;
    bool isString = false;
    if (keyIs(f, "type")) {
      e = lenientString(f.value(), b.type, b.typeIsString);
    } else if (keyIs(f, "text")) {
      e = lenientString(f.value(), b.text, b.textIsString);
    } else if (keyIs(f, "thinking")) {
      e = lenientString(f.value(), b.thinking, b.thinkingIsString);
    } else if (keyIs(f, "id")) {
      e = lenientString(f.value(), b.id, isString);
    } else if (keyIs(f, "name")) {
      e = lenientString(f.value(), b.name, isString);
    } else if (keyIs(f, "tool_use_id")) {
      e = lenientString(f.value(), b.toolUseId, isString);
    } else if (keyIs(f, "input")) {
      b.hasInput = true;
      e = rawValue(f.value(), b.input);
      if (!e && !validJSON(b.input)) e = simdjson::TAPE_ERROR;
    } else if (keyIs(f, "is_error")) {
      ondemand::json_type t;
      ondemand::value v = f.value();
      if (!(e = v.type().get(t)) && t == ondemand::json_type::boolean)
        e = v.get_bool().get(b.isError);
    } else if (keyIs(f, "content")) {
      b.hasContent = true;
      e = readResultContent(f.value(), b.content);
    } else if (keyIs(f, "source")) {
      e = readSource(f.value(), b);
    }
    return e;
  });
}

struct Rendered {
  FullContent full;
  std::vector<tBlock> blocks;
};

// fullContent and contentBlocks in one pass over a content value.
error_code renderContent(ondemand::value v, Rendered& out) {
  out = {};
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == ondemand::json_type::null) {
    out.full.kind = "text";
    return SUCCESS;
  }
  if (t == ondemand::json_type::string) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return e;
    out.full.kind = "text";
    out.full.text = trimSpace(s);
    if (!isBlank(s)) out.blocks.push_back(tBlock{.Type = "text", .Text = std::string(s)});
    return SUCCESS;
  }
  if (t != ondemand::json_type::array) return SUCCESS;
  std::string kind = "text";
  std::string parts;
  bool firstPart = true;
  auto addPart = [&](std::string_view p) {
    if (!firstPart) parts.push_back('\n');
    parts.append(p);
    firstPart = false;
  };
  int images = 0;
  bool notBlocks = false;
  auto walked = forEachBlock(v, NonObject::stop, &notBlocks, [&](ondemand::object& obj) {
    BlockFields b;
    if (auto e = readBlock(obj, b)) return e;
    std::string_view type = b.typeIsString ? b.type : std::string_view();
    if (type == "text") {
      if (b.textIsString && !isBlank(b.text)) addPart(b.text);
      std::string_view trimmed = trimSpace(b.text);
      if (auto path = imageReference(trimmed)) {
        out.blocks.push_back(
            tBlock{.Type = "image", .Path = std::string(*path), .ImgIdx = images++});
      } else if (!trimmed.empty()) {
        out.blocks.push_back(tBlock{.Type = "text", .Text = std::string(b.text)});
      }
    } else if (type == "image") {
      out.blocks.push_back(
          tBlock{.Type = "image",
                 .MediaType = b.mediaType.empty() ? "image/png" : std::string(b.mediaType),
                 .ImgIdx = images++});
    } else if (type == "thinking") {
      if (b.thinkingIsString && !isBlank(b.thinking)) addPart(std::string("💭 ").append(b.thinking));
      out.blocks.push_back(tBlock{.Type = "thinking", .Text = std::string(b.thinking)});
    } else if (type == "tool_use") {
      std::string part = "▸ ";
      part.append(b.name).append(" ").append(b.hasInput ? toolBriefPadded(b.input) : "");
      addPart(trimSpace(part));
      kind = "tool_use";
      out.blocks.push_back(tBlock{.Type = "tool_use",
                                  .ID = std::string(b.id),
                                  .Name = std::string(b.name),
                                  .Input = std::string(b.input)});
    } else if (type == "tool_result") {
      addPart(briefOfResult(b.content.text));
      if (kind != "tool_use") kind = "tool_result";
      out.blocks.push_back(tBlock{.Type = "tool_result",
                                  .ForID = std::string(b.toolUseId),
                                  .Content = b.content.nonObject ? "" : b.content.text,
                                  .IsError = b.isError});
    }
    return SUCCESS;
  });
  if (walked) return walked;
  if (notBlocks) {
    out = {};  // not an array of objects: no kind, no text, no blocks
    return SUCCESS;
  }
  out.full.kind = std::move(kind);
  out.full.text = trimSpace(parts);
  return SUCCESS;
}

error_code readPatch(ondemand::value v, std::string_view& patch) {
  return forEachField(v, [&](ondemand::field& f) -> error_code {
    if (!keyIs(f, "structuredPatch")) return SUCCESS;
    ondemand::value pv = f.value();
    ondemand::json_type pt;
    if (auto e = pv.type().get(pt)) return e;
    if (pt != ondemand::json_type::array) {
      patch = {};
      return SUCCESS;
    }
    ondemand::array arr;
    if (auto e = pv.get_array().get(arr)) return e;
    std::string_view raw;
    if (auto e = arr.raw_json().get(raw)) return e;
    if (!validJSON(raw)) return simdjson::TAPE_ERROR;
    // Non-empty: anything but white space between the brackets.
    patch = trimSpace(raw.substr(1, raw.size() - 2)).empty() ? std::string_view() : raw;
    return SUCCESS;
  });
}

// Takes the parts of a line that only rendering needs out of the line's one pass.
struct RenderReader {
  Rendered rendered;
  std::string_view patch;
  error_code content(ondemand::value v) { return renderContent(v, rendered); }
  error_code toolUseResult(ondemand::value v) {
    patch = {};
    return readPatch(v, patch);
  }
};

void appendBlock(std::string& out, const tBlock& b) {
  out.append("{");
  appendKey(out, "type");
  appendJSONString(out, b.Type);
  auto str = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out.push_back(',');
    appendKey(out, key);
    appendJSONString(out, v);
  };
  auto raw = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out.push_back(',');
    appendKey(out, key);
    appendCompactJSON(out, v);
  };
  str("text", b.Text);
  str("id", b.ID);
  str("name", b.Name);
  raw("input", b.Input);
  str("forId", b.ForID);
  str("content", b.Content);
  if (b.IsError) out.append(",\"isError\":true");
  raw("patch", b.Patch);
  str("mediaType", b.MediaType);
  str("path", b.Path);
  if (b.ImgIdx) {
    out.append(",\"imgIdx\":");
    appendInt(out, *b.ImgIdx);
  }
  out.push_back('}');
}

}  // namespace

std::optional<std::string_view> imageReference(std::string_view t) {
  if (!t.starts_with(kImagePrefix) || !t.ends_with("]")) return std::nullopt;
  std::string_view path = t.substr(kImagePrefix.size(), t.size() - kImagePrefix.size() - 1);
  if (path.empty() || path.find('\n') != std::string_view::npos) return std::nullopt;
  return path;
}

void appendJSON(std::string& out, const tItem& it) {
  out.append("{");
  appendKey(out, "role");
  appendJSONString(out, it.Role);
  out.push_back(',');
  appendKey(out, "kind");
  appendJSONString(out, it.Kind);
  out.push_back(',');
  appendKey(out, "text");
  appendJSONString(out, it.Text);
  out.push_back(',');
  appendKey(out, "ts");
  appendJSONString(out, it.Ts);
  if (!it.Uuid.empty()) {
    out.append(",\"uuid\":");
    appendJSONString(out, it.Uuid);
  }
  if (!it.Model.empty()) {
    out.append(",\"model\":");
    appendJSONString(out, it.Model);
  }
  if (it.OutTokens != 0) {
    out.append(",\"outTokens\":");
    appendInt(out, it.OutTokens);
  }
  if (!it.Blocks.empty()) {
    out.append(",\"blocks\":[");
    for (size_t i = 0; i < it.Blocks.size(); ++i) {
      if (i > 0) out.push_back(',');
      appendBlock(out, it.Blocks[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::string toJSON(const tItem& item) {
  std::string out;
  appendJSON(out, item);
  return out;
}

std::optional<tItem> renderPaddedLine(std::string_view line) {
  std::string_view text = trimLineEnd(line);
  if (text.empty()) return std::nullopt;
  LineFields l;
  RenderReader r;
  if (!decodeLine(text, kAllLineParts, l, r)) return std::nullopt;
  if (!l.hasMessage || (l.type != "user" && l.type != "assistant")) return std::nullopt;
  Rendered& c = r.rendered;
  if (!l.hasContent) c = {};  // an earlier message's content was replaced
  if (!r.patch.empty()) {
    for (auto& b : c.blocks) {
      if (b.Type == "tool_result") {
        b.Patch = r.patch;
        break;
      }
    }
  }
  if (c.full.text.empty() && c.blocks.empty()) return std::nullopt;
  tItem item;
  item.Role = l.role;
  item.Kind = std::move(c.full.kind);
  item.Text = std::move(c.full.text);
  item.Ts = l.timestamp;
  item.Uuid = l.uuid;
  item.Model = l.model.empty() ? std::string() : shortModel(l.model);
  item.OutTokens = (l.role == "assistant" && l.hasUsage) ? l.outTokens : 0;
  item.Blocks = std::move(c.blocks);
  return item;
}

std::optional<tItem> renderEvent(std::string_view line) {
  Padded padded(line);
  return renderPaddedLine(padded.view());
}

FullContent fullContent(std::string_view rawContent) {
  if (rawContent.empty()) return {};
  RawValue doc(rawContent);
  ondemand::value v;
  Rendered r;
  if (doc.get(v) || renderContent(v, r)) return {};
  return std::move(r.full);
}

std::vector<tBlock> contentBlocks(std::string_view rawContent) {
  if (rawContent.empty()) return {};
  RawValue doc(rawContent);
  ondemand::value v;
  Rendered r;
  if (doc.get(v) || renderContent(v, r)) return {};
  return std::move(r.blocks);
}

std::string toolBrief(std::string_view rawInput) {
  Padded padded(rawInput);
  return toolBriefPadded(padded.view());
}

std::string resultText(std::string_view rawContent) {
  if (rawContent.empty()) return "";
  RawValue doc(rawContent);
  ondemand::value v;
  ResultContent r;
  if (doc.get(v) || readResultContent(v, r)) return "";
  return r.text;
}

std::string resultTextRaw(std::string_view rawContent) {
  if (rawContent.empty()) return "";
  RawValue doc(rawContent);
  ondemand::value v;
  ResultContent r;
  if (doc.get(v) || readResultContent(v, r) || r.nonObject) return "";
  return r.text;
}

std::string resultBrief(std::string_view rawContent) {
  return briefOfResult(resultText(rawContent));
}

std::string extractStructuredPatch(std::string_view rawToolUseResult) {
  if (rawToolUseResult.empty()) return "";
  RawValue doc(rawToolUseResult);
  ondemand::value v;
  std::string_view patch;
  if (doc.get(v) || readPatch(v, patch)) return "";
  return std::string(patch);
}

}  // namespace vorby::transcript
