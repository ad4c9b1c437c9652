// Property lookups through a process-wide cache, and the case conversions built on them.
#include "tool/uctype.h"

#include <uv.h>

#include <atomic>

#include "tool/hash_table.h"

namespace tool {

struct char_table_rec {
  uint64_t props1;
  uint64_t props2;
};

namespace {

constexpr uint32_t cache_buckets = 8037;
constexpr unsigned long max_code_point = 0x10FFFF;

// Set once either static below is destroyed: later callers (other exit-time destructors)
// compute the words directly instead of touching dead objects.
std::atomic<bool> cache_gone{false};

class cache_lock {
  uv_mutex_t mutex_;
  bool ok_;

 public:
  cache_lock() : ok_(uv_mutex_init_recursive(&mutex_) == 0) {}
  ~cache_lock() {
    cache_gone = true;
    if (ok_) uv_mutex_destroy(&mutex_);
  }
  cache_lock(const cache_lock&) = delete;
  cache_lock& operator=(const cache_lock&) = delete;
  bool ok() const { return ok_; }
  void lock() { uv_mutex_lock(&mutex_); }
  void unlock() { uv_mutex_unlock(&mutex_); }
};

struct property_cache : hash_table<unsigned int, char_table_rec> {
  property_cache() : hash_table(cache_buckets) {}
  ~property_cache() { cache_gone = true; }
};

// Function-local statics: thread-safe creation on first use, and the cache (created
// second, under the lock) is destroyed before the lock.
cache_lock& the_lock() {
  static cache_lock lock;
  return lock;
}
property_cache& the_cache() {
  static property_cache cache;
  return cache;
}

bool prop_range_find(unsigned long cp, uint64_t n) {
  int64_t l = _ucprop_offsets[n];
  if (l == 0xFFFF) return false;
  uint64_t next = n + 1;
  while (next < _ucprop_size && _ucprop_offsets[next] == 0xFFFF) ++next;
  int64_t h = _ucprop_offsets[next];
  if (h <= l) return false;
  int64_t r = h - 1;
  while (l <= r) {
    int64_t m = ((l + r) / 2) & ~int64_t(1);
    if (_ucprop_ranges[m + 1] < cp) l = m + 2;
    else if (_ucprop_ranges[m] <= cp) return true;
    else r = m - 2;
  }
  return false;
}

char_table_rec compute_words(unsigned long cp) {
  char_table_rec words{0, 0};
  for (uint64_t n = 0; n < _ucprop_size; ++n) {
    if (!prop_range_find(cp, n)) continue;
    if (n < 32) words.props1 |= uint64_t(1) << n;
    else words.props2 |= uint64_t(1) << (n - 32);
  }
  return words;
}

char_table_rec cached_words(unsigned long cp) {
  if (cache_gone) return compute_words(cp);
  cache_lock& lock = the_lock();
  if (!lock.ok()) return compute_words(cp);
  lock.lock();
  property_cache& cache = the_cache();
  bool created = false;
  int64_t index = cache.get_index(static_cast<unsigned int>(cp), true, &created);
  char_table_rec words;
  if (index < 0) {
    // Without memory for the cache the answer is still the tables' answer.
    words = compute_words(cp);
  } else {
    if (created) cache.value(index) = compute_words(cp);
    words = cache.value(index);
  }
  lock.unlock();
  return words;
}

// Searches the triples whose first values lie at positions l..r of _uccase_map.
unsigned long case_map_find(unsigned long cp, int64_t l, int64_t r, int field) {
  while (l <= r) {
    int64_t m = (l + r) / 2;
    m -= m % 3;
    if (_uccase_map[m] < cp) l = m + 3;
    else if (_uccase_map[m] > cp) r = m - 3;
    else return _uccase_map[m + field];
  }
  return cp;
}

enum class section { upper, lower, title };

unsigned long find_in(section s, unsigned long cp, int field) {
  int64_t upper_len = _uccase_len[0], lower_len = _uccase_len[1];
  switch (s) {
    case section::upper: return case_map_find(cp, 0, upper_len - 3, field);
    case section::lower: return case_map_find(cp, upper_len, upper_len + lower_len - 3, field);
    case section::title:
      return case_map_find(cp, upper_len + lower_len, int64_t(_uccase_size) - 3, field);
  }
  return cp;
}

}  // namespace

int ucprops(unsigned long cp, unsigned long first_mask, unsigned long second_mask,
            unsigned long* first_found, unsigned long* second_found) {
  if (!first_mask && !second_mask) return 0;
  // Past the code space nothing is assigned; keying such values by their low 32 bits
  // would answer for an unrelated code point and let the cache grow without bound.
  char_table_rec words = cp > max_code_point ? char_table_rec{0, 0} : cached_words(cp);
  unsigned long first = first_mask & words.props1;
  unsigned long second = second_mask & words.props2;
  if (first_found) *first_found = first;
  if (second_found) *second_found = second;
  return (first || second) ? 1 : 0;
}

int ucisprop(unsigned long cp, unsigned long first_mask, unsigned long second_mask) {
  return ucprops(cp, first_mask, second_mask, nullptr, nullptr);
}

// ASCII, most of any name or text, is answered without the cache and its lock; the
// tables map exactly A-Z and a-z there, which the whole-code-space test checks.
namespace {
bool is_ascii_upper(unsigned long cp) { return cp - 'A' < 26u; }
bool is_ascii_lower(unsigned long cp) { return cp - 'a' < 26u; }
}  // namespace

unsigned long uctolower(unsigned long cp) {
  if (cp < 0x80) return is_ascii_upper(cp) ? cp + 0x20 : cp;
  if (ucisprop(cp, UC_LU, 0)) return find_in(section::upper, cp, 1);
  if (ucisprop(cp, UC_LT, 0)) return find_in(section::title, cp, 2);
  return cp;
}

unsigned long uctoupper(unsigned long cp) {
  if (cp < 0x80) return is_ascii_lower(cp) ? cp - 0x20 : cp;
  if (ucisprop(cp, UC_LL, 0)) return find_in(section::lower, cp, 1);
  if (ucisprop(cp, UC_LT, 0)) return find_in(section::title, cp, 1);
  return cp;
}

unsigned long uctotitle(unsigned long cp) {
  if (cp < 0x80) return is_ascii_lower(cp) ? cp - 0x20 : cp;
  if (ucisprop(cp, UC_LU, 0)) return find_in(section::upper, cp, 2);
  if (ucisprop(cp, UC_LL, 0)) return find_in(section::lower, cp, 2);
  return cp;
}

int writing_script(unsigned long cp) {
  int64_t lo = 0, hi = int64_t(_range_defs_size) - 1;
  while (hi >= lo) {
    int64_t mid = (lo + hi) / 2;
    const range_def& def = _range_defs[mid];
    if (def.last < cp) lo = mid + 1;
    else if (def.first > cp) hi = mid - 1;
    else return def.script;
  }
  return 0;
}

}  // namespace tool
