/*
 * Works out a message's kind and preview in one forward walk over its content, handing back the
 * simdjson error code when a step fails. Null and strings count as text; an array is read block by
 * block, with the preview parts joined by " | ". For the kind, tool_use outranks tool_result and
 * that outranks text, wherever the blocks stand.
 */
#include "transcript/content_kind.h"

#include <vector>

#include "base/text.h"

namespace vorby::transcript {

using namespace od;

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
    // The fields are collected before the block is judged, since "type" may come after "text" or
    // "name". If a key is repeated, the last one wins.
    for (auto field : obj) {
      ondemand::field f;
      if (auto e = std::move(field).get(f)) return e;
      bool isType = keyIs(f, "type");
      // Without a preview the text is not needed, so its value is never unescaped.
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
      // A text block followed by a tool_result gives "tool_result"; if a tool_use came earlier,
      // its kind stays.
      if (kind != "tool_use") kind = "tool_result";
      addPart("result");
    }
  }
  out.kind = std::move(kind);
  // The limit of 160 applies to the joined text, separators included, not to each part.
  if (withPreview) out.preview = trunc(joined, 160);
  return SUCCESS;
}

}  // namespace vorby::transcript
