// Finding a short byte string in long texts at memory speed. Two bytes of the
// string, the rarest by a rough table of what transcripts hold, are compared
// at 16 positions at once; only where both stand is the whole string
// compared. glibc's memmem looks at a byte at a time, several times slower
// on the megabytes a search passes over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorby {

class ByteFinder {
 public:
  static constexpr size_t npos = std::string_view::npos;

  // With foldAscii, ASCII letters match in either case (the needle's and the text's).
  explicit ByteFinder(std::string_view needle, bool foldAscii = false);

  // Where the needle first stands in hay; 0 for an empty needle, npos for none.
  size_t find(std::string_view hay) const;
  bool in(std::string_view hay) const { return find(hay) != npos; }

  const std::string& needle() const { return needle_; }
  // Whether the needle stands at p, which has needle().size() readable bytes.
  bool matchesAt(const char* p) const;

 private:
  std::string needle_;  // lower case when folding
  bool fold_;
  // The two bytes compared first: where in the needle they stand, their
  // values, and 0x20 for a letter that folds (or'ed into the text's byte).
  size_t at1_ = 0, at2_ = 0;
  unsigned char b1_ = 0, b2_ = 0, fold1_ = 0, fold2_ = 0;
  bool wide_ = false;  // the processor compares 32 bytes at once
};

}  // namespace vorby
