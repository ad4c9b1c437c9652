// Builder stage: enter the names into the index, then write the archive in layout order.
#include <cstdio>
#include <unordered_set>

#include "tool/printable.h"
#include "tool/uctype.h"
#include "tool/vrx/stages.h"

namespace tool::vrx_stages {

namespace {

// --- index
std::u16string folded(const ustring& name) {
  std::u16string f;
  for (char16_t u : name.chars()) f.push_back(uctolower_unit(u));
  return f;
}

// Told apart only once insert has refused a name: the entry table would pass its limit
// exactly when the distinct names of all items are more than it holds.
pack_status which_limit(const vrx& archive, const items_t& items, uint64_t refused_at) {
  uint64_t distinct = archive.entries.length();
  std::unordered_set<std::u16string> fresh;
  for (uint64_t i = refused_at; i < items.length(); ++i) {
    const ustring& name = items[int(i)]->name;
    if (archive.find(name.c_str()) == 0 && fresh.insert(folded(name)).second) ++distinct;
  }
  return distinct > vrx::max_wide_entries ? pack_status::too_many_entries
                                          : pack_status::too_many_nodes;
}

// The compact form whenever it holds the index; the wide one only past its limits.
bool needs_wide_form(const vrx& archive) {
  return archive.nodes.length() > vrx::max_nodes || archive.entries.length() > vrx::max_entries;
}

}  // namespace

uint64_t block_size(const vrx& archive, uint64_t stored) {
  const uint64_t node_size = needs_wide_form(archive) ? 14 : 8;
  return 12 + node_size * archive.nodes.length() + 12 * archive.entries.length() + stored;
}

// Offsets are relative to the data area here; emit makes them absolute. The size is
// checked as the index grows, so a folder far past the limit is refused before its
// index takes more memory than the archive could ever hold.
pack_status build_index(vrx& archive, const items_t& items) {
  array<ustring> described;  // per entry: the name of the item it describes now
  uint32_t offset = 0;
  uint64_t stored = 0;
  for (uint64_t i = 0; i < items.length(); ++i) {
    const item_def& item = *items[int(i)];
    const unsigned k = archive.insert(ustring(item.name));
    if (k == 0) return which_limit(archive, items, i);
    if (k <= described.length()) {
      ustring& earlier = described[int(k - 1)];
      const string a = printable(earlier.chars()), b = printable(item.name.chars());
      fprintf(stderr, "warning: %s and %s differ only in letter case, the archive keeps %s\n",
              a.c_str(), b.c_str(), b.c_str());
      earlier = item.name;
    } else {
      described.push(item.name);
    }
    vrx::entry& e = archive.entries[int(k - 1)];
    e.offset = offset;
    const uint64_t size = item.stored().length;
    e.stored_size = uint32_t(size);
    e.uncompressed_size = item.uncompressed_size;
    offset += uint32_t(size);
    stored += size;
    if (block_size(archive, stored) >= vrx::max_block) return pack_status::too_large;
  }
  return pack_status::ok;
}

namespace {

// --- emit: one sink call per field, in layout order.
class emitter {
 public:
  explicit emitter(byte_sink& sink) : sink_(sink) {}
  void bytes(const unsigned char* p, uint64_t n) { total_ += sink_(slice<unsigned char>(p, n)); }
  void u16(uint16_t v) {
    const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    bytes(b, 2);
  }
  void u32(uint32_t v) {
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    bytes(b, 4);
  }
  unsigned total() const { return total_; }

 private:
  byte_sink& sink_;
  unsigned total_ = 0;
};

}  // namespace

unsigned emit(const vrx& archive, const items_t& items, byte_sink& sink) {
  static const unsigned char compact_magic[4] = {0x56, 0x52, 0x78, 0x00};
  static const unsigned char wide_magic[4] = {0x56, 0x52, 0x77, 0x00};
  const bool wide = needs_wide_form(archive);
  if (wide)
    fprintf(stderr,
            "note: the archive uses the wide index form (%llu index nodes, %llu files; the "
            "compact form holds at most 65535 of each)\n",
            (unsigned long long)archive.nodes.length(), (unsigned long long)archive.entries.length());
  emitter out(sink);
  out.bytes(wide ? wide_magic : compact_magic, 4);
  out.u32(uint32_t(archive.nodes.length()));
  for (const vrx::node& n : archive.nodes) {
    out.u16(n.ch);
    if (wide) {
      out.u32(n.lo);
      out.u32(n.eq);
      out.u32(n.hi);
    } else {  // every link is below 0xFFFF here, and no_node narrows to 0xFFFF
      out.u16(uint16_t(n.lo));
      out.u16(uint16_t(n.eq));
      out.u16(uint16_t(n.hi));
    }
  }
  const uint32_t entry_count = uint32_t(archive.entries.length());
  out.u32(entry_count);
  // The data area starts where the entry table ends, counted by what the sink took.
  const uint32_t data_start = out.total() + 12 * entry_count;
  for (const vrx::entry& e : archive.entries) {
    out.u32(e.offset + data_start);
    out.u32(e.stored_size);
    out.u32(e.uncompressed_size);
  }
  for (const handle<item_def>& item : items) out.bytes(item->stored().start, item->stored().length);
  return out.total();
}

}  // namespace tool::vrx_stages
