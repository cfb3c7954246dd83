/*
 * Decodes one CBOR item into a tree of Value, refusing tags, floats, indefinite lengths and 64-bit
 * lengths of strings and containers. The decoder reads an item's head and calls itself for
 * whatever an array or map holds, with one cursor and one item count shared by the whole
 * recursion. decodePrefix also reports how many bytes were used, for callers with more data behind
 * the item, while decode insists that nothing follows.
 */
#include "webauthn/cbor.h"

#include <algorithm>

#include "base/text.h"
#include "webauthn/refusal.h"

namespace vorby::webauthn::cbor {
namespace {

class Decoder {
 public:
  Decoder(std::span<const uint8_t> in, const Limits& limits) : in_(in), limits_(limits) {}

  // Reads the item at the cursor; depth is the number of containers around it, 0 for the
  // outermost. After an error the cursor stays where reading stopped, so decoding cannot be
  // resumed.
  Result<Value> item(size_t depth) {
    // Containers, keys and values all count, so this bounds the total work where maxDepth bounds
    // only the nesting.
    if (++items_ > limits_.maxItems) {
      return refuse("more than {} items (byte {})", limits_.maxItems, at_);
    }
    const size_t start = at_;
    if (at_ >= in_.size())
      return refuse("the input ends where an item should start (byte {})", at_);
    const uint8_t initial = in_[at_++];
    // The top three bits are the major type, the low five the additional information: 0xA2 is
    // major 5, a map, with info 2, two entries.
    const int major = initial >> 5;
    const int info = initial & 0x1F;

    // Must come before the info 31 check, because in major type 7 that value is a break and not an
    // indefinite length.
    if (major == 7) return simple(info, start);
    if (info == 31) return refuse("indefinite lengths are not read (byte {})", start);
    auto arg = argument(info, start);
    if (!arg) return std::unexpected(arg.error());
    const uint64_t n = *arg;

    Value v;
    switch (major) {
      case 0:
        v.type = Type::unsignedInt;
        v.number = n;
        return v;
      case 1:
        v.type = Type::negativeInt;
        // Stores n for the integer -1 - n, so 0x20 has number 0 and means -1. asInt does the
        // conversion.
        v.number = n;
        return v;
      case 2:
      case 3: {
        if (info == 27) return refuse("64-bit lengths are not read (byte {})", start);
        // Tested before maxLength, so tooLarge is reported only for a string that is wholly
        // present. The cursor never passes the end, so the subtraction cannot wrap.
        if (n > in_.size() - at_) {
          return refuse("length {} at byte {} goes beyond the input ({} bytes left)", n, start,
                        in_.size() - at_);
        }
        if (n > limits_.maxLength) {
          return failAs(ErrorKind::tooLarge,
                        "a string of {} bytes at byte {} is over the limit of {}", n, start,
                        limits_.maxLength);
        }
        const auto body = in_.subspan(at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        if (major == 2) {
          v.type = Type::bytes;
          v.bytes.assign(body.begin(), body.end());
        } else {
          v.type = Type::text;
          v.text.assign(body.begin(), body.end());
          // Text passes only if validUTF8 gives it back unchanged.
          if (validUTF8(v.text) != v.text)
            return refuse("a text string at byte {} is not UTF-8", start);
        }
        return v;
      }
      case 4:
      case 5: {
        if (info == 27) return refuse("64-bit lengths are not read (byte {})", start);
        // With maxDepth 4, a container at depth 3 is read and one at depth 4 is refused, even if
        // empty. This also bounds the recursion.
        if (depth + 1 > limits_.maxDepth) {
          return refuse("nested deeper than {} levels (byte {})", limits_.maxDepth, start);
        }
        // Every item takes at least one byte: a count beyond what is left is
        // refused before it reserves anything.
        const uint64_t perEntry = major == 4 ? 1 : 2;
        // Dividing the bytes left avoids doubling n, which could overflow. With 5 bytes left, a
        // map may claim at most 2 entries.
        if (n > (in_.size() - at_) / perEntry) {
          return refuse("{} {} at byte {} cannot fit in the {} bytes left", n,
                        major == 4 ? "items" : "entries", start, in_.size() - at_);
        }
        if (major == 4) {
          v.type = Type::array;
          v.items.reserve(static_cast<size_t>(n));
          for (uint64_t i = 0; i < n; ++i) {
            auto el = item(depth + 1);
            if (!el) return el;
            v.items.push_back(std::move(*el));
          }
          return v;
        }
        v.type = Type::map;
        v.entries.reserve(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
          const size_t keyAt = at_;
          auto key = item(depth + 1);
          if (!key) return key;
          // Has to precede the duplicate check, since sameKey treats two values of any type it
          // does not list as equal.
          if (key->type == Type::array || key->type == Type::map) {
            return refuse("a map key at byte {} is {}", keyAt, typeName(key->type));
          }
          const bool duplicate = std::any_of(v.entries.begin(), v.entries.end(),
                                             [&](const auto& e) { return sameKey(e.key, *key); });
          if (duplicate) return refuse("duplicate map key at byte {}", keyAt);
          auto val = item(depth + 1);
          if (!val) return val;
          v.entries.push_back(MapEntry{std::move(*key), std::move(*val)});
        }
        return v;
      }
      case 6:
        return refuse("tags are not read (byte {})", start);
    }
    // Not reached: three bits give 0 to 7, 7 was handled at the top, and each case above returns.
    return refuse("unknown major type {} (byte {})", major, start);
  }

  size_t at() const { return at_; }

 private:
  // Info below 24 is the value itself; 24 to 27 announce 1, 2, 4 or 8 big-endian bytes. For 0x19
  // 0x01 0x00, info 25 gives width 2 and the value 256.
  Result<uint64_t> argument(int info, size_t start) {
    if (info < 24) return static_cast<uint64_t>(info);
    if (info > 27) return refuse("reserved additional information {} (byte {})", info, start);
    const size_t width = size_t{1} << (info - 24);
    if (width > in_.size() - at_) return refuse("the input ends inside the head at byte {}", start);
    uint64_t n = 0;
    for (size_t i = 0; i < width; ++i) n = (n << 8) | in_[at_ + i];
    at_ += width;
    return n;
  }

  Result<Value> simple(int info, size_t start) {
    Value v;
    if (info < 20) {
      v.type = Type::simple;
      v.number = static_cast<uint64_t>(info);
      return v;
    }
    switch (info) {
      case 20:
      case 21:
        v.type = Type::boolean;
        v.boolean = info == 21;
        return v;
      case 22:
        v.type = Type::null;
        return v;
      case 23:
        v.type = Type::undefined;
        return v;
      case 24: {
        if (at_ >= in_.size()) return refuse("the input ends inside the head at byte {}", start);
        const uint8_t n = in_[at_++];
        // Values below 32 have the one-byte form only.
        if (n < 32)
          return refuse("simple value {} in two bytes is not well-formed (byte {})", n, start);
        v.type = Type::simple;
        v.number = n;
        return v;
      }
      case 25:
      case 26:
      case 27:
        return refuse("floating-point values are not read (byte {})", start);
      case 31:
        return refuse("a break outside an indefinite-length item (byte {})", start);
    }
    return refuse("reserved additional information {} (byte {})", info, start);
  }

  static bool sameKey(const Value& a, const Value& b) {
    // The type must match first: 0 and -1 both have number 0 and differ only in type.
    if (a.type != b.type) return false;
    switch (a.type) {
      case Type::unsignedInt:
      case Type::negativeInt:
      case Type::simple:
        return a.number == b.number;
      case Type::bytes:
        return a.bytes == b.bytes;
      case Type::text:
        return a.text == b.text;
      case Type::boolean:
        return a.boolean == b.boolean;
      default:
        return true;  // null, undefined
    }
  }

  std::span<const uint8_t> in_;
  // A reference, not a copy, so the limits must outlive the decoder. In decodePrefix they do, as
  // the decoder is a local there.
  const Limits& limits_;
  size_t at_ = 0;
  size_t items_ = 0;
};

}  // namespace

std::optional<int64_t> Value::asInt() const {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (type == Type::unsignedInt && number <= kMax) return static_cast<int64_t>(number);
  // The limit keeps this in range: INT64_MAX gives exactly INT64_MIN. Larger numbers of either
  // sign have no int64_t form and give nullopt.
  if (type == Type::negativeInt && number <= kMax) return -1 - static_cast<int64_t>(number);
  return std::nullopt;
}

// The pointer leads into this value's own entries and holds only while they stay alive and
// unchanged. Null means either that the key is absent or that this is no map.
const Value* Value::find(int64_t key) const {
  if (type != Type::map) return nullptr;
  for (const auto& [k, v] : entries) {
    // A key that is not an integer, or is out of range, yields nullopt, which never equals key.
    if (k.asInt() == key) return &v;
  }
  return nullptr;
}

const Value* Value::find(std::string_view key) const {
  if (type != Type::map) return nullptr;
  for (const auto& [k, v] : entries) {
    if (k.type == Type::text && k.text == key) return &v;
  }
  return nullptr;
}

Result<std::pair<Value, size_t>> decodePrefix(std::span<const uint8_t> in, const Limits& limits) {
  Decoder d(in, limits);
  auto v = d.item(0);
  if (!v) return std::unexpected(v.error());
  return std::pair<Value, size_t>{std::move(*v), d.at()};
}

Result<Value> decode(std::span<const uint8_t> in, const Limits& limits) {
  auto r = decodePrefix(in, limits);
  if (!r) return std::unexpected(r.error());
  if (r->second != in.size()) return refuse("trailing bytes after the item at byte {}", r->second);
  return std::move(r->first);
}

// The names carry their article so that they fit into messages such as "a map key at byte 3 is an
// array".
std::string_view typeName(Type type) {
  switch (type) {
    case Type::unsignedInt:
      return "an unsigned integer";
    case Type::negativeInt:
      return "a negative integer";
    case Type::bytes:
      return "a byte string";
    case Type::text:
      return "a text string";
    case Type::array:
      return "an array";
    case Type::map:
      return "a map";
    case Type::boolean:
      return "a boolean";
    case Type::null:
      return "null";
    case Type::undefined:
      return "undefined";
    case Type::simple:
      return "a simple value";
  }
  return "an unknown type";
}

}  // namespace vorby::webauthn::cbor
