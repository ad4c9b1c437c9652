// Reference-counted, zero-terminated, copy-on-write strings in two kinds:
// string_t<char, char16_t> holds UTF-8 bytes, string_t<char16_t, char> UTF-16 units.
// A string is one pointer wide and never null: empty strings share one static buffer.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "tool/array.h"
#include "tool/slice.h"

namespace tool {

template <typename T, typename OT>
class string_t;

using string = string_t<char, char16_t>;
using ustring = string_t<char16_t, char>;

namespace detail {
// Implemented with the transcoder; declared here so that strings can convert.
void utf8_to_units(slice<char> in, array<char16_t>& out);
void units_to_utf8(slice<char16_t> in, array<unsigned char>& out);
string format_narrow(const char* fmt, va_list args);
ustring format_wide(const char16_t* fmt, va_list args);
}  // namespace detail

// T is the string's own unit, OT that of the other kind. Copies share a buffer, so resize, set and
// append write in place only after seeing a count of 1, and otherwise build a new buffer. The
// count is atomic, which lets strings in different threads share one buffer; buf_ is a plain
// pointer, so a single string object must not be changed while another thread uses it.
template <typename T, typename OT>
class string_t {
  // Header of one heap block; the characters follow it directly, which is why chars() is this + 1.
  // allocated counts characters without the terminator, so the block always has room for one more
  // than it says.
  struct buffer {
    std::atomic<int64_t> ref_count;
    uint64_t allocated;
    uint64_t length;
    T* chars() { return reinterpret_cast<T*>(this + 1); }
  };

  buffer* buf_;

  // The empty buffer is made once and never freed, so no exit-time destructor runs on it.
  static buffer* empty_buffer() {
    static buffer* const e = [] {
      void* block = ::operator new[](sizeof(buffer) + sizeof(T));
      buffer* b = new (block) buffer;
      b->ref_count.store(1, std::memory_order_relaxed);
      // A capacity of 0 keeps resize from ever reusing this shared block for text.
      b->allocated = 0;
      b->length = 0;
      b->chars()[0] = 0;
      return b;
    }();
    return e;
  }

  // Returns a buffer with a count of 1, owned by the caller. length must not exceed capacity, as
  // the terminator is written at length; the characters before it are left uninitialised.
  static buffer* allocate(uint64_t capacity, uint64_t length) {
    char* block = new char[sizeof(buffer) + (size_t(capacity) + 1) * sizeof(T)];
    buffer* b = new (block) buffer;
    b->ref_count.store(1, std::memory_order_relaxed);
    b->allocated = capacity;
    b->length = length;
    b->chars()[length] = 0;
    return b;
  }

  // Drops one reference and frees the block with the last one. The empty buffer is passed over:
  // default construction and moves point at it without counting, so its count says nothing about
  // how many strings use it.
  static void release(buffer* b) {
    if (!b || b == empty_buffer()) return;
    if (b->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      b->~buffer();
      delete[] reinterpret_cast<char*>(b);
    }
  }
  // Takes over the reference b already carries and does not add one. Anything still to be read
  // from the old buffer must be copied before this call, which may free it.
  void hold(buffer* b) {
    release(buf_);
    buf_ = b;
  }
  // Tells whether s views this string's own characters; set and append need to know, since
  // replacing the buffer could free the source they are about to read.
  bool inside(slice<T> s) const {
    const T* first = buf_->chars();
    return s.start && s.start >= first && s.start + s.length <= first + buf_->length;
  }

 public:
  using char_type = T;

  string_t() : buf_(empty_buffer()) {}
  string_t(const string_t& o) : buf_(o.buf_) { buf_->ref_count.fetch_add(1, std::memory_order_relaxed); }
  string_t(string_t&& o) noexcept : buf_(o.buf_) { o.buf_ = empty_buffer(); }
  ~string_t() { release(buf_); }

  string_t& operator=(const string_t& o) {
    // Equal buffers need no work, which also covers self-assignment; releasing first there could
    // free the buffer being assigned.
    if (buf_ != o.buf_) {
      release(buf_);
      buf_ = o.buf_;
      buf_->ref_count.fetch_add(1, std::memory_order_relaxed);
    }
    return *this;
  }
  string_t& operator=(string_t&& o) noexcept {
    if (this != &o) {
      release(buf_);
      buf_ = o.buf_;
      o.buf_ = empty_buffer();
    }
    return *this;
  }

