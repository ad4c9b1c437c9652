// Builder stage: walk the folder, keep the files the include and exclude lists select.
#include "tool/each_file.h"
#include "tool/vrx_stages.h"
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
ustring relative_name(slice<char16_t> folder, slice<char16_t> path) {
  ustring name(path.sub(folder.length + 1));
  char16_t* units = name.writable_chars();
  for (uint64_t i = 0; i < name.length(); ++i)
    if (units[i] == u'\\') units[i] = u'/';
  return name;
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

}  // namespace

array<candidate> select_files(slice<char16_t> folder, slice<char16_t> include,
                              slice<char16_t> exclude) {
  const array<ustring> include_patterns = split_patterns(include);
  const array<ustring> exclude_patterns = split_patterns(exclude);
  array<candidate> chosen;
  each_file(folder, [&](slice<char16_t> path) {
    ustring name = relative_name(folder, path);
    if (!selected(name, include_patterns, exclude_patterns)) return;
    chosen.push(candidate{ustring(path), std::move(name)});
  });
  return chosen;
}

}  // namespace tool::vrx_stages
