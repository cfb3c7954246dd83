#include "transcript/ondemand.h"

#include <algorithm>

namespace vorby::transcript::od {

ondemand::parser& lineParser() {
  thread_local ondemand::parser p;
  return p;
}

ondemand::parser& valueParser() {
  thread_local ondemand::parser p;
  return p;
}

RawValue::RawValue(std::string_view raw) {
  buf_.reserve(raw.size() + 2 + simdjson::SIMDJSON_PADDING);
  buf_.push_back('[');
  buf_.append(raw);
  buf_.push_back(']');
  buf_.append(simdjson::SIMDJSON_PADDING, ' ');
}

error_code RawValue::get(ondemand::value& out) {
  std::string_view text(buf_.data(), buf_.size() - simdjson::SIMDJSON_PADDING);
  if (auto e = iteratePadded(valueParser(), text, doc_)) return e;
  if (auto e = doc_.get_array().get(arr_)) return e;
  size_t n = 0;
  // One element only: "1,2" is not a value.
  if (auto e = arr_.count_elements().get(n)) return e;
  if (n != 1) return simdjson::TAPE_ERROR;
  auto it = arr_.begin();
  if (auto e = it.error()) return e;
  return (*it.value_unsafe()).get(out);
}

ParseTurn::ParseTurn(const LineMemory& lines, size_t bytes) {
  big_ = bytes > kKeepParserBytes;
  if (!big_ || !lines.parse) return;
  // The parser grows to twice what it has, at least to the line's size; its
  // buffers take about 5.7 bytes per byte of capacity.
  size_t capacity = std::max(bytes, 2 * lineParser().capacity());
  size_t need = lines.parse->clamp(6 * capacity + (1 << 20));
  ok_ = lines.parse->acquire(need, lines.stop, lines.wait);
  if (ok_) {
    budget_ = lines.parse;
    held_ = need;
  }
}

ParseTurn::~ParseTurn() {
  if (big_ && lineParser().capacity() > kKeepParserBytes)
    if (lineParser().allocate(kKeepParserBytes)) {
      // Out of memory for even the small parser: the next parse allocates again.
    }
  if (budget_) budget_->release(held_);
}

void trimLineParser(size_t bytes) {
  if (lineParser().capacity() > bytes && lineParser().allocate(bytes)) {
    // Out of memory for even the small parser: the next parse allocates again.
  }
}

ondemand::parser& leafParser() {
  thread_local ondemand::parser p;
  return p;
}

bool validJSON(std::string_view text) {
  thread_local simdjson::dom::parser p;
  simdjson::dom::element e;
  return !p.parse(text.data(), text.size(), false).get(e);
}

error_code rawValue(ondemand::value v, std::string_view& out) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == ondemand::json_type::object) {
    ondemand::object o;
    if (auto e = v.get_object().get(o)) return e;
    return o.raw_json().get(out);
  }
  if (t == ondemand::json_type::array) {
    ondemand::array a;
    if (auto e = v.get_array().get(a)) return e;
    return a.raw_json().get(out);
  }
  std::string_view tok = v.raw_json_token();
  while (!tok.empty() &&
         (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r' || tok.back() == '\t'))
    tok.remove_suffix(1);
  // Consume the scalar so iteration moves on (and check it is well-formed).
  switch (t) {
    case ondemand::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      break;
    }
    case ondemand::json_type::number: {
      double d;
      if (auto e = v.get_double().get(d)) return e;
      break;
    }
    case ondemand::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return e;
      break;
    }
    case ondemand::json_type::null: {
      bool isNull;
      if (auto e = v.is_null().get(isNull)) return e;
      if (!isNull) return simdjson::INCORRECT_TYPE;
      break;
    }
    default:
      break;
  }
  out = tok;
  return SUCCESS;
}

}  // namespace vorby::transcript::od
