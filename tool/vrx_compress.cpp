// Builder stage: read each chosen file and compress it where that pays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool/lzf.h"
#include "tool/mm_file.h"
#include "tool/vrx_stages.h"

namespace tool::vrx_stages {

namespace {

// --- read
enum class read_outcome { stored, empty, unreadable, too_large };

// Copies the whole file into data. An empty file is no failure, it simply has nothing
// to store; any other failure is reported so that no file vanishes unnoticed. The file
// is read, not mapped: a mapped file that shrinks while it is copied kills the process
// (SIGBUS). One that changes size meanwhile is stored as far as it could be read.
read_outcome read_file(slice<char16_t> path, array<unsigned char>& data) {
  ustring zpath(path);
  // O_NONBLOCK: a FIFO in a resource tree must not wait for a writer.
  const int fd = wopen(zpath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return read_outcome::unreadable;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return read_outcome::unreadable;
  }
  const uint64_t size = uint64_t(info.st_size);
  if (size >= vrx::max_block) {
    close(fd);
    return read_outcome::too_large;
  }
  data.resize(size_t(size));
  if (data.length() != size) {
    close(fd);
    return read_outcome::unreadable;
  }
  uint64_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, data.elements() + got, size_t(size - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return read_outcome::unreadable;
    }
    if (n == 0) break;  // shortened since fstat
    got += uint64_t(n);
  }
  close(fd);
  data.resize(size_t(got));
  return got ? read_outcome::stored : read_outcome::empty;
}

// --- compress: LZF only when it saves more than a fifth; images are stored as they are.
bool raw_extension(const ustring& name) {
  const char16_t* units = name.c_str();
  uint64_t dot = name.length();
  while (dot > 0 && units[dot - 1] != u'.') --dot;
  if (dot == 0) return false;  // no "." anywhere in the relative name
  const ustring ext(name.chars().sub(dot));
  return ext == u"jpeg" || ext == u"jpg" || ext == u"png" || ext == u"gif";
}

void compress(item_def& item, FILE* progress) {
  const string shown(item.name.chars());
  const unsigned n = unsigned(item.data.length());
  if (!raw_extension(item.name)) {
    const unsigned room = n + n / 2;
    array<unsigned char> packed;
    packed.resize(room);
    const unsigned c = packed.length() == room
                           ? lzf_compress(item.data.elements(), n, packed.elements(), room)
                           : 0;
    if (c != 0 && c < unsigned(uint64_t(8) * n / 10)) {
      // An exact copy: every item stays in memory until the archive is written, and
      // the compression buffer is half as large again as the file.
      array<unsigned char> exact;
      exact.append(packed.elements(), c);
      if (exact.length() == c) packed = std::move(exact);
      else packed.resize(c);  // no memory for the copy: keep the larger block
      item.data = std::move(packed);
      item.uncompressed_size = n;
      if (progress)
        fprintf(progress, "%s %d compressed to %d (%d%%)\n", shown.c_str(), int(n), int(c),
                int(uint64_t(100) * c / n));
      return;
    }
  }
  if (progress) fprintf(progress, "%s %d\n", shown.c_str(), int(n));
}

}  // namespace

bool read_and_compress(const array<candidate>& chosen, items_t& items, uint64_t& stored_total,
                       FILE* progress) {
  stored_total = 0;
  for (const candidate& c : chosen) {
    handle<item_def> item(new item_def);
    switch (read_file(c.path.chars(), item->data)) {
      case read_outcome::stored: break;
      case read_outcome::empty: continue;
      case read_outcome::too_large:
        if (progress) fflush(progress);
        return false;
      case read_outcome::unreadable:
        fprintf(stderr, "warning: cannot read %s, left out\n", string(c.path.chars()).c_str());
        continue;
    }
    item->name = c.name;
    compress(*item, progress);
    stored_total += item->data.length();
    items.push(item);
    if (stored_total >= vrx::max_block) break;  // the archive is refused anyway; read no more
  }
  if (progress) fflush(progress);
  return stored_total < vrx::max_block;
}

}  // namespace tool::vrx_stages
