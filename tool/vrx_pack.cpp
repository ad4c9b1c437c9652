// The archive builder. Data flows one way through its stages:
// split patterns -> walk -> select -> read -> compress -> index -> check limits -> emit.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "tool/each_file.h"
#include "tool/lzf.h"
#include "tool/mm_file.h"
#include "tool/uctype.h"
#include "tool/vrx.h"
#include "tool/wildcard.h"

namespace tool {

namespace {

using items_t = array<handle<item_def>>;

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

// --- read
enum class read_outcome { stored, empty, unreadable, too_large };

// Copies the whole file into data. An empty file is no failure, it simply has nothing
// to store; any other failure is reported so that no file vanishes unnoticed.
read_outcome read_file(slice<char16_t> path, array<unsigned char>& data) {
  ustring zpath(path);
  mm_file file;
  if (!file.open(zpath.c_str(), false)) {
    struct stat info;
    const string narrow(path);
    if (stat(narrow.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
      return read_outcome::empty;
    return read_outcome::unreadable;
  }
  if (file.length >= vrx::max_block) return read_outcome::too_large;
  data.resize(size_t(file.length));
  if (data.length() != file.length) return read_outcome::unreadable;
  memcpy(data.elements(), file.data, size_t(file.length));
  return read_outcome::stored;
}

// --- compress: LZF only when it saves more than a fifth; images are stored as they are.
bool raw_extension(const ustring& name) {
  const char16_t* units = name.c_str();
  uint64_t dot = name.length();
  while (dot > 0 && units[dot - 1] != u'.') --dot;
  if (dot == 0) return false;  // no "." anywhere in the relative name
  const ustring ext(name.chars().sub(dot));
  return ext == u"jpeg" || ext == u"jpg" || ext == u"png" || ext == u"gif";
}

void compress(item_def& item) {
  const string shown(item.name.chars());
  const unsigned n = unsigned(item.data.length());
  if (!raw_extension(item.name)) {
    const unsigned room = n + n / 2;
    array<unsigned char> packed;
    packed.resize(room);
    const unsigned c = packed.length() == room
                           ? lzf_compress(item.data.elements(), n, packed.elements(), room)
                           : 0;
    if (c != 0 && c < unsigned(uint64_t(8) * n / 10)) {
      // An exact copy: every item stays in memory until the archive is written, and
      // the compression buffer is half as large again as the file.
      array<unsigned char> exact;
      exact.append(packed.elements(), c);
      if (exact.length() == c) packed = std::move(exact);
      else packed.resize(c);  // no memory for the copy: keep the larger block
      item.data = std::move(packed);
      item.uncompressed_size = n;
      printf("%s %d compressed to %d (%d%%)\n", shown.c_str(), int(n), int(c),
             int(uint64_t(100) * c / n));
      return;
    }
  }
  printf("%s %d\n", shown.c_str(), int(n));
}

// --- index
std::u16string folded(const ustring& name) {
  std::u16string f;
  for (char16_t u : name.chars()) f.push_back(char16_t(uctolower(u)));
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
  return distinct > vrx::max_entries ? pack_status::too_many_entries
                                     : pack_status::too_many_nodes;
}

// Offsets are relative to the data area here; emit makes them absolute.
pack_status build_index(vrx& archive, const items_t& items) {
  array<ustring> described;  // per entry: the name of the item it describes now
  uint32_t offset = 0;
  for (uint64_t i = 0; i < items.length(); ++i) {
    const item_def& item = *items[int(i)];
    const unsigned k = archive.insert(ustring(item.name));
    if (k == 0) return which_limit(archive, items, i);
    if (k <= described.length()) {
      ustring& earlier = described[int(k - 1)];
      const string a(earlier.chars()), b(item.name.chars());
      fprintf(stderr, "warning: %s and %s differ only in letter case, the archive keeps %s\n",
              a.c_str(), b.c_str(), b.c_str());
      earlier = item.name;
    } else {
      described.push(item.name);
    }
    vrx::entry& e = archive.entries[int(k - 1)];
    e.offset = offset;
    e.stored_size = uint32_t(item.data.length());
    e.uncompressed_size = item.uncompressed_size;
    offset += uint32_t(item.data.length());
  }
  return pack_status::ok;
}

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

unsigned emit(const vrx& archive, const items_t& items, byte_sink& sink) {
  static const unsigned char magic[4] = {0x56, 0x52, 0x78, 0x00};
  emitter out(sink);
  out.bytes(magic, 4);
  out.u32(uint32_t(archive.nodes.length()));
  for (const vrx::node& n : archive.nodes) {
    out.u16(n.ch);
    out.u16(n.lo);
    out.u16(n.eq);
    out.u16(n.hi);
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
  for (const handle<item_def>& item : items) out.bytes(item->data.elements(), item->data.length());
  return out.total();
}

}  // namespace

pack_status vrx::pack(slice<char16_t> folder, slice<char16_t> include, slice<char16_t> exclude,
                      byte_sink sink) {
  // A reused object would mix its old index into the new archive.
  nodes.clear();
  entries.clear();
  decompressed.clear();
  bytes = slice<unsigned char>();

  const array<ustring> include_patterns = split_patterns(include);
  const array<ustring> exclude_patterns = split_patterns(exclude);
  items_t items;
  uint64_t stored_total = 0;
  bool too_large = false;

  each_file(folder, [&](slice<char16_t> path) {
    if (too_large) return;  // the archive is refused anyway; read no more
    ustring name = relative_name(folder, path);
    if (!selected(name, include_patterns, exclude_patterns)) return;
    handle<item_def> item(new item_def);
    switch (read_file(path, item->data)) {
      case read_outcome::stored: break;
      case read_outcome::empty: return;
      case read_outcome::too_large: too_large = true; return;
      case read_outcome::unreadable:
        fprintf(stderr, "warning: cannot read %s, left out\n", string(path).c_str());
        return;
    }
    item->name = std::move(name);
    compress(*item);
    stored_total += item->data.length();
    if (stored_total >= max_block) too_large = true;
    items.push(item);
  });
  fflush(stdout);
  if (too_large) return pack_status::too_large;

  pack_status status = build_index(*this, items);
  const uint64_t block = 12 + 8 * nodes.length() + 12 * entries.length() + stored_total;
  if (status == pack_status::ok && block >= max_block) status = pack_status::too_large;
  if (status != pack_status::ok) {
    nodes.clear();  // a partial index describes no archive
    entries.clear();
    return status;
  }

  const unsigned total = emit(*this, items, sink);
  printf("-----------------------------\ncompressed size %d bytes\n", int(total));
  return pack_status::ok;
}

}  // namespace tool
