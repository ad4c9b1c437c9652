#include "treebake/protected_links.h"

#include <climits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace treebake {

namespace {

// The rule for one link in folder.
bool may_follow(const std::string& folder, const struct stat& link) {
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0) return false;
  if (!(dir.st_mode & S_ISVTX) || !(dir.st_mode & S_IWOTH)) return true;
  return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

}  // namespace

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
      if (target[0] == '/') at.assign(1, '/');
      push_parts(target);
      continue;
    }
    at = next;
  }
  return true;
}

}  // namespace treebake
