// Writes CBOR for tests: the software authenticator's attestation objects
// and COSE keys, and hand-made damaged inputs. Each call appends one head
// (with its bytes for a string); arrays and maps take their items after.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorby::webauthn::testing {

class CborWriter {
 public:
  CborWriter& head(int major, uint64_t n) {
    const auto m = static_cast<uint8_t>(major << 5);
    if (n < 24) {
      out_.push_back(static_cast<uint8_t>(m | n));
    } else {
      const int width = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
      out_.push_back(static_cast<uint8_t>(m | (width == 1   ? 24
                                               : width == 2 ? 25
                                               : width == 4 ? 26
                                                            : 27)));
      for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    return *this;
  }
  CborWriter& integer(int64_t v) {
    return v >= 0 ? head(0, static_cast<uint64_t>(v)) : head(1, static_cast<uint64_t>(-1 - v));
  }
  CborWriter& bytes(std::span<const uint8_t> b) {
    head(2, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  CborWriter& text(std::string_view s) {
    head(3, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  CborWriter& array(size_t n) { return head(4, n); }
  CborWriter& map(size_t n) { return head(5, n); }
  CborWriter& raw(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  const std::vector<uint8_t>& data() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

}  // namespace vorby::webauthn::testing
