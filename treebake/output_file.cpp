#include "treebake/output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool/mm_file.h"

namespace treebake {

bool output_unchanged(const char* path, tool::slice<unsigned char> bytes) {
  // Only a regular file can hold a previous output; opening a named pipe to read it
  // would wait for a writer that never comes.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  tool::mm_file previous;
  const unsigned char* data = previous.open(tool::ustring(path).c_str(), false);
  return data && previous.length == bytes.length && memcmp(data, bytes.start, size_t(bytes.length)) == 0;
}

namespace {

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that creating path would make: a dangling symbolic link's target. False for
// a loop or an unreadable link.
bool follow_links(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    if (target[0] == '/') path = target;
    else path = folder_of(path) + "/" + target;
  }
  return false;
}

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

mode_t mode_for_new_file() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// For outputs that cannot be replaced by renaming, such as /dev/null or a pipe.
write_result write_in_place(const std::string& path, tool::slice<unsigned char> bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return write_result::cannot_open;
  bool ok = write_all(fd, bytes);
  if (close(fd) != 0) ok = false;
  return ok ? write_result::written : write_result::cannot_write;
}

}  // namespace

write_result write_output(const char* path, tool::slice<unsigned char> bytes) {
  // Past a file-size limit, a write should fail and be reported, not kill the process.
  signal(SIGXFSZ, SIG_IGN);

  if (!*path) return write_result::cannot_open;
  std::string target;
  struct stat existing;
  bool exists = stat(path, &existing) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return write_result::cannot_open;
    if (!S_ISREG(existing.st_mode)) return write_in_place(path, bytes);
    if (access(path, W_OK) != 0) return write_result::cannot_open;
    char real[PATH_MAX];
    if (!realpath(path, real)) return write_result::cannot_open;
    target = real;
  } else {
    target = path;
    if (errno != ENOENT || target.back() == '/' || !follow_links(target)) return write_result::cannot_open;
  }

  // Hidden, and short enough to fit the folder's name limit whatever the output's name.
  std::string temporary = folder_of(target) + "/." + name_of(target).substr(0, 200) + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return write_result::cannot_open;
  if (exists) {
    // Owner first: changing it may clear set-id bits that the mode then restores. A user
    // who may not give the file away keeps it as their own, as a fresh file would be.
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) errno = 0;
    fchmod(fd, existing.st_mode & 07777);
  } else {
    fchmod(fd, mode_for_new_file());
  }
  bool ok = write_all(fd, bytes);
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.c_str(), target.c_str()) == 0) return write_result::written;
  unlink(temporary.c_str());
  return write_result::cannot_write;
}

}  // namespace treebake
