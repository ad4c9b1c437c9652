// A non-owning view of elements: pointer plus count, passed by value.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tool {

template <typename T>
struct slice {
  const T* start = nullptr;
  uint64_t length = 0;

  constexpr slice() = default;
  constexpr slice(const T* s, uint64_t n) : start(s), length(s ? n : 0) {}
  // From a zero-terminated text; the count is taken as 32 bits, as the library always has.
  slice(const T* zstr) : start(zstr), length(0) {
    if (zstr) {
      const T* p = zstr;
      while (*p) ++p;
      length = uint32_t(p - zstr);
    }
  }

  bool empty() const { return length == 0; }
  uint64_t size() const { return length; }
  const T* begin() const { return start; }
  const T* end() const { return start + length; }
  const T& operator[](uint64_t i) const { return start[i]; }

  slice sub(uint64_t from, uint64_t count = ~uint64_t(0)) const {
    if (from > length) from = length;
    if (count > length - from) count = length - from;
    return slice(start + from, count);
  }

  friend bool operator==(const slice& a, const slice& b) {
    if (a.length != b.length) return false;
    for (uint64_t i = 0; i < a.length; ++i)
      if (!(a.start[i] == b.start[i])) return false;
    return true;
  }
  friend bool operator!=(const slice& a, const slice& b) { return !(a == b); }
};

// Copies min(dst.length, src.length) elements into the front of dst (overlap-safe) and
// returns the part of dst that was not written. dst must view writable memory.
template <typename T>
slice<T> copy(slice<T> dst, slice<T> src) {
  if (!dst.start) return slice<T>();
  uint64_t n = dst.length < src.length ? dst.length : src.length;
  T* d = const_cast<T*>(dst.start);
  if (n) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      memmove(d, src.start, size_t(n) * sizeof(T));
    } else if (d < src.start || d >= src.start + n) {
      for (uint64_t i = 0; i < n; ++i) d[i] = src.start[i];
    } else {
      for (uint64_t i = n; i-- > 0;) d[i] = src.start[i];
    }
  }
  return slice<T>(d + n, dst.length - n);
}

}  // namespace tool
