// Builder stage: walk the folder, keep the files the include and exclude lists select.
#include <cerrno>
#include <cstdio>

#include "tool/each_file.h"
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

// Length of the valid UTF-8 sequence at the front of bytes; 0 when it starts none.
unsigned sequence_length(slice<unsigned char> bytes) {
  const unsigned c = bytes[0];
  if (c < 0x80) return 1;
  unsigned length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (bytes.length < length || bytes[1] < low || bytes[1] > high) return 0;
  for (unsigned i = 2; i < length; ++i)
    if ((bytes[i] & 0xC0) != 0x80) return 0;
  return length;
}

void warn_left_out(slice<char> path, int error, bool folder) {
  const string shown = printable_path(path);
  if (error == EILSEQ)
    fprintf(stderr, "warning: %s is left out: its name is not valid UTF-8\n", shown.c_str());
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

}  // namespace

string printable_path(slice<char> path) {
  static const char digits[] = "0123456789abcdef";
  slice<unsigned char> rest(reinterpret_cast<const unsigned char*>(path.start), path.length);
  string shown;
  while (!rest.empty()) {
    const unsigned n = sequence_length(rest);
    // Control characters are escaped too: a line feed in a name would split the message.
    if (n == 0 || rest[0] < 0x20 || rest[0] == 0x7F) {
      const char escaped[] = {'\\', 'x', digits[rest[0] >> 4], digits[rest[0] & 15]};
      shown.append(slice<char>(escaped, 4));
      rest = rest.sub(1);
    } else {
      shown.append(slice<char>(reinterpret_cast<const char*>(rest.start), n));
      rest = rest.sub(n);
    }
  }
  return shown;
}

void select_files(slice<char16_t> folder, const pack_options& options,
                  const std::function<void(candidate)>& chosen,
                  const std::function<void(slice<char16_t>)>& entered) {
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
  walk.left_out = warn_left_out;
  uint64_t found = 0, kept = 0;
  each_file(folder, walk, [&](const found_file& file) {
    if (left_out(file, options.leave_out)) return;
    ++found;
    ustring name = relative_name(folder, file.path);
    if (!selected(name, include_patterns, exclude_patterns)) return;
    if (options.input) options.input(file.path);
    ++kept;
    chosen(candidate{ustring(file.path), std::move(name),
                     file_stamp{file.device, file.inode, file.size, file.modified_ns, file.changed_ns}});
  });
  if (found > 0 && kept == 0)
    fprintf(stderr, "warning: no file in %s matches the include and exclude lists, the archive is empty\n",
            string(folder).c_str());
}

}  // namespace tool::vrx_stages
