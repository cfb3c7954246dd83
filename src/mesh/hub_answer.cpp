#include "mesh/hub_answer.h"

#include <cstdint>

namespace vorby::mesh {

std::string hubURL(const std::string& scheme, const std::string& host, std::string_view path) {
  return scheme + "://" + host + std::string(path);
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<json> parseObject(std::string_view body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const json::parse_error& e) {
    return fail("invalid JSON at byte {}", e.byte);
  } catch (const json::exception&) {
    return fail("invalid JSON: a number out of range");
  }
  if (j.is_null()) return json::object();
  if (!j.is_object()) return fail("cannot read JSON {} as an object", j.type_name());
  return j;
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
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
    err_ = Error{fmt::format("JSON number out of range for the integer {}", key)};
    return;
  }
  if (!it->is_number_integer()) {
    err_ = Error{fmt::format("cannot read JSON {} as the integer {}", it->type_name(), key)};
    return;
  }
  *out = it->get<int64_t>();
}

Result<void> FieldReader::result() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

}  // namespace vorby::mesh
