// A decoder for the part of CBOR (RFC 8949) that WebAuthn's binary structures
// use: the attestation object, COSE keys and authenticator extensions.
//
// What comes in is written by an authenticator or a browser, so by anyone:
// the decoder reads definite lengths only, integers, byte and text strings,
// arrays, maps and the simple values (false, true, null, undefined), and
// refuses everything else rather than skipping it. Tags, floating-point
// values, indefinite lengths and 64-bit lengths never occur in what WebAuthn
// carries, so each is refused with a message that names it. Nesting depth,
// the number of items and the length of each string are bounded, and a
// length is checked against the bytes that are left before anything is
// reserved, so a few bytes cannot make it allocate much. Map keys must be
// unique: two entries for one COSE parameter would let two readers of the
// same key see two different keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorby::webauthn::cbor {

struct Limits {
  size_t maxDepth = 16;          // arrays and maps open at once; COSE keys nest 1-2 deep
  size_t maxItems = 4096;        // every item counted, keys and values alike
  size_t maxLength = 64 * 1024;  // bytes of one byte or text string
};

struct MapEntry;

enum class Type {
  unsignedInt,
  negativeInt,
  bytes,
  text,
  array,
  map,
  boolean,
  null,
  undefined,
  simple
};

// One decoded item. Integers keep CBOR's own form: `number` is the unsigned
// value, or for a negative integer n where the value is -1 - n, so every
// 64-bit CBOR integer fits. Only the members of its type are set.
struct Value {
  Type type = Type::null;
  uint64_t number = 0;  // unsignedInt, negativeInt, simple (its number)
  bool boolean = false;
  std::vector<uint8_t> bytes;
  std::string text;
  std::vector<Value> items;       // array
  std::vector<MapEntry> entries;  // map, in the order written

  // The value as a signed integer, when it is an integer that fits.
  [[nodiscard]] std::optional<int64_t> asInt() const;
  // The value of a map's entry whose key is that integer or that text; null
  // when this is not a map or has no such key.
  [[nodiscard]] const Value* find(int64_t key) const;
  [[nodiscard]] const Value* find(std::string_view key) const;
};

struct MapEntry {
  Value key;
  Value value;
};

// Decodes exactly one item that fills `in`. Errors (kind invalid) say what was
// refused and at which byte: "trailing bytes after the item at byte 9",
// "length 40 at byte 0 goes beyond the input (3 bytes left)", "64-bit lengths
// are not read (byte 0)", ...
Result<Value> decode(std::span<const uint8_t> in, const Limits& limits = {});

// Decodes the item that starts `in` and says how many bytes it took; what
// follows is left to the caller (authenticator data puts a COSE key and the
// extensions one after the other, with no length before them).
Result<std::pair<Value, size_t>> decodePrefix(std::span<const uint8_t> in,
                                              const Limits& limits = {});

// The name of a type for messages: "a byte string", "a map", ...
std::string_view typeName(Type type);

}  // namespace vorby::webauthn::cbor
