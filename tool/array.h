// A reference-counted, growable buffer of elements, one pointer wide.
// Arrays change in place and never copy on write; blocks come from calloc.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "tool/slice.h"

namespace tool {

template <typename T>
class array {
  struct buffer {
    std::atomic<int64_t> ref_count;
    uint64_t length;
    uint64_t allocated;
    T* elements() { return reinterpret_cast<T*>(this + 1); }
  };
  static_assert(alignof(T) <= 8, "elements follow a 24-byte header");

  // Zero bytes are the default value of plain elements, so calloc already made them.
  static constexpr bool zero_is_default =
      std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>;

  buffer* buf_ = nullptr;

  static void construct(T* p, uint64_t from, uint64_t to) {
    if constexpr (!zero_is_default)
      for (uint64_t i = from; i < to; ++i) new (p + i) T();
  }
  static void destroy(T* p, uint64_t from, uint64_t to) {
    if constexpr (!std::is_trivially_destructible_v<T>)
      for (uint64_t i = from; i < to; ++i) p[i].~T();
  }
  static void release(buffer*& b) {
    if (!b) return;
    if (b->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroy(b->elements(), 0, b->length);
      b->~buffer();
      free(b);
    }
    b = nullptr;
  }

 public:
  array() = default;
  ~array() { release(buf_); }
  // Copies share the buffer: a resize in place is then seen by every holder.
  array(const array& o) : buf_(o.buf_) {
    if (buf_) buf_->ref_count.fetch_add(1, std::memory_order_relaxed);
  }
  array(array&& o) noexcept : buf_(o.buf_) { o.buf_ = nullptr; }
  array& operator=(const array& o) {
    if (buf_ != o.buf_) {
      release(buf_);
      buf_ = o.buf_;
      if (buf_) buf_->ref_count.fetch_add(1, std::memory_order_relaxed);
    }
    return *this;
  }
  array& operator=(array&& o) noexcept {
    if (this != &o) {
      release(buf_);
      buf_ = o.buf_;
      o.buf_ = nullptr;
    }
    return *this;
  }

  uint64_t length() const { return buf_ ? buf_->length : 0; }
  uint64_t capacity() const { return buf_ ? buf_->allocated : 0; }
  int64_t use_count() const { return buf_ ? buf_->ref_count.load() : 0; }
  bool empty() const { return length() == 0; }
  T* elements() { return buf_ ? buf_->elements() : nullptr; }
  const T* elements() const { return buf_ ? buf_->elements() : nullptr; }
  T* begin() { return elements(); }
  T* end() { return elements() + length(); }
  const T* begin() const { return elements(); }
  const T* end() const { return elements() + length(); }
  slice<T> view() const { return slice<T>(elements(), length()); }
  // Forgets every element; the array holds no buffer afterwards.
  void clear() { release(buf_); }

  void resize(size_t n) {
    uint64_t old = length();
    if (n == old) return;
    if (n < old) {
      destroy(buf_->elements(), n, old);
      buf_->length = n;
      return;
    }
    if (buf_ && buf_->allocated >= n) {
      // Slots dropped by an earlier shrink still hold old values: new elements start at zero.
      if constexpr (zero_is_default)
        memset(static_cast<void*>(buf_->elements() + old), 0, size_t(n - old) * sizeof(T));
      construct(buf_->elements(), old, n);
      buf_->length = n;
      return;
    }
    uint64_t cap;
    if (buf_ && buf_->allocated) cap = buf_->allocated * 3 / 2;
    else cap = n <= 4 ? 4 : n;
    if (cap < n) cap = n;
    if (cap > (SIZE_MAX - sizeof(buffer)) / sizeof(T)) return;
    void* block = calloc(1, sizeof(buffer) + size_t(cap) * sizeof(T));
    if (!block) return;
    buffer* nb = new (block) buffer;
    nb->ref_count.store(1, std::memory_order_relaxed);
    nb->allocated = cap;
    nb->length = n;
    construct(nb->elements(), 0, n);
    if (buf_) {
      T* from = buf_->elements();
      T* to = nb->elements();
      if constexpr (std::is_trivially_copyable_v<T>)
        memcpy(static_cast<void*>(to), from, size_t(old) * sizeof(T));
      else
        for (uint64_t i = 0; i < old; ++i) to[i] = from[i];
      release(buf_);
    }
    buf_ = nb;
  }

  // Returns false, storing nothing, when the array could not grow.
  bool push(const T& v) {
    if (length() < capacity()) {
      uint64_t old = length();
      resize(old + 1);
      buf_->elements()[old] = v;
      return true;
    }
    return push(T(v));  // v may live in the buffer that growth frees
  }
  bool push(T&& v) {
    uint64_t old = length();
    resize(old + 1);
    if (length() != old + 1) return false;
    buf_->elements()[old] = std::move(v);
    return true;
  }

  void append(const T* p, size_t n) {
    if (!n) return;
    if (length() + n > capacity() && p >= begin() && p < end()) {
      array keep(*this);  // the source stays alive in the old buffer while we grow
      append_unchecked(p, n);
      return;
    }
    append_unchecked(p, n);
  }
  void append(slice<T> s) { append(s.start, size_t(s.length)); }

 private:
  void append_unchecked(const T* p, size_t n) {
    uint64_t old = length();
    resize(old + n);
    T* e = elements();
    if (!e) return;
    copy(slice<T>(e + old, length() - old), slice<T>(p, n));
  }

 public:

  void reserve(size_t n) {
    uint64_t old = length();
    if (n <= capacity()) return;
    resize(n);
    resize(old);
  }

  // Out-of-range access yields one shared default element, never part of a buffer.
  T& operator[](int i) {
    if (i >= 0 && i < int(length())) return buf_->elements()[i];
    return default_element();
  }
  const T& operator[](int i) const {
    if (i >= 0 && i < int(length())) return buf_->elements()[i];
    return default_element();
  }
  static T& default_element() {
    static T d{};
    return d;
  }

  // Removes the first n elements, keeping the rest in order.
  void remove_front(size_t n) {
    uint64_t len = length();
    if (n >= len) { resize(0); return; }
    T* e = elements();
    for (uint64_t i = 0; i + n < len; ++i) e[i] = std::move(e[i + n]);
    resize(len - n);
  }
};

}  // namespace tool
