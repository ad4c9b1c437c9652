// An insert-only hash table with a fixed number of buckets. Values live in one array
// in insertion order and are reached by index; nothing is ever removed.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tool/array.h"

namespace tool {

// Integer mix for 32-bit keys.
inline uint32_t hash_value(uint32_t k) {
  uint32_t a = k + ~(k << 16);
  a ^= a >> 5;
  a *= 9;
  a ^= a >> 13;
  a += ~(a << 9);
  a ^= a >> 17;
  return a;
}

// Keys are 32-bit integers, mixed by hash_value.
template <typename K, typename V>
class hash_table {
  static_assert(sizeof(K) == 4 && std::is_integral_v<K>, "keys are 32-bit integers");

  struct lookup_rec {
    uint32_t hash;
    K key;
    uint32_t index;
  };

  uint32_t bucket_count_;
  array<array<lookup_rec>> buckets_;
  array<V> values_;

 public:
  explicit hash_table(uint32_t bucket_count) : bucket_count_(bucket_count ? bucket_count : 1) {
    buckets_.resize(bucket_count_);
  }

  // False when the buckets could not be allocated; such a table finds and stores nothing.
  bool usable() const { return buckets_.length() == bucket_count_; }
  uint32_t bucket_count() const { return bucket_count_; }
  uint32_t bucket_of(const K& key) const { return uint32_t(hash_value(key) % bucket_count_); }
  uint64_t size() const { return values_.length(); }

  // Index of key's value, or -1 when it is missing and create is false or memory ran out.
  // A created value is default-constructed; *created tells whether that happened.
  int64_t get_index(const K& key, bool create, bool* created = nullptr) {
    if (created) *created = false;
    if (!usable()) return -1;
    uint32_t hash = hash_value(key);
    array<lookup_rec>& bucket = buckets_.elements()[hash % bucket_count_];
    for (const lookup_rec& rec : bucket)
      if (rec.hash == hash && rec.key == key) return rec.index;
    if (!create) return -1;
    uint64_t index = values_.length();
    if (index >= UINT32_MAX || !values_.push(V())) return -1;
    if (!bucket.push(lookup_rec{hash, key, uint32_t(index)})) {
      values_.resize(index);
      return -1;
    }
    if (created) *created = true;
    return int64_t(index);
  }

  // The value at an index that get_index returned; valid until the next insertion.
  V& value(int64_t index) { return values_.elements()[index]; }
};

}  // namespace tool
