// Small helpers around simdjson's on-demand parser, shared by the transcript
// readers. Errors are codes, never exceptions. A parser handles one document at
// a time, so each thread has three: one for whole lines, one for values taken
// out of a line and re-read from their raw text, and one for leaf values read
// while one of those is open.
//
// Depth: the on-demand parser walks any nesting without bounding it (its
// max_depth is checked only in simdjson's development builds), so code here
// that recurses through values stops itself at kMaxJsonDepth (base/json_depth.h).
// The DOM parser behind validJSON refuses documents deeper than simdjson's
// DEFAULT_MAX_DEPTH (1024) with DEPTH_ERROR.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "transcript/line_reader.h"

namespace vorby::transcript::od {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

static_assert(kLinePadding == simdjson::SIMDJSON_PADDING);

ondemand::parser& lineParser();
ondemand::parser& valueParser();
// For leaf reads inside a value being read (a tool input's brief).
ondemand::parser& leafParser();
// Shrinks this thread's line parser to `bytes` of capacity when it grew past
// them, for a thread that goes idle holding what its longest line cost.
void trimLineParser(size_t bytes);

// A turn to parse one long line with this thread's line parser. The parser
// needs about six times a line's size and keeps what it grew to, so many
// threads that each once parsed a long line would hold gigabytes between
// them. For a line over kKeepParserBytes the turn first waits for that memory
// in lines.parse (when given), and when it ends shrinks the parser back; what
// the parse handed out (strings, fields) must not outlive it.
inline constexpr size_t kKeepParserBytes = 1 << 20;
class ParseTurn {
 public:
  ParseTurn(const LineMemory& lines, size_t bytes);
  ~ParseTurn();
  ParseTurn(const ParseTurn&) = delete;
  ParseTurn& operator=(const ParseTurn&) = delete;
  // False when the memory did not come in time (or the stop token fired).
  bool ok() const { return ok_; }

 private:
  Budget* budget_ = nullptr;
  size_t held_ = 0;
  bool big_ = false;
  bool ok_ = true;
};

// Starts parsing text that is followed in memory by kLinePadding readable bytes.
inline error_code iteratePadded(ondemand::parser& p, std::string_view text,
                                ondemand::document& doc) {
  // Grow geometrically: a transcript's lines get longer one by one, and each
  // exact-size reallocation would cost a fresh buffer.
  if (text.size() > p.capacity()) {
    size_t want = std::max<size_t>({text.size(), p.capacity() * 2, 64 * 1024});
    if (auto e = p.allocate(want)) return e;
  }
  return p
      .iterate(simdjson::padded_string_view(text.data(), text.size(),
                                            text.size() + simdjson::SIMDJSON_PADDING))
      .get(doc);
}

// Text with the padding the parser needs, for inputs that do not come from a LineReader.
class Padded {
 public:
  explicit Padded(std::string_view s) : buf_(s) { buf_.append(simdjson::SIMDJSON_PADDING, ' '); }
  std::string_view view() const { return {buf_.data(), buf_.size() - simdjson::SIMDJSON_PADDING}; }

 private:
  std::string buf_;
};

// Parses one raw JSON value (of any type, also a scalar) with the value parser,
// for functions that take raw JSON text. Wrapping it in an array lets on-demand
// hand out a scalar as a value.
class RawValue {
 public:
  explicit RawValue(std::string_view raw);
  // The value, or an error when raw is not exactly one JSON value.
  error_code get(ondemand::value& out);

 private:
  std::string buf_;
  ondemand::document doc_;
  ondemand::array arr_;
};

// Reads a string value; a JSON null gives "" (as absent). Other types are an error.
inline error_code getStringOrNull(ondemand::value v, std::string_view& out) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == ondemand::json_type::null) {
    out = {};
    return SUCCESS;
  }
  return v.get_string().get(out);
}

