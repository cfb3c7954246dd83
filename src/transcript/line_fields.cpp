#include "transcript/line_fields.h"

namespace vorby::transcript::line_fields_detail {

using namespace od;

error_code readUsage(ondemand::value v, LineFields& out) {
  out.hasUsage = false;
  out.inTokens = out.outTokens = out.cacheRead = out.cacheCreation = 0;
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

}  // namespace vorby::transcript::line_fields_detail
