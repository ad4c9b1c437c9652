#include "treebake/files_from.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "tool/printable.h"

namespace treebake {

namespace {

std::string shown(const std::string& text) { return tool::printable(tool::slice<char>(text.data(), text.size())).c_str(); }

// Why the name cannot be one the walk reports; null when its form is fine.
const char* malformed(const std::string& name) {
  if (tool::string(tool::ustring(name.c_str()).chars()) != name.c_str() || name.find('\0') != std::string::npos)
    return "the name is not valid UTF-8";
  if (name[0] == '/') return "the name is not relative to the folder";
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty()) return "the name has an empty part";
    if (part == "..") return "the name leads out of the folder";
    if (part[0] == '.') return "the name is hidden (a part starts with '.'), and the walk leaves such names out";
    if (end == std::string::npos) return nullptr;
    start = end + 1;
  }
}

// Why the file cannot be packed; null when it can. Links are followed wherever they lead, as
// the walk follows them: build systems that run actions on declared inputs often hand them
// over as links into a sandbox.
//
// Opened once, without waiting (a FIFO or a device swapped in after any check must not
// hold the command up), and what was opened is what is judged.
const char* unreadable(const std::string& path, int& error) {
  struct stat info;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    // What cannot even be opened so (a socket, a folder that may not be read) is
    // judged by what it is.
    if (error != ENOENT && stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      return S_ISDIR(info.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
    return nullptr;
  }
  const char* why = nullptr;
  if (fstat(fd, &info) != 0) error = errno;
  else if (S_ISDIR(info.st_mode)) why = "it is a folder, not a file";
  else if (!S_ISREG(info.st_mode)) why = "it is not a regular file";
  close(fd);
  return why;
}

}  // namespace

bool read_file_list(const char* list, const char* folder, tool::array<tool::ustring>& names) {
  std::ifstream in(list, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read file list %s: %s\n", shown(list).c_str(), strerror(errno));
    return false;
  }
  bool ok = true;
  std::set<std::string> seen;
  std::string name;
  for (int line = 1; std::getline(in, name); ++line) {
    if (name.empty() || !seen.insert(name).second) continue;
    int error = 0;
    const char* why = malformed(name);
    if (!why) why = unreadable(std::string(folder) + "/" + name, error);
    if (!why && !error) {
      names.push(tool::ustring(name.c_str()));
      continue;
    }
    fprintf(stderr, "%s:%d: cannot pack %s: %s\n", shown(list).c_str(), line, shown(name).c_str(),
            why ? why : strerror(error));
    ok = false;
  }
  if (in.bad()) {
    fprintf(stderr, "cannot read file list %s: %s\n", shown(list).c_str(), strerror(errno));
    return false;
  }
  return ok;
}

}  // namespace treebake
