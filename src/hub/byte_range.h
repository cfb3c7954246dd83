// The one byte range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n",
// RFC 9110 section 14) against a body of known length.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorby::hub {

struct ByteRange {
  enum class Kind {
    whole,          // no range asked, or one this server ignores: answer 200 with everything
    part,           // answer 206 with [first, first + length)
    unsatisfiable,  // answer 416
  };
  Kind kind = Kind::whole;
  int64_t first = 0;
  int64_t length = 0;
};

// A header that does not parse, names another unit or several ranges is
// ignored (the whole body), as HTTP allows; a range that starts at or past
// the end, or a suffix of zero bytes, cannot be satisfied. A last position
// past the end is clamped to it.
ByteRange parseByteRange(std::string_view header, int64_t size);

}  // namespace vorby::hub
