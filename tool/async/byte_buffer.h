// Growable byte storage for the connections' buffers. Appending copies the bytes once,
// without clearing the room for them first; emptying keeps the capacity, so a steady
// stream of reads and writes neither allocates nor touches memory twice. A read can go
// straight into the room at the end (room, then commit).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tool/slice.h"

namespace tool::async {

class byte_buffer {
 public:
  byte_buffer() = default;
  byte_buffer(const byte_buffer&) = delete;
  byte_buffer& operator=(const byte_buffer&) = delete;
  ~byte_buffer() { free(bytes_); }

  uint64_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  unsigned char* data() { return bytes_; }
  slice<unsigned char> view() const { return slice<unsigned char>(bytes_, length_); }

  // False, with nothing appended, when there is no memory for it.
  bool append(slice<unsigned char> s) {
    if (s.empty()) return true;
    if (!reserve_more(s.length)) return false;
    memcpy(bytes_ + length_, s.start, size_t(s.length));
    length_ += s.length;
    return true;
  }
  // a then b, with one growth for both.
  bool append(slice<unsigned char> a, slice<unsigned char> b) {
    if (!reserve_more(a.length + b.length)) return false;
    return append(a) && append(b);
  }
  // At least n writable bytes after the end (all the capacity there), not yet part of
  // the buffer; empty when there is no memory for them.
  slice<unsigned char> room(uint64_t n) {
    if (!reserve_more(n)) return slice<unsigned char>();
    return slice<unsigned char>(bytes_ + length_, capacity_ - length_);
  }
  // Makes n bytes written into room() part of the buffer.
  void commit(uint64_t n) { length_ += n < capacity_ - length_ ? n : capacity_ - length_; }
  // Empties the buffer and keeps its storage.
  void empty_out() { length_ = 0; }
  // Empties the buffer and gives its storage back.
  void release() {
    free(bytes_);
    bytes_ = nullptr;
    length_ = capacity_ = 0;
  }
  void remove_front(uint64_t n) {
    if (n >= length_) {
      length_ = 0;
      return;
    }
    memmove(bytes_, bytes_ + n, size_t(length_ - n));
    length_ -= n;
  }
  void swap(byte_buffer& o) noexcept {
    unsigned char* b = bytes_;
    uint64_t l = length_, c = capacity_;
    bytes_ = o.bytes_, length_ = o.length_, capacity_ = o.capacity_;
    o.bytes_ = b, o.length_ = l, o.capacity_ = c;
  }

 private:
  bool reserve_more(uint64_t n) {
    if (n <= capacity_ - length_) return true;
    if (n > SIZE_MAX / 2 - length_) return false;
    uint64_t want = length_ + n, grown = capacity_ + capacity_ / 2;
    uint64_t c = want > grown ? want : grown;
    if (c < 64) c = 64;
    void* p = realloc(bytes_, size_t(c));
    if (!p) return false;
    bytes_ = static_cast<unsigned char*>(p);
    capacity_ = c;
    return true;
  }

  unsigned char* bytes_ = nullptr;
  uint64_t length_ = 0;
  uint64_t capacity_ = 0;
};

}  // namespace tool::async
