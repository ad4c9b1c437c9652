// The archive reader on arbitrary bytes: unpack, then every entry by number, by "#n"
// and by every name the index spells. A result lies inside the block or is the entry's
// decompressed copy of exactly its recorded size, and asking again gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Spells the names the tree holds, depth first, a bounded number of them: a damaged
// table may hold cycles or more paths than a run can visit.
void each_name(const vrx& archive, uint32_t k, std::u16string& prefix, std::vector<std::u16string>& names,
               unsigned& budget) {
  while (k < archive.nodes.length() && budget > 0 && prefix.size() < 64) {
    --budget;
    const vrx::node& n = archive.nodes[int(k)];
    each_name(archive, n.lo, prefix, names, budget);
    if (n.ch == 0) {
      names.push_back(prefix);
    } else {
      prefix.push_back(char16_t(n.ch));
      each_name(archive, n.eq, prefix, names, budget);
      prefix.pop_back();
    }
    k = n.hi;
  }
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

  std::vector<std::u16string> names;
  std::u16string prefix;
  unsigned budget = 4096;
  each_name(archive, 0, prefix, names, budget);
  for (size_t i = 0; i < names.size() && i < 256; ++i) {
    check_twice(archive, names[i].c_str());
    check_twice(archive, (u"./" + names[i]).c_str());
  }
  for (const char16_t* path : {u"", u"/", u"..", u"#", u"# 1", u"#4294967296", u"a/../b", u"index.html"})
    check_twice(archive, path);
  return 0;
}
