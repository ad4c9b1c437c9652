// The search for a leading literal, the hot loop of patterns that start with one:
// eight units at a time where SSE2 is there, testing the literal's first and last unit
// together so that most candidates fail without a comparison.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tool::rex {

// The first position p in [from, end - n] where t[p, p + n) equals lit[0, n), or end + 1.
inline size_t find_literal(const char16_t* t, size_t from, size_t end, const char16_t* lit, size_t n) {
  size_t s = from;
#if defined(__SSE2__)
  if (n >= 2) {
    const __m128i first = _mm_set1_epi16(short(lit[0])), last = _mm_set1_epi16(short(lit[n - 1]));
    for (; s + n + 7 <= end; s += 8) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + s));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + s + n - 1));
      unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(a, first), _mm_cmpeq_epi16(b, last))));
      while (mask) {
        unsigned bit = unsigned(__builtin_ctz(mask));
        size_t at = s + bit / 2;
        if (memcmp(t + at + 1, lit + 1, (n - 2) * sizeof(char16_t)) == 0) return at;
        mask &= ~(3u << bit);  // both bytes of the unit
      }
    }
  }
#endif
  for (; s + n <= end; ++s) {
    if (t[s] != lit[0]) continue;
    if (memcmp(t + s + 1, lit + 1, (n - 1) * sizeof(char16_t)) == 0) return s;
  }
  return end + 1;
}

}  // namespace tool::rex
