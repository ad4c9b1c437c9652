#include "tool/mm_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tool/utf.h"

namespace tool {

namespace {
constexpr size_t name_capacity = 2048;  // bytes, terminator included
}

int wopen(const char16_t* path, int flags, int mode) {
  array<unsigned char> bytes;
  to_utf8(slice<char16_t>(path ? path : u""), bytes, false);
  if (bytes.length() + 1 > name_capacity) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char name[name_capacity];
  if (bytes.length()) memcpy(name, bytes.elements(), size_t(bytes.length()));
  name[bytes.length()] = 0;
  return ::open(name, flags, mode);
}

mm_file::~mm_file() { close(); }

unsigned char* mm_file::open(const char16_t* path, bool writable) {
  close();  // an earlier mapping would otherwise leak
  read_only = !writable;
  // O_NONBLOCK: a FIFO in a resource tree must fail (it cannot be mapped) rather than
  // wait for a writer; it has no effect on regular files.
  int fd = wopen(path, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC, 0666);
  data = nullptr;
  if (fd < 0) return nullptr;
  if (fd == 0) {
    // 0 means "none" here; with standard input closed the file is still mappable.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (moved < 0) return nullptr;
    fd = moved;
  }
  descriptor = fd;
  off_t end = lseek(descriptor, 0, SEEK_END);
  lseek(descriptor, 0, SEEK_SET);
  if (end <= 0) {  // empty files and unseekable ones cannot be mapped
    if (end == 0) errno = EINVAL;
    close();
    return nullptr;
  }
  length = uint64_t(end);
  void* p = mmap(nullptr, size_t(length), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                 descriptor, 0);
  if (p == MAP_FAILED) {
    int saved = errno;
    data = nullptr;
    length = 0;
    close();
    errno = saved;
    return nullptr;
  }
  data = static_cast<unsigned char*>(p);
  return data;
}

void mm_file::close() {
  if (data) munmap(data, size_t(length));
  data = nullptr;
  length = 0;
  if (descriptor != 0) {
    ::close(descriptor);
    descriptor = 0;
  }
}

}  // namespace tool
