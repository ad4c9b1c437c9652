// Sets of code points as sorted, disjoint, inclusive ranges, and the case folding that
// ignore-case matching compares by.
#pragma once

#include <cstdint>
#include <vector>

namespace tool::rex {

constexpr uint32_t MAX_CP = 0x10FFFF;

struct cp_range {
  uint32_t lo, hi;
};
using range_set = std::vector<cp_range>;

enum class class_escape : uint8_t { digit, space, word };

// Sorts and merges overlapping or touching ranges.
void normalize(range_set& set);
void add_range(range_set& set, uint32_t lo, uint32_t hi);
// Adds \d, \s or \w, or their complement. With icase the class holds every character
// whose folded form is in it, and the complement leaves all of those out: otherwise a
// character that folds into the class (the Kelvin sign into "k") would pull its folded
// form into the complement.
void add_class(range_set& set, class_escape which, bool negated, bool icase);
range_set complement(const range_set& normalized);
bool contains(const range_set& normalized, uint32_t cp);
bool intersects(const range_set& a, const range_set& b);
// Adds the lower-case form of every member, so that fold(c) in the result answers
// "some member folds to the same as c".
void add_folded(range_set& normalized);

// Simple lower-case mapping; ASCII is answered inline.
uint32_t fold_other(uint32_t cp);
inline uint32_t fold(uint32_t cp) {
  if (cp < 0x80) return (cp - 'A' < 26u) ? cp + 32 : cp;
  return fold_other(cp);
}

inline bool is_line_terminator(uint32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }
inline bool is_word_unit(uint32_t c) {
  return (c - 'a' < 26u) || (c - 'A' < 26u) || (c - '0' < 10u) || c == '_';
}
// The word characters of \w, \b and \B under icase: the folded form is a word unit.
inline bool is_word_unit_folded(uint32_t c) { return is_word_unit(fold(c)); }

}  // namespace tool::rex
