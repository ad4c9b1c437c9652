#include "inspect/extract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inspect/verify.h"
#include "tool/printable.h"
#include "treebake/protected_links.h"
#include "treebake/temporary_files.h"

namespace inspect {

namespace {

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

// Closes a descriptor on every way out, keeping errno.
struct descriptor {
  int fd;
  explicit descriptor(int d) : fd(d) {}
  ~descriptor() {
    const int saved = errno;
    if (fd >= 0) close(fd);
    errno = saved;
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
};

// Opens each folder of the name below root without following links, creating what is
// missing. Returns the innermost folder's descriptor, -1 with errno set, and leaves the
// file's own name in leaf.
int folder_below(int root, const std::string& name, std::string& leaf) {
  int dir = dup(root);
  size_t segment = 0;
  for (size_t slash; dir >= 0 && (slash = name.find('/', segment)) != std::string::npos; segment = slash + 1) {
    const std::string part = name.substr(segment, slash - segment);
    descriptor parent(dir);
    if (mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    // O_NONBLOCK: whatever is planted there, opening it must not wait.
    dir = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  leaf = name.substr(segment);
  return dir;
}

// Writes the bytes as a new regular file under a temporary name and renames it over the
// name: whatever was there (a named pipe, a device, a hard link to a file elsewhere) is
// replaced, never opened or written into. A folder of that name stays and fails.
enum class written { ok, cannot_create, cannot_write };
written write_below(int root, const std::string& folder, const std::string& name, tool::slice<unsigned char> data) {
  std::string leaf;
  descriptor dir(folder_below(root, name, leaf));
  if (dir.fd < 0) return written::cannot_create;
  // The temporary file by path too, for a signal to remove it.
  const std::string dir_path = folder + "/" + name.substr(0, name.size() - leaf.size());
  std::string temporary;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%d.%u", int(getpid()), attempt);
    temporary.assign(1, '.').append(leaf, 0, 200).append(suffix);
    treebake::holding_signals hold;
    fd = openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) treebake::remember_temporary(dir_path + temporary);
    if (fd < 0 && errno != EEXIST) return written::cannot_create;
  }
  if (fd < 0) return written::cannot_create;
  bool ok = write_all(fd, data);
  int saved = errno;
  if (close(fd) != 0 && ok) ok = false, saved = errno;
  treebake::holding_signals hold;
  if (ok && renameat(dir.fd, temporary.c_str(), dir.fd, leaf.c_str()) != 0) {
    saved = errno;
    unlinkat(dir.fd, temporary.c_str(), 0);
    treebake::forget_temporary(dir_path + temporary);
    errno = saved;
    return written::cannot_create;
  }
  if (!ok) unlinkat(dir.fd, temporary.c_str(), 0);
  treebake::forget_temporary(dir_path + temporary);
  errno = saved;
  return ok ? written::ok : written::cannot_write;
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
  // Two walks of the index rather than a list of names: the names of an archive can
  // take far more memory than the archive.
  tool::string problem;
  archive.each([&](const tool::vrx::listing& item) {
    if (problem.empty() && !safe_name(item.name))
      problem = tool::string::format("refusing entry %u: its name \"%s\" would leave the folder", item.number,
                                     tool::printable(item.name).c_str());
  });
  if (!problem.empty()) return problem;

  // The folders on the way are opened (and made) one by one from the folder before,
  // following only the links the rule allows, as they are met: not one another user
  // planted or swapped in, in a shared folder such as /tmp.
  descriptor root(treebake::open_folder(folder, true));
  if (root.fd < 0) return tool::string::format("cannot open folder %s: %s", folder, strerror(errno));
  archive.each([&](const tool::vrx::listing& item) {
    if (!problem.empty()) return;
    const tool::string name(item.name);
    const tool::slice<unsigned char> data = archive.get(item.number - 1);
    if (item.stored.uncompressed_size && data.length != item.stored.uncompressed_size) {
      // Damage, or no memory to decompress into (verify then throws).
      problem = verify(archive.bytes, check_depth::contents);
      if (problem.empty())
        problem = tool::string::format("entry %u (%s) does not decompress", item.number,
                                       tool::printable(item.name).c_str());
      return;
    }
    const written w = write_below(root.fd, folder, name.c_str(), data);
    if (w != written::ok)
      problem = tool::string::format("cannot %s %s/%s: %s", w == written::cannot_create ? "create" : "write",
                                     folder, tool::printable(item.name).c_str(), strerror(errno));
  });
  return problem;
}

}  // namespace inspect
