// The reader's name table: the archive's folded names hashed to their entry numbers,
// built once from the index tree on the first lookup by path. A tree walk takes one
// dependent load per unit and per sideways move; the table answers with one probe.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "tool/uctype.h"
#include "tool/vrx.h"

namespace tool {

namespace {

// Folds four ASCII units at a time (16-bit lanes: A-Z gain 0x20); a word holding any
// other unit goes unit by unit through uctolower_unit.
void fold_units(slice<char16_t> name, char16_t* out) {
  constexpr uint64_t lanes = 0x0001000100010001ull;
  uint64_t i = 0;
  for (; i + 4 <= name.length; i += 4) {
    uint64_t w;
    memcpy(&w, name.start + i, 8);
    if (w & (0xFF80 * lanes)) {
      for (uint64_t j = i; j < i + 4; ++j) out[j] = uctolower_unit(name[j]);
      continue;
    }
    const uint64_t upper = (w + 0x3F * lanes) & ~(w + 0x25 * lanes) & (0x80 * lanes);
    w |= upper >> 2;
    memcpy(out + i, &w, 8);
  }
  for (; i < name.length; ++i) out[i] = uctolower_unit(name[i]);
}

// Four units at a time: the names are folded into a buffer first, so the hash reads
// words. The tail is padded with zero units, which no name holds.
uint64_t hash_units(const char16_t* u, uint64_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t w;
    memcpy(&w, u + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (i < n) {
    uint64_t w = 0;
    memcpy(&w, u + i, size_t(n - i) * 2);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  return h;
}

// Names are short: a loop of 8-byte compares beats a call to memcmp.
bool same_units(const char16_t* a, const char16_t* b, uint64_t n) {
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Longer names are rare; they take the tree walk.
constexpr uint64_t longest_hashed = 512;

}  // namespace

struct vrx::name_table {
  // 8 bytes a slot keeps the table small enough to stay in cache; a slot's name, its
  // length and its entry number lie together in units, so a hit touches two places.
  struct slot {
    uint32_t hash = 0;   // the high half of the name's hash
    uint32_t start = 0;  // where the name's units begin in units; 0: empty slot
  };
  static constexpr uint32_t header = 3;  // before each name: length, number (low, high)
  std::vector<char16_t> units = std::vector<char16_t>(1);  // position 0 means empty
  std::vector<slot> slots;  // open addressing, a power of two, at most half full
  uint64_t mask = 0;

  // Entry number of the name, or 0 when the table does not hold it.
  unsigned find(slice<char16_t> name) const {
    char16_t folded[longest_hashed];
    fold_units(name, folded);
    const uint64_t h = hash_units(folded, name.length);
    for (uint64_t at = h & mask;; at = (at + 1) & mask) {
      const slot& s = slots[at];
      if (s.start == 0) return 0;
      const char16_t* stored = units.data() + s.start;
      if (s.hash == uint32_t(h >> 32) && stored[-3] == name.length &&
          same_units(stored, folded, name.length))
        return unsigned(stored[-2]) | unsigned(stored[-1]) << 16;
    }
  }
};

// A name enters the table with the number the tree walk finds for it. In a tree that
// keeps its order (every one the builder writes) that is the number the listing gives;
// in a damaged one each name is looked up first, so that the table never answers
// differently from the walk.
std::shared_ptr<const vrx::name_table> vrx::build_name_table() const {
  auto table = std::make_shared<name_table>();
  uint64_t size = 16;
  while (size < 2 * entries.length()) size *= 2;
  table->slots.resize(size_t(size));
  table->mask = size - 1;
  struct candidate {
    uint64_t hash;
    uint32_t start;
    unsigned number;
  };
  std::vector<candidate> listed;
  std::vector<char16_t>& u = table->units;
  // Names that share long prefixes take far more units spelt out than the tree takes
  // nodes: the table holds no more units than a few per node, so that it never needs
  // much more memory than the archive. Names left out are found by the tree walk.
  const uint64_t budget = std::min<uint64_t>(16 * nodes.length() + 4096, UINT32_MAX);
  bool ordered = true;
  each_checked([&](const listing& l) {
    if (l.number == 0 || l.name.length > longest_hashed || listed.size() >= size / 2) return;
    if (u.size() + l.name.length + name_table::header > budget) return;
    u.push_back(char16_t(l.name.length));
    u.push_back(char16_t(l.number));
    u.push_back(char16_t(l.number >> 16));
    // Listed names are folded already.
    listed.push_back({hash_units(l.name.start, l.name.length), uint32_t(u.size()), l.number});
    u.insert(u.end(), l.name.begin(), l.name.end());
  }, ordered);
  for (const candidate& c : listed) {
    const uint64_t length = u[c.start - name_table::header];
    if (!ordered && find(slice<char16_t>(u.data() + c.start, length)) != c.number) continue;
    uint64_t at = c.hash & table->mask;
    while (table->slots[size_t(at)].start) at = (at + 1) & table->mask;
    table->slots[size_t(at)] = {uint32_t(c.hash >> 32), c.start};
  }
  return table;
}

unsigned vrx::lookup(slice<char16_t> name) const {
  if (!lazy_ || name.length > longest_hashed) return find(name);
  // Double-checked: after the first lookup, one acquire load.
  if (!lazy_->names_ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(lazy_->names_lock);
    if (!lazy_->names_ready.load(std::memory_order_relaxed)) {
      // The reader throws nothing: without memory for the table, the tree walk answers.
      try {
        names_ = build_name_table();
      } catch (const std::bad_alloc&) {
        names_.reset();
      }
      lazy_->names_ready.store(true, std::memory_order_release);
    }
  }
  const unsigned number = names_ ? names_->find(name) : 0;
  // A name the table lacks may still be one the walk finds (a damaged tree, or a name
  // the table had no room for); a true miss costs the walk too.
  return number ? number : find(name);
}

}  // namespace tool
