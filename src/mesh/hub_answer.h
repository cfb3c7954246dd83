// Building hub URLs and reading the hub's JSON answers, shared by every call
// to the hub (enrolment, pairing, the device configuration, sync). An answer
// may carry a credential: no error made here repeats the answer's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"

namespace vorby::mesh {

// scheme "://" host path.
std::string hubURL(const std::string& scheme, const std::string& host, std::string_view path);

// As Go's url.QueryEscape: unreserved characters kept, space as "+", the rest %XX.
std::string queryEscape(std::string_view s);

// A JSON object of the answer. null reads as an empty object, as a struct
// decoder leaves every field unset for it. The error names where the syntax
// broke, never the text around it.
Result<json> parseObject(std::string_view body);

// Reads the listed keys of an object: strings into strings, integers into
// integers; a missing or null key leaves the field as it is. The first key of
// the wrong type is the error.
class FieldReader {
 public:
  explicit FieldReader(const json& j) : j_(j) {}
  void str(const char* key, std::string* out);
  void integer(const char* key, int64_t* out);
  Result<void> result() const;

 private:
  const json& j_;
  std::optional<Error> err_;
};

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
