#include "treebake/output_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "treebake/protected_links.h"
#include "treebake/temporary_files.h"

namespace treebake {

namespace {

constexpr size_t scratch_size = 1u << 20;

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

bool write_all(int fd, const unsigned char* p, uint64_t left) {
  while (left) {
    ssize_t n = ::write(fd, p, left > (1u << 30) ? (1u << 30) : size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= uint64_t(n);
  }
  return true;
}

// Reads up to n bytes at offset; fewer only at the end of the file or on an error.
size_t read_at(int fd, unsigned char* to, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, to + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

mode_t mode_for_new_file() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

output_file::output_file(const char* path) : path_(path) {
  // Past a file-size limit, a write should fail and be reported, not kill the process.
  signal(SIGXFSZ, SIG_IGN);
  if (path_.empty() || !links_may_be_followed(path_)) {
    fail(write_result::cannot_open);
    return;
  }
  exists_ = stat(path, &existing_) == 0;
  stat_errno_ = errno;
  if (!exists_) return;  // written from the first byte on
  if (S_ISDIR(existing_.st_mode)) {
    fail(write_result::cannot_open);
  } else if (!S_ISREG(existing_.st_mode)) {
    state_ = state::in_place;  // a named pipe must not be read: it would wait for a writer
  } else {
    previous_ = open(path, O_RDONLY | O_CLOEXEC);
    if (previous_ >= 0) state_ = state::comparing;
  }
}

output_file::~output_file() {
  if (previous_ >= 0) close(previous_);
  if (descriptor_ >= 0) close(descriptor_);
  drop_temporary();
  if (folder_ >= 0) close(folder_);
}

void output_file::drop_temporary() {
  if (temporary_.empty()) return;
  unlinkat(folder_, temporary_name_.c_str(), 0);
  forget_temporary(temporary_);
  temporary_.clear();
}

unsigned char* output_file::scratch() {
  if (!scratch_) scratch_.reset(new unsigned char[scratch_size]);
  return scratch_.get();
}

void output_file::fail(write_result why) {
  state_ = state::failed;
  failure_ = why;
  if (descriptor_ >= 0) close(descriptor_);
  descriptor_ = -1;
  drop_temporary();
}

// The temporary file, made in the output's folder through the descriptor held for it,
// so that the rename lands where it was made.
int output_file::create_temporary_in_folder() {
  if (folder_ < 0) folder_ = open_parent(path_, leaf_);
  if (folder_ < 0) return -1;
  // Hidden, and short enough to fit the folder's name limit whatever the output's name.
  std::string stem(1, '.');
  stem.append(leaf_, 0, 200).append(1, '.');
  std::string shown = folder_of(target_);
  shown.append(1, '/');
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, "%d.%lx", int(getpid()), (unsigned long)(now.tv_nsec + attempt * 7919));
    temporary_name_ = stem;
    temporary_name_.append(suffix);
    holding_signals hold;
    const int fd = openat(folder_, temporary_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temporary_ = shown;  // by path too, for a signal to remove it
      temporary_.append(temporary_name_);
      remember_temporary(temporary_);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The file a replacement renames onto: the existing output's real path, or the path a
// new one is created at. False when the output cannot be written there.
bool output_file::find_target(std::string& target) const {
  if (exists_) {
    char real[PATH_MAX];
    if (access(path_.c_str(), W_OK) != 0 || !realpath(path_.c_str(), real)) return false;
    target = real;
    return true;
  }
  target = path_;
  return stat_errno_ == ENOENT && target.back() != '/' && follow_links(target);
}

bool output_file::openable() const {
  if (state_ == state::failed) return false;
  if (state_ == state::in_place) return access(path_.c_str(), W_OK) == 0;
  std::string target;
  return find_target(target) && access(folder_of(target).c_str(), W_OK | X_OK) == 0;
}

// Opens the file the output goes to; for a replacement, it starts with the bytes found
// equal to the existing output so far.
void output_file::start_writing() {
  if (state_ == state::in_place) {
    descriptor_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor_ < 0) fail(write_result::cannot_open);
    return;
  }
  if (!find_target(target_)) return fail(write_result::cannot_open);
  descriptor_ = create_temporary_in_folder();
  if (descriptor_ < 0) return fail(write_result::cannot_open);
  if (exists_) {
    // Owner first: changing it may clear set-id bits that the mode then restores. A user
    // who may not give the file away keeps it as their own, as a fresh file would be.
    if (fchown(descriptor_, existing_.st_uid, existing_.st_gid) != 0) errno = 0;
    fchmod(descriptor_, existing_.st_mode & 07777);
  } else {
    fchmod(descriptor_, mode_for_new_file());
  }
  const bool had_previous = state_ == state::comparing;
  state_ = state::writing;
  if (!had_previous) return;
  unsigned char* copy = scratch();
  for (uint64_t at = 0; at < compared_;) {
    const size_t n = size_t(std::min<uint64_t>(compared_ - at, scratch_size));
    if (read_at(previous_, copy, n, at) != n || !write_all(descriptor_, copy, n))
      return fail(write_result::cannot_write);
    at += n;
  }
  close(previous_);
  previous_ = -1;
}

void output_file::write(tool::slice<unsigned char> bytes) {
  if (descriptor_ < 0 && (state_ == state::in_place || state_ == state::writing)) start_writing();
  if (state_ == state::failed) return;
  if (!write_all(descriptor_, bytes.start, bytes.length)) fail(write_result::cannot_write);
}

void output_file::take(tool::slice<unsigned char> bytes) {
  while (state_ == state::comparing && bytes.length) {
    unsigned char* old = scratch();
    const size_t n = size_t(std::min<uint64_t>(bytes.length, scratch_size));
    if (read_at(previous_, old, n, compared_) != n || memcmp(old, bytes.start, n) != 0) {
      start_writing();
      break;
    }
    compared_ += n;
    bytes = bytes.sub(n);
  }
  if (bytes.length) write(bytes);
}

write_result output_file::finish() {
  flush();
  if (state_ == state::comparing) {
    unsigned char more;
    if (compared_ > 0 && read_at(previous_, &more, 1, compared_) == 0) return write_result::unchanged;
    start_writing();  // the existing output is longer, or both are empty
  }
  if (descriptor_ < 0 && state_ != state::failed) start_writing();
  if (state_ == state::failed) return failure_;
  const int fd = descriptor_;
  descriptor_ = -1;
  if (close(fd) != 0) {
    fail(write_result::cannot_write);
    return failure_;
  }
  if (state_ == state::writing) {
    holding_signals hold;
    if (renameat(folder_, temporary_name_.c_str(), folder_, leaf_.c_str()) != 0) {
      fail(write_result::cannot_write);
      return failure_;
    }
    forget_temporary(temporary_);
    temporary_.clear();
  }
  return write_result::written;
}

}  // namespace treebake
