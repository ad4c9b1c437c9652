// A whole existing file mapped into memory, and the one place where a UTF-16 path
// becomes a name for the system's open().
#pragma once

#include <cstdint>

#include "tool/ustring.h"

namespace tool {

// Opens the file named by the UTF-16 path (its UTF-8 form); returns the descriptor,
// or -1 with errno set. A name whose UTF-8 form and NUL exceed 2048 bytes fails with
// ENAMETOOLONG.
int wopen(const char16_t* path, int flags, int mode);

class mm_file {
 public:
  int descriptor = 0;  // 0: none
  unsigned char* data = nullptr;
  uint64_t length = 0;
  bool read_only = true;
  ustring name;  // for the caller's use; open() leaves it alone

  mm_file() = default;
  // Two holders of one mapping would unmap it twice.
  mm_file(const mm_file&) = delete;
  mm_file& operator=(const mm_file&) = delete;
  virtual ~mm_file();

  // Maps the whole file; returns its first byte, or null (empty file, directory,
  // missing file, no permission...). Never creates or truncates.
  unsigned char* open(const char16_t* path, bool writable = false);
  // Safe in any state, any number of times.
  void close();
};

}  // namespace tool
