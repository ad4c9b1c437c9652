/*
 * Walks paths one part at a time and puts each symbolic link to the sticky-folder rule before
 * using its target. open_folder keeps a stack of parts still to visit and one descriptor for the
 * folder reached; a link's target is pushed on top of what remains. open_parent builds on it to
 * resolve the last part too, while links_may_be_followed works on path text and only answers yes
 * or no. The descriptor walks report failure through errno, so cleanup must not disturb it.
 */
#include "treebake/protected_links.h"

#include <cerrno>
#include <climits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace treebake {

namespace {

// The rule for one link in folder.
bool may_follow(const std::string& folder, const struct stat& link) {
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0) return false;
  // Both bits are needed for the owner test: mode 1777 goes on to it, while 0755 or a plain 0777
  // allows any link.
  if (!(dir.st_mode & S_ISVTX) || !(dir.st_mode & S_IWOTH)) return true;
  return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// The rule for the link name in the open folder dir, judged on what the descriptor
// holds, not on a path.
bool may_follow_at(int dir, const struct stat& link) {
  struct stat folder;
  if (fstat(dir, &folder) != 0) return false;
  if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & S_IWOTH)) return true;
  return link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

// The parts of p, the first last, pushed onto parts.
void push_parts(std::vector<std::string>& parts, const std::string& p) {
  std::vector<std::string> in_order;
  // Empty parts are dropped, so "a//b/" pushes b and then a, leaving a at the back to be taken
  // first.
  for (size_t from = 0, slash; from <= p.size(); from = slash + 1) {
    slash = p.find('/', from);
    if (slash == std::string::npos) slash = p.size();
    if (slash > from) in_order.emplace_back(p, from, slash - from);
  }
  parts.insert(parts.end(), in_order.rbegin(), in_order.rend());
}

// The target of the link name in dir when the rule allows following it; false with
// errno set otherwise.
bool readable_link(int dir, const std::string& name, const struct stat& link, std::string& target) {
  if (!may_follow_at(dir, link)) return errno = EACCES, false;
  char text[PATH_MAX];
  const ssize_t n = readlinkat(dir, name.c_str(), text, sizeof text - 1);
  // An empty target sets no errno of its own; refusing it here also lets callers read target[0].
  if (n <= 0) return n == 0 ? (errno = ENOENT, false) : false;
  target.assign(text, size_t(n));
  return true;
}

// Closes held and takes ownership of next, or just closes when next is -1; errno survives the
// close.
void swap_descriptor(int& held, int next) {
  const int saved = errno;
  if (held >= 0) close(held);
  held = next;
  errno = saved;
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

int open_folder(const std::string& path, bool create) {
  int dir = open(!path.empty() && path[0] == '/' ? "/" : ".", folder_flags);
  std::vector<std::string> parts;
  push_parts(parts, path);
  for (int links = 0; dir >= 0 && !parts.empty();) {
    const std::string part = parts.back();
    parts.pop_back();
    if (part == ".") continue;
    int next = openat(dir, part.c_str(), folder_flags);
    // Only a missing part is created, and the new folder is then opened with the same flags.
    if (next < 0 && errno == ENOENT && create && mkdirat(dir, part.c_str(), 0777) == 0)
      next = openat(dir, part.c_str(), folder_flags);
    if (next >= 0) {
      swap_descriptor(dir, next);
      continue;
    }
    // Refused for a link (ELOOP, or ENOTDIR on some systems): followed by the rule.
    const int error = errno;
    struct stat st;
    std::string target;
    // ENOTDIR also comes from a plain file, so the entry itself is checked for being a link.
    if ((error != ELOOP && error != ENOTDIR) || fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      swap_descriptor(dir, -1);
      // fstatat may have overwritten errno, so the openat error is put back.
      errno = error;
      return -1;
    }
    // The count spans the whole walk: the 41st link stops it before its target is read.
    if (++links > 40 || !readable_link(dir, part, st, target)) {
      if (links > 40) errno = ELOOP;
      swap_descriptor(dir, -1);
      return -1;
    }
    // A relative target continues from dir, the folder holding the link.
    if (target[0] == '/') swap_descriptor(dir, open("/", folder_flags));
    // With c still to visit, a link to x/y leaves x, y, c in visiting order.
    push_parts(parts, target);
  }
  return dir;
}

int open_parent(const std::string& path, std::string& leaf) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    const size_t slash = at.rfind('/');
    leaf = slash == std::string::npos ? at : at.substr(slash + 1);
    if (leaf.empty()) return errno = ENOENT, -1;
    // "a/b" gives folder "a", "/b" gives "/", and "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    int dir = open_folder(folder);
    if (dir < 0) return -1;
    struct stat st;
    std::string target;
    // A missing leaf also ends here, so the caller can create it; the caller owns the descriptor.
    if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return dir;
    const bool readable = readable_link(dir, leaf, st, target);
    swap_descriptor(dir, -1);
    if (!readable) return -1;
    // A link d/l to x becomes d/x, which the next hop opens again from the start.
    at = target[0] == '/' ? target : folder + "/" + target;
  }
  return errno = ELOOP, -1;
}

bool links_may_be_followed(const std::string& path) {
  std::string at = path[0] == '/' ? "/" : ".";  // the folder reached so far, free of links
  std::vector<std::string> parts;               // what is left, the next part last
  auto push_parts = [&parts](const std::string& p) {
    std::vector<std::string> in_order;
    for (size_t from = 0, slash; from <= p.size(); from = slash + 1) {
      slash = p.find('/', from);
      if (slash == std::string::npos) slash = p.size();
      if (slash > from) in_order.emplace_back(p, from, slash - from);
    }
    parts.insert(parts.end(), in_order.rbegin(), in_order.rend());
  };
  push_parts(path);
  for (int links = 0; !parts.empty();) {
    const std::string part = parts.back();
    parts.pop_back();
    if (part == ".") continue;
    std::string next = at;
    if (next != "/") next += '/';
    next += part;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return true;  // the kernel refuses the loop itself
      if (!may_follow(at, st)) return false;
      char target[PATH_MAX];
      const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
      if (n <= 0) return true;
      target[n] = 0;
      // For a relative target, at stays the link's own folder.
      if (target[0] == '/') at.assign(1, '/');
      push_parts(target);
      continue;
    }
    // Reached only for entries that are not links, which keeps at free of them.
    at = next;
  }
  return true;
}

}  // namespace treebake
