#include "mesh/hub_codec.h"

#include <fmt/format.h>

#include "base/json_depth.h"

namespace vorby::mesh {

std::string hubURL(const std::string& scheme, const std::string& host, std::string_view path) {
  return scheme + "://" + host + std::string(path);
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendHex(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendHex(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  static constexpr std::string_view kKept = "$&+,:;=@";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendHex(out, c);
    }
  }
  return out;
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
