#include "base/byte_finder.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorby {

namespace {

bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
unsigned char lower(unsigned char c) { return isUpper(c) ? c + 32 : c; }

// How common a byte is in transcripts' raw JSON, lower for rarer: letters by
// their frequency in English text, white space, digits and JSON's own
// punctuation as common, other punctuation in between.
int rank(unsigned char c) {
  static constexpr std::string_view kLetters = "zqjxkvbpygfwmucldrhsnioate";
  if (c == ' ') return 100;
  if (c == '"' || c == ':' || c == ',') return 60;
  if (auto at = kLetters.find(static_cast<char>(lower(c))); at != std::string_view::npos)
    return 20 + static_cast<int>(at);
  if (c >= '0' && c <= '9') return 45;
  return 30;
}

#if defined(__x86_64__)
// The wide compare, 32 positions at a time on processors that have AVX2
// (chosen when the finder is made; the build itself targets plain x86-64).
__attribute__((target("avx2"))) size_t findWide(const ByteFinder& f, const char* h, size_t last,
                                                size_t at1, size_t at2, unsigned char b1,
                                                unsigned char b2, unsigned char fold1,
                                                unsigned char fold2, size_t& p) {
  const __m256i want1 = _mm256_set1_epi8(static_cast<char>(b1));
  const __m256i want2 = _mm256_set1_epi8(static_cast<char>(b2));
  const __m256i or1 = _mm256_set1_epi8(static_cast<char>(fold1));
  const __m256i or2 = _mm256_set1_epi8(static_cast<char>(fold2));
  for (; p + 32 <= last + 1; p += 32) {
    __m256i x =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + p + at1)), or1);
    __m256i y =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + p + at2)), or2);
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(x, want1), _mm256_cmpeq_epi8(y, want2))));
    while (mask) {
      size_t at = p + static_cast<size_t>(__builtin_ctz(mask));
      if (f.matchesAt(h + at)) return at;
      mask &= mask - 1;
    }
  }
  return ByteFinder::npos;
}

bool haveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

ByteFinder::ByteFinder(std::string_view needle, bool foldAscii)
    : needle_(needle), fold_(foldAscii) {
  if (fold_)
    for (char& c : needle_) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  const size_t n = needle_.size();
  if (n == 0) return;
  auto byteAt = [&](size_t i) { return static_cast<unsigned char>(needle_[i]); };
  for (size_t i = 1; i < n; ++i)
    if (rank(byteAt(i)) < rank(byteAt(at1_))) at1_ = i;
  at2_ = at1_ == 0 ? n - 1 : 0;
  for (size_t i = 0; i < n; ++i)
    if (i != at1_ && rank(byteAt(i)) < rank(byteAt(at2_))) at2_ = i;
  b1_ = byteAt(at1_);
  b2_ = byteAt(at2_);
  fold1_ = fold_ && isLower(b1_) ? 0x20 : 0;
  fold2_ = fold_ && isLower(b2_) ? 0x20 : 0;
#if defined(__x86_64__)
  static const bool avx2 = haveAvx2();
  wide_ = avx2;
#endif
}

bool ByteFinder::matchesAt(const char* p) const {
  if (!fold_) return std::memcmp(p, needle_.data(), needle_.size()) == 0;
  for (size_t i = 0; i < needle_.size(); ++i)
    if (lower(static_cast<unsigned char>(p[i])) != static_cast<unsigned char>(needle_[i]))
      return false;
  return true;
}

size_t ByteFinder::find(std::string_view hay) const {
  const size_t n = needle_.size();
  if (n == 0) return 0;
  if (hay.size() < n) return npos;
  const char* h = hay.data();
  const size_t last = hay.size() - n;  // the last place the needle can start
  size_t p = 0;
#if defined(__x86_64__)
  if (wide_) {
    if (size_t at = findWide(*this, h, last, at1_, at2_, b1_, b2_, fold1_, fold2_, p); at != npos)
      return at;
  }
#endif
#if defined(__SSE2__)
  const __m128i want1 = _mm_set1_epi8(static_cast<char>(b1_));
  const __m128i want2 = _mm_set1_epi8(static_cast<char>(b2_));
  const __m128i or1 = _mm_set1_epi8(static_cast<char>(fold1_));
  const __m128i or2 = _mm_set1_epi8(static_cast<char>(fold2_));
  for (; p + 16 <= last + 1; p += 16) {
    __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + at1_)), or1);
    __m128i y = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + at2_)), or2);
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, want1), _mm_cmpeq_epi8(y, want2))));
    while (mask) {
      size_t at = p + static_cast<size_t>(__builtin_ctz(mask));
      if (matchesAt(h + at)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; p <= last; ++p) {
    if ((static_cast<unsigned char>(h[p + at1_]) | fold1_) != b1_) continue;
    if ((static_cast<unsigned char>(h[p + at2_]) | fold2_) != b2_) continue;
    if (matchesAt(h + p)) return p;
  }
  return npos;
}

}  // namespace vorby
