/*
 * Builds and queries the code point sets used for character classes and for comparing what two
 * tests can match. The lookups and complement rely on sorted, disjoint ranges, while add_range and
 * add_class only append, so normalize has to run in between. Ignoring case rests on one table of
 * characters paired with their lower-case forms, built on first use. add_class reads it backwards,
 * from folded form to character, and add_folded reads it forwards.
 */
#include "tool/rex/charset.h"

#include <algorithm>

#include "tool/uctype.h"

namespace tool::rex {

uint32_t fold_other(uint32_t cp) { return uint32_t(tool::uctolower(cp)); }

void normalize(range_set& set) {
  if (set.empty()) return;
  std::sort(set.begin(), set.end(), [](const cp_range& a, const cp_range& b) { return a.lo < b.lo; });
  size_t out = 0;
  for (size_t i = 1; i < set.size(); ++i) {
    // The + 1 joins touching ranges: 1-3 and 4-6 become 1-6. The max keeps a range that encloses
    // the next one from shrinking.
    if (set[i].lo <= set[out].hi + 1) set[out].hi = std::max(set[out].hi, set[i].hi);
    else set[++out] = set[i];
  }
  set.resize(out + 1);
}

void add_range(range_set& set, uint32_t lo, uint32_t hi) { set.push_back({lo, hi}); }

range_set complement(const range_set& n) {
  range_set out;
  // The lowest code point not yet covered. An empty input therefore yields the full range, and one
  // ending at MAX_CP yields no tail.
  uint32_t next = 0;
  for (const cp_range& r : n) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= MAX_CP) out.push_back({next, MAX_CP});
  return out;
}

namespace {

struct fold_pair {
  uint32_t from, to;
};

// Every code point whose lower-case form differs, found once over the blocks that hold
// cased letters (the mapping has no entries elsewhere).
const std::vector<fold_pair>& fold_pairs() {
  static const std::vector<fold_pair> pairs = [] {
    static const cp_range blocks[] = {
        {0x41, 0x5A},     {0xC0, 0x24F},    {0x370, 0x58F},   {0x10A0, 0x10FF}, {0x1E00, 0x1FFF},
        {0x2100, 0x218F}, {0x24B6, 0x24E9}, {0x2C00, 0x2D2F}, {0xA640, 0xA7FF}, {0xFF21, 0xFF3A},
        {0x10400, 0x1044F}};
    std::vector<fold_pair> out;
    for (const cp_range& b : blocks)
      for (uint32_t c = b.lo; c <= b.hi; ++c) {
        uint32_t f = fold(c);
        if (f != c) out.push_back({c, f});
      }
    return out;
  }();
  return pairs;
}

// Every character whose folded form lies in the normalized set n, members of n included.
void add_folding_into(range_set& n) {
  // Collected apart because contains needs n to stay sorted during the loop.
  range_set extra;
  for (const fold_pair& p : fold_pairs())
    if (contains(n, p.to)) extra.push_back({p.from, p.from});
  if (extra.empty()) return;
  n.insert(n.end(), extra.begin(), extra.end());
  normalize(n);
}

}  // namespace

void add_class(range_set& set, class_escape which, bool negated, bool icase) {
  range_set c;
  switch (which) {
    case class_escape::digit: c = {{'0', '9'}}; break;
    // Listed in ascending order, as contains and complement use the class without normalizing it.
    case class_escape::word: c = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}; break;
    case class_escape::space:
      c = {{0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
           {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
      break;
  }
  if (icase) add_folding_into(c);
  if (negated) c = complement(c);
  set.insert(set.end(), c.begin(), c.end());
}

bool contains(const range_set& n, uint32_t cp) {
  size_t lo = 0, hi = n.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (n[mid].hi < cp) lo = mid + 1;
    else if (n[mid].lo > cp) hi = mid;
    else return true;
  }
  return false;
}

// Advances past whichever range ends first, so one pass over both sets is enough; sharing a single
// end point counts.
bool intersects(const range_set& a, const range_set& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].hi < b[j].lo) ++i;
    else if (b[j].hi < a[i].lo) ++j;
    else return true;
  }
  return false;
}

// Existing members stay: A-Z becomes A-Z plus a-z, the 26 added single ranges being merged by
// normalize.
void add_folded(range_set& n) {
  range_set extra;
  for (const fold_pair& p : fold_pairs())
    if (contains(n, p.from)) extra.push_back({p.to, p.to});
  if (extra.empty()) return;
  n.insert(n.end(), extra.begin(), extra.end());
  normalize(n);
  n.shrink_to_fit();
}

}  // namespace tool::rex