  // For an empty slice resize returns false and the string stays on the shared empty buffer, with
  // nothing allocated.
  explicit string_t(slice<T> s) : buf_(empty_buffer()) {
    if (resize(size_t(s.length), false)) copy(chars_writable_unchecked(), s);
  }
  string_t(const T* zstr) : string_t(slice<T>(zstr)) {}
  string_t(const T* p, size_t n) : string_t(slice<T>(p, n)) {}
  // From the other kind: UTF-8 is decoded, UTF-16 encoded.
  explicit string_t(slice<OT> s) : buf_(empty_buffer()) { set(s); }
  string_t(const OT* zstr) : string_t(slice<OT>(zstr)) {}
  explicit string_t(const string_t<OT, T>& o) : string_t(o.chars()) {}

  uint64_t length() const { return buf_->length; }
  uint64_t size() const { return buf_->length; }
  uint64_t capacity() const { return buf_->allocated; }
  int64_t use_count() const { return buf_->ref_count.load(); }
  bool empty() const { return buf_->length == 0; }
  bool is_empty_buffer() const { return buf_ == empty_buffer(); }
  const T* c_str() const { return buf_->chars(); }
  slice<T> chars() const { return slice<T>(buf_->chars(), buf_->length); }
  operator slice<T>() const { return chars(); }
  const T* begin() const { return buf_->chars(); }
  const T* end() const { return buf_->chars() + buf_->length; }
  // Reading past the end gives 0, so callers may test s[0] on an empty string without checking its
  // length.
  T operator[](uint64_t i) const { return i < buf_->length ? buf_->chars()[i] : T(0); }
  // True when both hold the very same buffer.
  bool shares(const string_t& o) const { return buf_ == o.buf_; }

  // Gives the string exactly n characters; false (and the empty buffer) for n == 0.
  bool resize(size_t n, bool preserve) {
    if (n == 0) {
      hold(empty_buffer());
      return false;
    }
    // Shrinking a private buffer keeps its capacity, so later growth up to that size needs no
    // allocation.
    if (buf_->allocated >= n && buf_->ref_count.load(std::memory_order_relaxed) <= 1) {
      buf_->length = n;
      buf_->chars()[n] = 0;
      return true;
    }
    uint64_t cap = n;
    if (buf_ != empty_buffer()) {
      // The first text gets an exact fit; after that a new buffer gets half as much again, so
      // repeated appends do not reallocate each time: a request for 10 allocates 15. The bound
      // keeps n * 3 from overflowing.
      cap = n > UINT64_MAX / 3 ? n : uint64_t(n) * 3 / 2;
      if (cap < n) cap = n;
    }
    buffer* nb = allocate(cap, n);
    if (preserve) copy(slice<T>(nb->chars(), n), chars());
    hold(nb);
    return true;
  }

  // Makes the buffer private (copy-on-write) and returns its characters.
  T* writable_chars() {
    // Other holders keep the old buffer unchanged. The copy takes n + 1 units to bring the
    // terminator along.
    if (buf_->ref_count.load(std::memory_order_relaxed) >= 2) {
      uint64_t n = buf_->length;
      buffer* nb = n ? allocate(n, n) : empty_buffer();
      if (n) memcpy(nb->chars(), buf_->chars(), size_t(n + 1) * sizeof(T));
      hold(nb);
    }
    return buf_->chars();
  }

