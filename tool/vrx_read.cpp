// The archive reader: loads the tables of an archive block and serves its files in
// place, decompressing LZF entries once into a per-entry cache.
#include <cstdint>
#include <cwctype>

#include "tool/lzf.h"
#include "tool/vrx.h"

namespace tool {

namespace {

const unsigned char magic[4] = {0x56, 0x52, 0x78, 0x00};

// An LZF stream spends at least 3 bytes per 264 bytes it produces (its longest
// back-reference), so no intact stream expands more than 88 times. A damaged size
// past that cannot decompress exactly and is refused before allocating for it.
constexpr uint64_t lzf_max_expansion = 88;

uint16_t read16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t read32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool is_segment(slice<char16_t> s, const char16_t* what) { return s == slice<char16_t>(what); }

// "#" then optional white space then decimal digits to the end: the entry index.
// Returns 0 when the path is not of that form, 1 with the index, 2 for an index that
// does not fit in 32 bits (no entry has it).
int parse_index(slice<char16_t> path, unsigned& index) {
  if (path.empty() || path[0] != u'#') return 0;
  uint64_t i = 1;
  while (i < path.length && std::iswspace(wint_t(path[i]))) ++i;
  const uint64_t first_digit = i;
  uint64_t value = 0;
  for (; i < path.length && path[i] >= u'0' && path[i] <= u'9'; ++i) {
    if (value <= UINT32_MAX) value = value * 10 + uint64_t(path[i] - u'0');
  }
  if (i == first_digit || i != path.length) return 0;
  if (value > UINT32_MAX) return 2;
  index = unsigned(value);
  return 1;
}

}  // namespace

vrx::vrx(slice<unsigned char> archive) {
  bytes = archive;
  unpack(archive);
}

bool vrx::unpack(slice<unsigned char> data) {
  const unsigned char* p = data.start;
  const uint64_t length = data.length;
  if (length < 8 || p[0] != magic[0] || p[1] != magic[1] || p[2] != magic[2] || p[3] != magic[3])
    return false;
  const uint64_t node_count = read32(p + 4);
  const uint64_t entries_at = 8 + 8 * node_count;
  if (entries_at + 4 > length) return false;
  const uint64_t entry_count = read32(p + entries_at);
  if (entries_at + 4 + 12 * entry_count > length) return false;

  array<node> loaded_nodes;
  array<entry> loaded_entries;
  loaded_nodes.resize(size_t(node_count));
  loaded_entries.resize(size_t(entry_count));
  if (loaded_nodes.length() != node_count || loaded_entries.length() != entry_count) return false;
  const unsigned char* q = p + 8;
  for (node& n : loaded_nodes) {
    n.ch = read16(q);
    n.lo = read16(q + 2);
    n.eq = read16(q + 4);
    n.hi = read16(q + 6);
    q += 8;
  }
  q += 4;
  for (entry& e : loaded_entries) {
    e.offset = read32(q);
    e.stored_size = read32(q + 4);
    e.uncompressed_size = read32(q + 8);
    q += 12;
  }
  nodes = std::move(loaded_nodes);
  entries = std::move(loaded_entries);
  // A cache left from an earlier archive would serve its bytes for this one's entries.
  decompressed.clear();
  decompressed.resize(size_t(entry_count));
  bytes = data;
  return true;
}

slice<unsigned char> vrx::get(unsigned index) {
  if (index >= entries.length()) return slice<unsigned char>();
  const entry& e = entries[int(index)];
  // Offsets are unsigned: a damaged one past the block gives nothing, never bytes
  // from elsewhere in the block.
  const uint64_t length = bytes.length;
  const uint64_t start = e.offset < length ? e.offset : length;
  const uint64_t wanted_end = uint64_t(e.offset) + e.stored_size;
  const uint64_t end = wanted_end < length ? wanted_end : length;
  slice<unsigned char> span(bytes.start + start, end > start ? end - start : 0);
  if (e.uncompressed_size == 0) return span;

  array<unsigned char>& slot = decompressed[int(index)];
  if (!slot.empty()) return slot.view();
  if (span.empty() || e.uncompressed_size > span.length * lzf_max_expansion)
    return slice<unsigned char>();
  slot.resize(e.uncompressed_size);
  if (slot.length() != e.uncompressed_size) {
    slot.clear();
    return slice<unsigned char>();
  }
  // Anything but exactly the recorded size is damage; zero padding would pass it off
  // as the file.
  const unsigned produced =
      lzf_decompress(span.start, unsigned(span.length), slot.elements(), e.uncompressed_size);
  if (produced != e.uncompressed_size) {
    slot.clear();
    return slice<unsigned char>();
  }
  return slot.view();
}

slice<unsigned char> vrx::get(const char16_t* path) {
  const ustring normal = normalize_path(slice<char16_t>(path ? path : u""));
  unsigned index = 0;
  switch (parse_index(normal.chars(), index)) {
    case 1: return get(index);
    case 2: return slice<unsigned char>();
    default: break;
  }
  const unsigned number = find(normal.c_str());
  return number ? get(number - 1) : slice<unsigned char>();
}

ustring normalize_path(slice<char16_t> path) {
  array<slice<char16_t>> kept;
  slice<char16_t> rest = path;
  while (!rest.empty()) {
    uint64_t cut = 0;
    while (cut < rest.length && rest[cut] != u'/') ++cut;
    const slice<char16_t> segment = rest.sub(0, cut);
    rest = rest.sub(cut < rest.length ? cut + 1 : cut);
    if (is_segment(segment, u".")) continue;
    if (is_segment(segment, u"..") && !kept.empty() &&
        !is_segment(kept[int(kept.length() - 1)], u"..")) {
      kept.resize(kept.length() - 1);
      continue;
    }
    kept.push(segment);
  }
  ustring joined;
  for (uint64_t i = 0; i < kept.length(); ++i) {
    if (i) joined.append(u'/');
    joined.append(kept[int(i)]);
  }
  return joined;
}

}  // namespace tool
