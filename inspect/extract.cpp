#include "inspect/extract.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace inspect {

namespace {

struct named_entry {
  tool::string name;  // UTF-8
  unsigned number;
  uint32_t uncompressed_size;
};

bool write_all(int fd, tool::slice<unsigned char> bytes) {
  const unsigned char* p = bytes.start;
  uint64_t left = bytes.length;
  while (left) {
    ssize_t n = write(fd, p, left > (1u << 30) ? (1u << 30) : size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= uint64_t(n);
  }
  return true;
}

// Opens each folder of the name below root without following links, creating what is
// missing, then creates the file. Returns the file's descriptor or -1 with errno set.
int create_below(int root, const tool::string& name) {
  int dir = dup(root);
  const char* segment = name.c_str();
  for (const char* slash; dir >= 0 && (slash = strchr(segment, '/')); segment = slash + 1) {
    const std::string part(segment, size_t(slash - segment));
    if (mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int saved = errno;
      close(dir);
      errno = saved;
      return -1;
    }
    const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    close(dir);
    errno = saved;
    dir = next;
  }
  if (dir < 0) return -1;
  const int fd = openat(dir, segment, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int saved = errno;
  close(dir);
  errno = saved;
  return fd;
}

}  // namespace

bool safe_name(tool::slice<char16_t> name) {
  if (name.empty() || name[0] == u'/') return false;
  uint64_t start = 0;
  for (uint64_t i = 0; i <= name.length; ++i) {
    if (i < name.length && name[i] == 0) return false;
    if (i < name.length && name[i] != u'/') continue;
    const tool::slice<char16_t> segment = name.sub(start, i - start);
    if (segment.empty() || segment == tool::slice<char16_t>(u".") || segment == tool::slice<char16_t>(u".."))
      return false;
    start = i + 1;
  }
  return true;
}

tool::string extract(tool::vrx& archive, const char* folder) {
  std::vector<named_entry> names;
  tool::string refused;
  archive.each([&](const tool::vrx::listing& item) {
    if (!refused.empty()) return;
    tool::string utf8(item.name);
    if (!safe_name(item.name)) {
      refused = tool::string::format("refusing entry %u: its name \"%s\" would leave the folder", item.number,
                                     utf8.c_str());
      return;
    }
    names.push_back({utf8, item.number, item.stored.uncompressed_size});
  });
  if (!refused.empty()) return refused;

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const int root = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return tool::string::format("cannot open folder %s: %s", folder, strerror(errno));
  tool::string problem;
  for (const named_entry& e : names) {
    const tool::slice<unsigned char> data = archive.get(e.number - 1);
    if (e.uncompressed_size && data.length != e.uncompressed_size) {
      problem = tool::string::format("entry %u (%s) does not decompress", e.number, e.name.c_str());
      break;
    }
    const int fd = create_below(root, e.name);
    if (fd < 0) {
      problem = tool::string::format("cannot create %s/%s: %s", folder, e.name.c_str(), strerror(errno));
      break;
    }
    const bool written = write_all(fd, data);
    const int saved = errno;
    if (close(fd) != 0 || !written) {
      problem = tool::string::format("cannot write %s/%s: %s", folder, e.name.c_str(), strerror(saved));
      break;
    }
  }
  close(root);
  return problem;
}

}  // namespace inspect
