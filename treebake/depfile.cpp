#include "treebake/depfile.h"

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
  return write_output(path, tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(rule.data()),
                                                       rule.size()));
}

}  // namespace treebake
