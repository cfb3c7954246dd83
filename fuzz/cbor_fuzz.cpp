// CBOR as authenticators and browsers write it, inside attestation objects,
// COSE keys and extensions: any bytes. An item decoded whole is the item
// decoded as a prefix that took every byte; what comes out keeps within the
// limits, and a COSE key read from it is refused or usable, never a crash.
#include <span>

#include "fuzz/fuzz_check.h"
#include "webauthn/cbor.h"
#include "webauthn/cose_key.h"

namespace {

using vorby::webauthn::cbor::Limits;
using vorby::webauthn::cbor::Type;
using vorby::webauthn::cbor::Value;

size_t walk(const Value& v, size_t depth, const Limits& limits) {
  FUZZ_CHECK(depth <= limits.maxDepth, "no deeper than the depth limit");
  FUZZ_CHECK(v.bytes.size() <= limits.maxLength && v.text.size() <= limits.maxLength,
             "no string over the length limit");
  size_t n = 1;
  for (const auto& item : v.items) n += walk(item, depth + 1, limits);
  for (const auto& [k, val] : v.entries) {
    FUZZ_CHECK(k.type != Type::array && k.type != Type::map, "map keys are plain");
    n += walk(k, depth + 1, limits) + walk(val, depth + 1, limits);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cbor = vorby::webauthn::cbor;
  const std::span<const uint8_t> in(data, size);
  const Limits limits{.maxDepth = 8, .maxItems = 256, .maxLength = 1024};
  auto whole = cbor::decode(in, limits);
  auto prefix = cbor::decodePrefix(in, limits);
  FUZZ_CHECK(whole.has_value() == (prefix.has_value() && prefix->second == size),
             "whole means a prefix of every byte");
  if (prefix) {
    FUZZ_CHECK(prefix->second >= 1 && prefix->second <= size, "a prefix lies inside the input");
    FUZZ_CHECK(walk(prefix->first, 0, limits) <= limits.maxItems, "no more items than the limit");
    if (auto key = vorby::webauthn::parseCoseKey(prefix->first)) {
      FUZZ_CHECK(key->key != nullptr, "a parsed key holds a key");
      auto bad = vorby::webauthn::verifySignature(*key, in, in);
      (void)bad;
    }
  }
  return 0;
}