  // Assigns own-kind characters; safe when s views this string's own characters.
  void set(slice<T> s) {
    if (inside(s)) {
      if (buf_->ref_count.load(std::memory_order_relaxed) <= 1) {
        // Source and target overlap, hence memmove. Setting "abcdef" to its own "cde" first makes
        // "cdedef", then resize cuts it to 3. The new length cannot exceed the old one, so resize
        // does not reallocate.
        memmove(buf_->chars(), s.start, size_t(s.length) * sizeof(T));
        resize(size_t(s.length), false);
      } else {
        // The characters are copied out before hold lets go of the buffer that s views.
        buffer* nb = s.length ? allocate(s.length, s.length) : empty_buffer();
        if (s.length) memcpy(nb->chars(), s.start, size_t(s.length) * sizeof(T));
        hold(nb);
      }
      return;
    }
    if (resize(size_t(s.length), false)) copy(chars_writable_unchecked(), s);
  }
  // Assigns the other kind, converting.
  void set(slice<OT> s) {
    // The conversion goes through a temporary array because the length of the result is known only
    // afterwards.
    if constexpr (sizeof(T) == 1) {
      array<unsigned char> bytes;
      detail::units_to_utf8(s, bytes);
      set(slice<T>(reinterpret_cast<const T*>(bytes.elements()), bytes.length()));
    } else {
      array<char16_t> units;
      detail::utf8_to_units(s, units);
      if (resize(size_t(units.length()), false)) copy(chars_writable_unchecked(), units.view());
    }
  }

  void append(slice<T> s) {
    if (s.empty()) return;
    if (inside(s)) {  // keep the source alive across the reallocation
      // The extra reference raises the count to at least 2, which forces resize into a new buffer,
      // while keep holds the old one, and so s, until the copy is done. This is what makes s += s
      // work.
      string_t keep(*this);
      uint64_t old = length();
      resize(size_t(old + s.length), true);
      copy(slice<T>(buf_->chars() + old, s.length), s);
      return;
    }
    uint64_t old = length();
    resize(size_t(old + s.length), true);
    copy(slice<T>(buf_->chars() + old, s.length), s);
  }
  void append(T c) { append(slice<T>(&c, 1)); }
  string_t& operator+=(slice<T> s) { append(s); return *this; }
  string_t& operator+=(const T* s) { append(slice<T>(s)); return *this; }
  string_t& operator+=(const string_t& s) { append(s.chars()); return *this; }
  string_t& operator+=(T c) { append(c); return *this; }
  // r starts out sharing a's buffer; append then moves it to its own, so a is untouched. With an
  // empty b the result simply goes on sharing.
  friend string_t operator+(const string_t& a, slice<T> b) { string_t r(a); r.append(b); return r; }
  friend string_t operator+(const string_t& a, const T* b) { return a + slice<T>(b); }
  friend string_t operator+(const string_t& a, const string_t& b) { return a + b.chars(); }

  string_t substr(uint64_t from, uint64_t count = ~uint64_t(0)) const { return string_t(chars().sub(from, count)); }

  // Strings sharing a buffer are equal without comparing characters.
  friend bool operator==(const string_t& a, const string_t& b) { return a.buf_ == b.buf_ || a.chars() == b.chars(); }
  friend bool operator!=(const string_t& a, const string_t& b) { return !(a == b); }
  friend bool operator==(const string_t& a, const T* b) { return a.chars() == slice<T>(b); }
  friend bool operator!=(const string_t& a, const T* b) { return !(a == b); }
  // Compares unit by unit with no locale or case folding; when one string is a prefix of the
  // other, the shorter sorts first.
  friend bool operator<(const string_t& a, const string_t& b) {
    uint64_t n = a.length() < b.length() ? a.length() : b.length();
    for (uint64_t i = 0; i < n; ++i)
      if (a.c_str()[i] != b.c_str()[i]) return a.c_str()[i] < b.c_str()[i];
    return a.length() < b.length();
  }

  // Formats with the library's own engine (narrow and wide twins).
  static string_t format(const T* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    string_t r = format_args(fmt, args);
    va_end(args);
    return r;
  }
  // The caller keeps ownership of args and must call va_end itself, as format does.
  static string_t format_args(const T* fmt, va_list args) {
    if constexpr (sizeof(T) == 1) return detail::format_narrow(fmt, args);
    else return detail::format_wide(fmt, args);
  }

 private:
  // Does not look at the reference count. Call it only right after resize returned true, which
  // leaves the buffer private and of the right length.
  slice<T> chars_writable_unchecked() { return slice<T>(buf_->chars(), buf_->length); }
};

}  // namespace tool
