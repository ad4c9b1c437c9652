#include "treebake/depfile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "tool/printable.h"
#include "tool/ustring.h"
#include "treebake/protected_links.h"

namespace treebake {

namespace {

// What both ninja and make read as part of a name, as it is.
bool plain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
  for (const char* p = "+,/_.~(){}%@[]!-"; *p; ++p)
    if (c == (unsigned char)*p) return true;
  return false;
}

// Makes in folder (through its descriptor, created when missing) a symbolic link "N" to
// each path, the N-th one numbered from 1, replacing what was there, and removes the
// links of an earlier run that are no longer needed. Returns each link's path as the
// rule spells it; empty where it could not be made.
std::vector<std::string> link_inputs(const std::string& folder, const std::vector<std::string>& paths) {
  std::vector<std::string> spelled(paths.size());
  std::string folder_spelled;
  int dir = -1;
  // Opened also when no link is needed, to remove those of an earlier run.
  if (make_escaped(folder, folder_spelled)) dir = open_folder(folder, !paths.empty());
  char here[PATH_MAX];
  const bool have_here = getcwd(here, sizeof here) != nullptr;
  for (size_t i = 0; dir >= 0 && i < paths.size(); ++i) {
    // An absolute target: the link lies in another folder than the path's.
    const std::string target = paths[i][0] == '/' ? paths[i] : have_here ? std::string(here) + "/" + paths[i] : "";
    const std::string name = std::to_string(i + 1), temporary = "." + name + ".new";
    unlinkat(dir, temporary.c_str(), 0);
    if (target.empty() || symlinkat(target.c_str(), dir, temporary.c_str()) != 0) continue;
    if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
      unlinkat(dir, temporary.c_str(), 0);
      continue;
    }
    spelled[i] = folder_spelled + "/" + name;
  }
  if (dir < 0) return spelled;
  // Links past the count, from a run that had more such names.
  if (DIR* listing = fdopendir(dup(dir))) {
    std::vector<std::string> stale;
    while (dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      char* end = nullptr;
      const unsigned long n = strtoul(name.c_str(), &end, 10);
      if (!name.empty() && name[0] != '.' && *end == 0 && (n == 0 || n > paths.size())) stale.push_back(name);
    }
    closedir(listing);
    for (const std::string& name : stale) unlinkat(dir, name.c_str(), 0);
  }
  close(dir);
  if (paths.empty()) rmdir(folder.c_str());
  return spelled;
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
  input in{std::string(narrow.c_str(), size_t(narrow.length())), std::string()};
  if (!make_escaped(in.path, in.escaped)) in.escaped.clear();
  inputs_.push_back(std::move(in));
}

write_result depfile::write(const char* path, const char* target) const {
  std::string rule;
  if (!make_escaped(target, rule)) {
    fprintf(stderr, "%s: the output's name cannot be written in a depfile\n",
            tool::printable(tool::slice<char>(target, strlen(target))).c_str());
    return write_result::cannot_write;
  }
  rule += ":";
  // Names the rule cannot spell, each through a link of a name it can.
  std::vector<std::string> unspelled;
  for (const input& in : inputs_)
    if (in.escaped.empty()) unspelled.push_back(in.path);
  const std::vector<std::string> links = link_inputs(std::string(path) + ".links", unspelled);
  size_t next_link = 0;
  for (const input& in : inputs_) {
    const std::string& spelled = in.escaped.empty() ? links[next_link++] : in.escaped;
    if (spelled.empty()) {
      // A name the rule cannot spell would break every build that reads it, or make it
      // re-pack every time; without it only a change to that one file goes unseen.
      fprintf(stderr, "warning: %s cannot be written in the depfile, left out of it: changing it does not re-pack\n",
              tool::printable(tool::slice<char>(in.path.data(), in.path.size())).c_str());
      continue;
    }
    rule += " \\\n  ";
    rule += spelled;
  }
  rule += "\n";
  // Written as the output is: a temporary file renamed into place, through no link that
  // another user planted, never cut short.
  output_file file(path);
  file.append(tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(rule.data()), rule.size()));
  const write_result result = file.finish();
  return result == write_result::unchanged ? write_result::written : result;
}

}  // namespace treebake
