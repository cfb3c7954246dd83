#include "api/term_protocol.h"

#include <algorithm>

#include "base/json_depth.h"
#include "base/json_text.h"

namespace vorby::api {
namespace {

// A member that must be absent, null or an integer in 0..65535.
bool sizeMember(const json& obj, const char* key, uint16_t* out) {
  auto it = obj.find(key);
  *out = 0;
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    return false;
  uint64_t v = it->get<uint64_t>();
  if (v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

std::optional<TermSize> parseSize(std::string_view s) {
  json doc = parseJsonLimited(s, "terminal message").value_or(json());
  if (!doc.is_object()) return std::nullopt;
  TermSize t;
  if (!sizeMember(doc, "columns", &t.columns) || !sizeMember(doc, "rows", &t.rows))
    return std::nullopt;
  t.columns = std::min(t.columns, kMaxTermColumns);
  t.rows = std::min(t.rows, kMaxTermRows);
  return t;
}

}  // namespace

TermSize parseTermHandshake(std::string_view msg, bool text) {
  TermSize size;
  if (!text && !msg.starts_with('{')) return size;
  auto got = parseSize(msg);
  if (!got) return size;
  if (got->columns) size.columns = got->columns;
  if (got->rows) size.rows = got->rows;
  return size;
}

std::optional<TermSize> parseTermResize(std::string_view payload) {
  auto got = parseSize(payload);
  if (!got || got->columns == 0 || got->rows == 0) return std::nullopt;
  return got;
}

TermCommand termCommandOf(std::string_view msg) {
  if (msg.empty()) return TermCommand::kIgnore;
  switch (msg[0]) {
    case '0':
      return TermCommand::kInput;
    case '1':
      return TermCommand::kResize;
    case '9':
      return TermCommand::kPing;
    default:
      return TermCommand::kIgnore;
  }
}

std::string termOutputMessage(std::string_view bytes) {
  std::string m;
  m.reserve(bytes.size() + 1);
  m += '0';
  m += bytes;
  return m;
}

}  // namespace vorby::api
