/*
 * Copies bytes into an anonymous memory file, seals it, then maps it read-only. make() first drops
 * whatever was held, so earlier views end there. On failure release() puts the object back to
 * empty.
 */
#include "serve/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace serve {

sealed_copy::~sealed_copy() { release(); }

void sealed_copy::release() {
  if (bytes_.length) munmap(const_cast<unsigned char*>(bytes_.start), size_t(bytes_.length));
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  bytes_ = tool::slice<unsigned char>();
}

bool sealed_copy::make(tool::slice<unsigned char> bytes) {
  release();
  if (bytes.length == 0) return errno = EINVAL, false;
  fd_ = memfd_create("treebake-serve archive", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) return false;
  for (uint64_t done = 0; done < bytes.length;) {
    const ssize_t n = write(fd_, bytes.start + done, size_t(bytes.length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept first, since release() may overwrite errno; a zero-byte write sets none.
      const int error = n < 0 ? errno : ENOSPC;
      release();
      return errno = error, false;
    }
    done += uint64_t(n);
  }
  void* mapped = MAP_FAILED;
  // Filling must be over by now: F_SEAL_WRITE refuses later writes, and F_SEAL_SEAL fixes the set
  // of seals.
  if (fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0)
    mapped = mmap(nullptr, size_t(bytes.length), PROT_READ, MAP_SHARED, fd_, 0);
  if (mapped == MAP_FAILED) {
    const int error = errno;
    release();
    return errno = error, false;
  }
  bytes_ = tool::slice<unsigned char>(static_cast<const unsigned char*>(mapped), bytes.length);
  return true;
}

}  // namespace serve
