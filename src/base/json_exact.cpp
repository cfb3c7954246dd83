#include "base/json_exact.h"

#include "base/json_depth.h"

namespace vorby {
namespace {

// nlohmann's own document builder, except that numbers it would hold as a
// double become their text.
class KeepNumbersSax {
 public:
  explicit KeepNumbersSax(json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t, const json::string_t& text) {
    json::binary_t raw(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumber);
    return dom_.binary(raw);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return dom_.parse_error(at, token, e);
  }
  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::string error_;
};

void writeValue(std::string& out, const json& v, int indent, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(d), ' ');
  };
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        out += json(k).dump(-1, ' ', false, json::error_handler_t::strict);
        out += ": ";
        writeValue(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeValue(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case json::value_t::binary: {
      const auto& b = v.get_binary();
      if (!b.has_subtype() || b.subtype() != kRawNumber)
        throw std::invalid_argument("binary value in a JSON document");
      out.append(b.begin(), b.end());
      return;
    }
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::strict);
  }
}

}  // namespace

Result<json> parseKeepingNumbers(std::string_view text) {
  if (auto ok = checkJsonDepth(text, "document"); !ok) return std::unexpected(ok.error());
  json doc;
  KeepNumbersSax sax(doc);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax);
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
  if (!ok) return fail("{}", sax.error().empty() ? "invalid JSON" : sax.error());
  return doc;
}

Result<std::string> dumpKeepingNumbers(const json& doc, int indent) {
  std::string out;
  try {
    writeValue(out, doc, indent < 0 ? 0 : indent, 0);
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
  return out;
}

}  // namespace vorby
