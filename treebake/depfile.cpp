#include "treebake/depfile.h"

#include <sys/stat.h>

#include <cstdio>

#include "tool/ustring.h"

namespace treebake {

std::string make_escaped(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '#') escaped += '\\';
    else if (c == '$') escaped += '$';
    escaped += c;
  }
  return escaped;
}

void depfile::add(tool::slice<char16_t> path) {
  inputs_ += " \\\n  ";
  inputs_ += make_escaped(tool::string(path).c_str());
}

write_result depfile::write(const char* path, const char* target) const {
  const std::string rule = make_escaped(target) + ":" + inputs_ + "\n";
  FILE* file = fopen(path, "wb");
  if (!file) return write_result::cannot_open;
  bool ok = fwrite(rule.data(), 1, rule.size(), file) == rule.size();
  if (fclose(file) != 0) ok = false;
  // A cut rule would name files that do not exist; a device is no rule to remove.
  struct stat info;
  if (!ok && stat(path, &info) == 0 && S_ISREG(info.st_mode)) remove(path);
  return ok ? write_result::written : write_result::cannot_write;
}

}  // namespace treebake