// Reads an integer value; a JSON null gives 0. Other types (also 1.5) are an error.
inline error_code getIntOrNull(ondemand::value v, int64_t& out) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == ondemand::json_type::null) {
    out = 0;
    return SUCCESS;
  }
  return v.get_int64().get(out);
}

// Reads a bool value; a JSON null gives false.
inline error_code getBoolOrNull(ondemand::value v, bool& out) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == ondemand::json_type::null) {
    out = false;
    return SUCCESS;
  }
  return v.get_bool().get(out);
}

// True once the document has been read to its end (no trailing content).
inline bool atEnd(ondemand::document& doc) {
  const char* p;
  return doc.current_location().get(p) != SUCCESS;
}

// True when text (followed in memory by padding) is one well-formed JSON value.
// On-demand reading skips what it does not need without checking it, so raw
// JSON that is sent on verbatim is checked whole first.
bool validJSON(std::string_view text);

// The raw JSON text of any value, consuming it (objects and arrays whole,
// scalars as their token without trailing white space).
error_code rawValue(ondemand::value v, std::string_view& out);

// True when a field's raw key equals `name` (keys in transcripts carry no escapes).
inline bool keyIs(ondemand::field& f, std::string_view name) { return f.key() == name; }

// What a visit answers to end a walk early without an error: the walk then
// answers SUCCESS. (The count of simdjson's codes, which no error has.)
inline constexpr error_code kStopWalk = simdjson::NUM_ERROR_CODES;

// Calls visit(field) for each field of an object, in order. The first error,
// its own or visit's, ends it; so does kStopWalk.
template <class Visit>
error_code forEachField(ondemand::object o, Visit&& visit) {
  for (auto field : o) {
    ondemand::field f;
    if (auto e = std::move(field).get(f)) return e;
    if (auto e = visit(f)) return e == kStopWalk ? SUCCESS : e;
  }
  return SUCCESS;
}

// The same for an object value; a value of any other type has no fields.
template <class Visit>
error_code forEachField(ondemand::value v, Visit&& visit) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != ondemand::json_type::object) return SUCCESS;
  ondemand::object o;
  if (auto e = v.get_object().get(o)) return e;
  return forEachField(o, std::forward<Visit>(visit));
}

// What a walk over a message's content blocks does at an element that is not
// an object: ends there (the content is no array of blocks), or passes it over.
enum class NonObject { stop, skip };

// Calls visit(object) for each element of an array value that is an object,
// in order (a message's content blocks); a value of any other type has none.
// At another element the walk does as `other` says, and sets *metOther when
// given. The first error, its own or visit's, ends it; so does kStopWalk.
template <class Visit>
error_code forEachBlock(ondemand::value v, NonObject other, bool* metOther, Visit&& visit) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != ondemand::json_type::array) return SUCCESS;
  ondemand::array arr;
  if (auto e = v.get_array().get(arr)) return e;
  for (auto elem : arr) {
    ondemand::value ev;
    if (auto e = std::move(elem).get(ev)) return e;
    ondemand::json_type et;
    if (auto e = ev.type().get(et)) return e;
    if (et != ondemand::json_type::object) {
      if (metOther) *metOther = true;
      if (other == NonObject::stop) return SUCCESS;
      continue;
    }
    ondemand::object o;
    if (auto e = ev.get_object().get(o)) return e;
    if (auto e = visit(o)) return e == kStopWalk ? SUCCESS : e;
  }
  return SUCCESS;
}

// Reads one line (followed in memory by kLinePadding readable bytes) as a
// JSON object with the line parser, calling visit(field) for each field in
// order. False when the line is no object, the JSON is damaged, visit
// answers an error, or anything follows the object.
template <class Visit>
bool forEachLineField(std::string_view text, Visit&& visit) {
  ondemand::document doc;
  if (iteratePadded(lineParser(), text, doc)) return false;
  ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto field : obj) {
    ondemand::field f;
    if (std::move(field).get(f)) return false;
    if (visit(f)) return false;
  }
  return atEnd(doc);
}

}  // namespace vorby::transcript::od
