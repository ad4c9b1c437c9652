// The archive reader on arbitrary bytes, in either form: unpack, then every entry by
// number, by "#n" and by every name the index lists, in UTF-16 and UTF-8. A result lies
// inside the block or is the entry's decompressed copy of exactly its recorded size,
// asking again gives the same bytes, and a path reads as the entry find names for it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tool/vrx.h"

using namespace tool;

namespace {

bool inside(slice<unsigned char> part, slice<unsigned char> block) {
  return part.empty() || (part.start >= block.start && part.start + part.length <= block.start + block.length);
}

void check_result(vrx& archive, slice<unsigned char> got) {
  if (inside(got, archive.bytes)) return;
  // Not in the block: it must be one entry's cache, whole.
  for (uint64_t i = 0; i < archive.decompressed.length(); ++i) {
    const array<unsigned char>& slot = archive.decompressed[int(i)];
    if (got.start == slot.elements() && got.length == slot.length() &&
        got.length == archive.entries[int(i)].uncompressed_size)
      return;
  }
  abort();
}

void check_twice(vrx& archive, const char16_t* path) {
  slice<unsigned char> first = archive.get(path);
  check_result(archive, first);
  std::vector<unsigned char> copy(first.begin(), first.end());
  slice<unsigned char> second = archive.get(path);
  if (second.length != copy.size() || (second.length && memcmp(second.start, copy.data(), copy.size())))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's size, so that a read past it is caught.
  std::vector<unsigned char> block(data, data + size);
  vrx archive;
  if (!archive.unpack(slice<unsigned char>(block.data(), block.size()))) {
    if (!archive.get(u"#0").empty() || !archive.get(0u).empty()) abort();
    return 0;
  }
  if (archive.decompressed.length() != archive.entries.length()) abort();

  const uint64_t shown = archive.entries.length() < 256 ? archive.entries.length() : 256;
  for (unsigned i = 0; i < shown; ++i) {
    slice<unsigned char> by_number = archive.get(i);
    check_result(archive, by_number);
    const std::u16string hash = u"#" + [&] {
      std::u16string digits;
      for (unsigned v = i;; v /= 10) {
        digits.insert(digits.begin(), char16_t(u'0' + v % 10));
        if (v < 10) break;
      }
      return digits;
    }();
    slice<unsigned char> by_hash = archive.get(hash.c_str());
    if (by_hash.start != by_number.start || by_hash.length != by_number.length) abort();
    check_twice(archive, hash.c_str());
  }

  struct listed {
    std::u16string name;
    unsigned number;
  };
  std::vector<listed> names;
  archive.each([&](const vrx::listing& l) {
    if (names.size() < 256) names.push_back({std::u16string(l.name.begin(), l.name.end()), l.number});
  });
  for (const listed& l : names) {
    if (l.name.find(u'\0') != std::u16string::npos) continue;
    check_twice(archive, l.name.c_str());
    check_twice(archive, (u"./" + l.name).c_str());
    check_twice(archive, (u".//" + l.name).c_str());
    // A damaged tree may list a name that a lookup, which takes one branch per unit,
    // finds elsewhere: a path that is a plain name gives what find names for it.
    const slice<unsigned char> by_name = archive.get(l.name.c_str());
    const bool plain = !l.name.empty() && l.name[0] != u'/' && l.name[0] != u'#' &&
                       normalize_path(slice<char16_t>(l.name.data(), l.name.size())) ==
                           ustring(slice<char16_t>(l.name.data(), l.name.size()));
    if (plain) {
      const unsigned found = archive.find(l.name.c_str());
      const slice<unsigned char> by_number = found ? archive.get(found - 1) : slice<unsigned char>();
      if (by_name.length != by_number.length || (by_name.length && by_name.start != by_number.start)) abort();
      // ".//" resolves to "/": a path from the root, which names the same file.
      const slice<unsigned char> dotted = archive.get((u".//" + l.name).c_str());
      const slice<unsigned char> rooted = archive.get((u"/" + l.name).c_str());
      if (dotted.length != rooted.length || (dotted.length && dotted.start != rooted.start)) abort();
    }
    const string utf8(slice<char16_t>(l.name.data(), l.name.size()));
    const slice<unsigned char> by_utf8 = archive.get(std::string_view(utf8.c_str(), size_t(utf8.length())));
    check_result(archive, by_utf8);
  }
  for (const char16_t* path : {u"", u"/", u"..", u"#", u"# 1", u"#4294967296", u"a/../b", u"index.html"})
    check_twice(archive, path);
  return 0;
}
