#include "tool/wildcard.h"

#include <cstdint>

namespace tool {

namespace {

// What sets the three matchers apart.
struct syntax {
  bool escapes;          // "\" is dropped outside a set and quotes inside one
  bool digit_class;      // "#" is one ASCII digit
  bool brackets_literal; // "[]" is the "[" character rather than an empty set
};

constexpr syntax full{true, true, true};
constexpr syntax reduced{false, false, false};

inline unsigned unit(char c) { return static_cast<unsigned char>(c); }
inline unsigned unit(char16_t c) { return c; }

// Reads the bracket expression after "[" and leaves p past its "]" (or at the end of
// the pattern). Membership is decided while reading, which gives the same answer as
// building the set first, without an 8 KB table per attempt.
template <typename U>
bool in_set(const U*& p, unsigned u, bool escapes) {
  bool negated = *p == '^';
  if (negated) ++p;
  bool hit = false;
  if (*p == '-') {
    hit = u == '-';
    ++p;
  }
  for (;;) {
    unsigned first = unit(*p);
    if (first == 0) break;
    if (first == ']') {
      ++p;
      break;
    }
    if (p[1] == '-' && p[2] != 0) {  // a range, whatever its end is ("]" included)
      hit = hit || (first <= u && u <= unit(p[2]));
      p += 3;
    } else if (escapes && first == '\\') {
      if (p[1] == 0) {
        ++p;
        break;
      }
      hit = hit || unit(p[1]) == u;
      p += 2;
    } else {
      hit = hit || first == u;
      ++p;
    }
  }
  return hit != negated;
}

inline bool is_literal(unsigned c, const syntax& rules) {
  return c != 0 && c != '*' && c != '?' && c != '[' && !(rules.escapes && c == '\\') &&
         !(rules.digit_class && c == '#');
}

// Greedy matching with one resume point after the latest "*": every mismatch, a failed
// set included, retries with the star covering one more unit. Time is bounded by text
// length times pattern length.
template <typename T, typename U>
bool matches(const T* text, uint64_t count, const U* pattern, const syntax& rules) {
  static const U no_pattern = 0;
  if (!pattern) pattern = &no_pattern;
  if (!text) count = 0;
  const U* p = pattern;
  uint64_t t = 0;
  const U* resume_p = nullptr;
  uint64_t resume_t = 0;
  for (;;) {
    unsigned c = unit(*p++);
    if (rules.escapes && c == '\\') continue;
    if (c == '*') {
      resume_p = p;
      resume_t = t;
      continue;
    }
    if (t >= count || text[t] == 0) return c == 0;
    unsigned u = unit(text[t]);
    bool ok;
    if (c == '[') {
      ok = (rules.brackets_literal && *p == ']') ? u == '[' : in_set(p, u, rules.escapes);
    } else {
      ok = c != 0 && (c == '?' || c == u || (rules.digit_class && c == '#' && u >= '0' && u <= '9'));
    }
    if (ok) {
      ++t;
      continue;
    }
    if (!resume_p) return false;
    // Start positions where the literal after the star cannot match would fail at once.
    t = ++resume_t;
    unsigned lead = unit(*resume_p);
    if (is_literal(lead, rules))
      while (t < count && text[t] != 0 && unit(text[t]) != lead) ++t;
    resume_t = t;
    p = resume_p;
  }
}

}  // namespace

int wmatch(const slice<char16_t>& text, const char16_t* pattern) {
  return matches(text.start, text.length, pattern, full) ? 0 : -1;
}

int match(const slice<char>& text, const char* pattern) {
  return matches(text.start, text.length, pattern, full) ? 0 : -1;
}

const char* match(const char* text, const char* pattern) {
  if (!text) return nullptr;
  return matches(text, UINT64_MAX, pattern, reduced) ? text : nullptr;
}

}  // namespace tool
