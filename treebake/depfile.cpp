#include "treebake/depfile.h"

#include <cstdio>
#include <cstring>

#include "tool/printable.h"
#include "tool/ustring.h"

namespace treebake {

namespace {

// What both ninja and make read as part of a name, as it is.
bool plain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
  for (const char* p = "+,/_.~(){}%@[]!-"; *p; ++p)
    if (c == (unsigned char)*p) return true;
  return false;
}

}  // namespace

bool make_escaped(const std::string& path, std::string& escaped) {
  escaped.clear();
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == ' ' || c == '#' || c == ':') escaped += '\\';
    else if (c == '$') escaped += '$';
    // A backslash stays itself only before a plain character; before anything else, or
    // last, ninja or make read it as an escape.
    else if (c == '\\' && !(i + 1 < path.size() && plain((unsigned char)path[i + 1]))) return false;
    else if (c != '\\' && !plain((unsigned char)c)) return false;
    escaped += c;
  }
  return !path.empty();
}

void depfile::add(tool::slice<char16_t> path) {
  const tool::string narrow(path);
  std::string escaped;
  if (!make_escaped(narrow.c_str(), escaped)) {
    // A name the rule cannot spell would break every build that reads it, or make it
    // re-pack every time; without it only a change to that one file goes unseen.
    fprintf(stderr, "warning: %s cannot be written in the depfile, left out of it: changing it does not re-pack\n",
            tool::printable(narrow.chars()).c_str());
    return;
  }
  inputs_ += " \\\n  ";
  inputs_ += escaped;
}

write_result depfile::write(const char* path, const char* target) const {
  std::string rule;
  if (!make_escaped(target, rule)) {
    fprintf(stderr, "%s: the output's name cannot be written in a depfile\n",
            tool::printable(tool::slice<char>(target, strlen(target))).c_str());
    return write_result::cannot_write;
  }
  rule += ":" + inputs_ + "\n";
  // Written as the output is: a temporary file renamed into place, through no link that
  // another user planted, never cut short.
  output_file file(path);
  file.append(tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(rule.data()), rule.size()));
  const write_result result = file.finish();
  return result == write_result::unchanged ? write_result::written : result;
}

}  // namespace treebake
