// An interning table: strings to dense 32-bit indexes and back.
#pragma once

#include <cstdint>
#include <mutex>

#include "tool/array.h"
#include "tool/ustring.h"

namespace tool {

// Keeps each added string once in an array and hands out its position there as the index. Buckets
// chosen by hash hold 64-bit entries, so intern can compare hashes before it touches a string.
// Nothing is removed until destruction, which keeps issued indexes valid, and one mutex covers
// buckets and array while intern or string_at runs.
template <typename S>
struct pool_traits;

template <>
struct pool_traits<ustring> {
  // ELF hash over the UTF-16 units.
  static uint32_t hash(const ustring& s) {
    uint32_t h = 0;
    for (const char16_t* p = s.c_str(); *p; ++p) {
      h = (h << 4) + uint32_t(*p);
      // The top four bits are folded into bits 4 to 7 and cleared, so h stays below 2^28 and the
      // next shift loses nothing.
      uint32_t g = h & 0xF0000000u;
      if (g) h ^= g >> 24;
      h &= ~g;
    }
    return h;
  }
  static bool equal(const ustring& a, const ustring& b) {
    if (a.shares(b)) return true;
    if (a.length() != b.length()) return false;
    for (uint64_t i = a.length(); i-- > 0;)
      if (a.c_str()[i] != b.c_str()[i]) return false;
    return true;
  }
};

template <typename S, typename Traits = pool_traits<S>>
class pool {
 public:
  static constexpr uint32_t npos = 0xFFFFFFFFu;

  // At least one bucket, since intern takes the hash modulo this count.
  explicit pool(uint64_t buckets) : bucket_count(buckets ? buckets : 1) {
    bucket_table = new array<uint64_t>[size_t(bucket_count)];
  }
  virtual ~pool() {
    {
      std::lock_guard<std::recursive_mutex> g(lock);
      for (uint64_t i = 0; i < bucket_count; ++i) bucket_table[i].clear();
      strings.clear();
    }
    delete[] bucket_table;
  }
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  uint32_t intern(const S& s, bool add) {
    std::lock_guard<std::recursive_mutex> g(lock);
    uint32_t h = Traits::hash(s);
    array<uint64_t>& bucket = bucket_table[h % bucket_count];
    for (uint64_t e : bucket) {
      if (uint32_t(e) != h) continue;
      uint32_t index = uint32_t(e >> 32);
      if (Traits::equal(strings[int(index)], s)) return index;
    }
    if (!add) return npos;
    uint32_t index = uint32_t(strings.length());
    // The string goes in first: a failed push then leaves no entry pointing at a missing slot.
    if (!strings.push(s)) return npos;
    // Index 2 with hash 0x41 is stored as 0x0000000200000041.
    bucket.push(uint64_t(index) << 32 | h);
    return index;
  }

  S string_at(int index) const {
    std::lock_guard<std::recursive_mutex> g(lock);
    return strings[index];
  }
  uint64_t size() const { return strings.length(); }

 private:
  uint64_t bucket_count;
  array<uint64_t>* bucket_table;
  array<S> strings;
  mutable std::recursive_mutex lock;
};

using string_pool = pool<ustring, pool_traits<ustring>>;

// The process-wide pool, made before main runs.
string_pool& global_pool();

}  // namespace tool
