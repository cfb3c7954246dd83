#include "mesh/hub_codec.h"

#include <fmt/format.h>

#include "base/json_depth.h"

namespace vorby::mesh {

std::string hubURL(const std::string& scheme, const std::string& host, std::string_view path) {
  return scheme + "://" + host + std::string(path);
}

Result<json> parseObject(std::string_view body) {
  auto parsed = parseJsonLimited(body, "hub answer");
  if (!parsed) return std::unexpected(parsed.error());
  json& j = *parsed;
  if (j.is_null()) return json::object();
  if (!j.is_object()) return fail("cannot read JSON {} as an object", j.type_name());
  return std::move(j);
}

Result<int64_t> readInteger(const json& v, std::string_view what) {
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) {
    return fail("JSON number out of range for the integer {}", what);
  }
  if (!v.is_number_integer()) {
    return fail("cannot read JSON {} as the integer {}", v.type_name(), what);
  }
  return v.get<int64_t>();
}

void FieldReader::str(const char* key, std::string* out) {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null() || err_) return;
  if (!it->is_string()) {
    err_ = Error{fmt::format("cannot read JSON {} as the string {}", it->type_name(), key)};
    return;
  }
  *out = it->get<std::string>();
}

void FieldReader::integer(const char* key, int64_t* out) {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null() || err_) return;
  auto v = readInteger(*it, key);
  if (!v) {
    err_ = v.error();
    return;
  }
  *out = *v;
}

}  // namespace vorby::mesh
