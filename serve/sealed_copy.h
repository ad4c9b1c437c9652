// Bytes copied into a sealed memory file of the process's own: nothing can change them
// (the seals forbid writes, growth and shrinking), so what sendfile sends from it is
// exactly what was checked, whatever later happens to the file they were read from.
//
// Lifetime: fd() and bytes() stay valid until the object is destroyed.
#pragma once

#include "tool/slice.h"

namespace serve {

class sealed_copy {
 public:
  sealed_copy() = default;
  ~sealed_copy();
  sealed_copy(const sealed_copy&) = delete;
  sealed_copy& operator=(const sealed_copy&) = delete;

  // Copies bytes; false (errno set, nothing held) when the system has no room or no
  // sealed memory files.
  bool make(tool::slice<unsigned char> bytes);

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The copy, mapped read-only.
  tool::slice<unsigned char> bytes() const { return bytes_; }

 private:
  void release();
  int fd_ = -1;
  tool::slice<unsigned char> bytes_;
};

}  // namespace serve
