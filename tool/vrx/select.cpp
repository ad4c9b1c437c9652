// Builder stage: walk the folder, keep the files the include and exclude lists select.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "tool/each_file.h"
#include "tool/printable.h"
#include "tool/vrx/stages.h"
#include "tool/wildcard.h"

namespace tool::vrx_stages {

namespace {

// --- split: ';'-separated lists; empty patterns stay, a trailing ';' adds nothing.
array<ustring> split_patterns(slice<char16_t> list) {
  array<ustring> patterns;
  while (!list.empty()) {
    uint64_t cut = 0;
    while (cut < list.length && list[cut] != u';') ++cut;
    patterns.push(ustring(list.sub(0, cut)));
    list = list.sub(cut < list.length ? cut + 1 : cut);
  }
  return patterns;
}

// --- select
// The path below the folder, as the walk joined it: names of real entries, never empty,
// "." or "..", between "/". A backslash is an ordinary character of a POSIX name and
// stays one: read as a separator it would make names such as "x/../../evil" or "/lead".
ustring relative_name(slice<char16_t> folder, slice<char16_t> path) {
  return ustring(path.sub(folder.length + 1));
}

bool matches_any(const ustring& name, const array<ustring>& patterns) {
  for (const ustring& p : patterns)
    if (wmatch(name.chars(), p.c_str()) >= 0) return true;
  return false;
}

// Exclusion wins over inclusion; an empty include list takes everything.
bool selected(const ustring& name, const array<ustring>& include, const array<ustring>& exclude) {
  if (!include.empty() && !matches_any(name, include)) return false;
  return !matches_any(name, exclude);
}

void warn_left_out(slice<char> path, int error, bool folder) {
  const string shown = printable(path);
  if (error == EILSEQ)
    fprintf(stderr, "warning: %s is left out: its name is not valid UTF-8\n", shown.c_str());
  else if (error == EEXIST)
    fprintf(stderr, "warning: %s is left out: it leads to a folder already packed at another path\n",
            shown.c_str());
  else if (folder)
    fprintf(stderr, "warning: cannot read folder %s, left out\n", shown.c_str());
  else
    fprintf(stderr, "warning: cannot read %s, left out\n", shown.c_str());
}

bool left_out(const found_file& file, slice<pack_options::file_id> ids) {
  for (const pack_options::file_id& id : ids)
    if (id.device == file.device && id.inode == file.inode) return true;
  return false;
}

// The walk's sorted order for whole relative names: level by level, each level's names in
// code-unit order, so "a/b" (inside a) comes before "a.txt" as it does in the walk.
bool walk_order(const ustring& a, const ustring& b) {
  const slice<char16_t> x = a.chars(), y = b.chars();
  for (uint64_t i = 0; i < x.length && i < y.length; ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] == u'/') return true;
    if (y[i] == u'/') return false;
    return x[i] < y[i];
  }
  return x.length < y.length;
}

// The listed files as the walk would report them, stat and all.
void each_listed(slice<char16_t> folder, const pack_options& options,
                 const std::function<void(const found_file&)>& callback) {
  std::vector<const ustring*> names;
  for (const ustring& name : *options.listed) names.push_back(&name);
  if (options.sorted)
    std::stable_sort(names.begin(), names.end(),
                     [](const ustring* a, const ustring* b) { return walk_order(*a, *b); });
  const string top(folder);
  for (const ustring* name : names) {
    const string path = top + "/" + string(name->chars());
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      warn_left_out(path.chars(), errno, false);
      continue;
    }
    const ustring wide(path.chars());
    callback(found_file_of(wide.chars(), info));
  }
}

}  // namespace

void select_files(slice<char16_t> folder, const pack_options& options,
                  const std::function<void(candidate)>& chosen,
                  const std::function<void(slice<char16_t>)>& entered, bool warn) {
  const array<ustring> include_patterns = split_patterns(options.include);
  const array<ustring> exclude_patterns = split_patterns(options.exclude);
  walk_options walk;
  walk.sorted = options.sorted;
  if (entered)
    walk.entered = [&](slice<char16_t> path) {
      if (options.input) options.input(path);
      entered(path);
    };
  else
    walk.entered = options.input;
  if (warn) walk.left_out = warn_left_out;
  walk.follow_link = options.follow_link;
  uint64_t found = 0, kept = 0;
  // Twins are asked for only once every name is known: a hand-made one comes after its
  // file in the walk.
  std::vector<candidate> held;
  auto consider = [&](const found_file& file) {
    if (left_out(file, options.leave_out)) return;
    ++found;
    ustring name = relative_name(folder, file.path);
    if (!selected(name, include_patterns, exclude_patterns)) return;
    if (options.keep && !options.keep(name.chars())) return;
    if (options.input) options.input(file.path);
    ++kept;
    candidate c{ustring(file.path), std::move(name),
                file_stamp{file.device, file.inode, file.size, file.modified_ns, file.changed_ns}};
    if (options.twins) held.push_back(std::move(c));
    else chosen(std::move(c));
  };
  if (options.listed) each_listed(folder, options, consider);
  else each_file(folder, walk, consider);
  if (options.twins) {
    choose_twins(held);
    for (candidate& c : held) chosen(std::move(c));
  }
  if (warn && found > 0 && kept == 0)
    fprintf(stderr, "warning: no file in %s matches the include and exclude lists, the archive is empty\n",
            printable(folder).c_str());
}

}  // namespace tool::vrx_stages
