// The hub's wire format as the calls to it share it: reading the JSON object
// of an answer field by field with the types checked, so every call decodes
// its answer the same way. Values go into a request's URL through
// https/url_escape.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"
#include "https/url_escape.h"

namespace vorby::mesh {

// scheme "://" host path.
std::string hubURL(const std::string& scheme, const std::string& host, std::string_view path);

// A JSON object of the answer. null reads as an empty object, as a struct
// decoder leaves every field unset for it. The error names where the syntax
// broke, never the text around it (an answer may carry a credential).
Result<json> parseObject(std::string_view body);

// Reads the listed keys of an object: strings into strings, integers into
// integers; a missing or null key leaves the field as it is.
class FieldReader {
 public:
  explicit FieldReader(const json& j) : j_(j) {}
  void str(const char* key, std::string* out);
  void integer(const char* key, int64_t* out);
  Result<void> result() const {
    if (err_) return std::unexpected(*err_);
    return {};
  }

 private:
  const json& j_;
  std::optional<Error> err_;
};

// An integer of an answer as an int64: an error for any other JSON value, or
// for a number out of range; `what` names it in the error.
Result<int64_t> readInteger(const json& v, std::string_view what);

// An answer's object read into a T by `read`, or the first key that has the
// wrong type.
template <class T, class Read>
Result<T> decodeObject(std::string_view body, Read read) {
  auto j = parseObject(body);
  if (!j) return std::unexpected(j.error());
  T v;
  FieldReader r(*j);
  read(r, v);
  if (auto ok = r.result(); !ok) return std::unexpected(ok.error());
  return v;
}

}  // namespace vorby::mesh
