// The archive reader: loads the tables of an archive block and serves its files in
// place, decompressing LZF entries once into a per-entry cache.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <new>

#include "tool/lzf.h"
#include "tool/utf.h"
#include "tool/vrx.h"

namespace tool {

namespace {

const unsigned char compact_magic[4] = {0x56, 0x52, 0x78, 0x00};
const unsigned char wide_magic[4] = {0x56, 0x52, 0x77, 0x00};

// An LZF stream spends at least 3 bytes per 264 bytes it produces (its longest
// back-reference), so no intact stream expands more than 88 times. A damaged size
// past that cannot decompress exactly and is refused before allocating for it.
constexpr uint64_t lzf_max_expansion = 88;

uint16_t read16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t read32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// A compact link of 0xFFFF is the same "no node" as the wide form's.
uint32_t compact_link(const unsigned char* p) {
  const uint16_t v = read16(p);
  return v == 0xFFFF ? vrx::no_node : v;
}

// The entry's stored bytes within the block. An entry that does not lie wholly inside
// the block (a cut or damaged archive) gives nothing: a file's first part served as the
// file would be wrong data, and never bytes from elsewhere in the block.
slice<unsigned char> span_in(slice<unsigned char> block, const vrx::entry& e) {
  const uint64_t end = uint64_t(e.offset) + e.stored_size;
  if (end > block.length) return slice<unsigned char>();
  return slice<unsigned char>(block.start + e.offset, e.stored_size);
}

bool is_segment(slice<char16_t> s, const char16_t* what) { return s == slice<char16_t>(what); }

// True when normalize_path would change nothing: no segment that starts with "." is
// "." or "..", and no trailing "/". Most lookups are such paths and then need no copy.
bool already_normal(slice<char16_t> path) {
  const uint64_t n = path.length;
  if (n && path[n - 1] == u'/') return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (path[i] != u'.' || (i && path[i - 1] != u'/')) continue;
    const uint64_t end = i + 1 < n && path[i + 1] == u'.' ? i + 2 : i + 1;
    if (end == n || path[end] == u'/') return false;
  }
  return true;
}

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

// normalize_path, and for a path from the root (its "/" taken off) a ".." at the root
// stays there, as in a URL path.
ustring resolve_dots(slice<char16_t> path, bool from_root) {
  array<slice<char16_t>> kept;
  slice<char16_t> rest = path;
  while (!rest.empty()) {
    uint64_t cut = 0;
    while (cut < rest.length && rest[cut] != u'/') ++cut;
    const slice<char16_t> segment = rest.sub(0, cut);
    rest = rest.sub(cut < rest.length ? cut + 1 : cut);
    if (is_segment(segment, u".")) continue;
    if (is_segment(segment, u"..")) {
      if (!kept.empty() && !is_segment(kept[int(kept.length() - 1)], u"..")) {
        kept.resize(kept.length() - 1);
        continue;
      }
      if (from_root) continue;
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

}  // namespace

vrx::vrx(slice<unsigned char> archive) {
  bytes = archive;
  unpack(archive);
}

bool vrx::unpack(slice<unsigned char> data) {
  const unsigned char* p = data.start;
  const uint64_t length = data.length;
  if (length < 8) return false;
  const bool wide_form = memcmp(p, wide_magic, 4) == 0;
  if (!wide_form && memcmp(p, compact_magic, 4) != 0) return false;
  const uint64_t node_size = wide_form ? 14 : 8;
  const uint64_t node_count = read32(p + 4);
  const uint64_t entries_at = 8 + node_size * node_count;
  if (entries_at + 4 > length) return false;
  const uint64_t entry_count = read32(p + entries_at);
  if (entries_at + 4 + 12 * entry_count > length) return false;

  array<node> loaded_nodes;
  array<entry> loaded_entries;
  loaded_nodes.resize(size_t(node_count));
  loaded_entries.resize(size_t(entry_count));
  std::unique_ptr<lazy_state> lazy(new (std::nothrow) lazy_state);
  if (lazy) {
    lazy->views.reset(new (std::nothrow) ready_view[size_t(entry_count)]);
    lazy->view_count = entry_count;
  }
  if (loaded_nodes.length() != node_count || loaded_entries.length() != entry_count || !lazy ||
      !lazy->views)
    return false;
  const unsigned char* q = p + 8;
  for (node& n : loaded_nodes) {
    n.ch = read16(q);
    if (wide_form) {
      n.lo = read32(q + 2);
      n.eq = read32(q + 6);
      n.hi = read32(q + 10);
    } else {
      n.lo = compact_link(q + 2);
      n.eq = n.ch ? compact_link(q + 4) : read16(q + 4);  // an end node's eq is a number
      n.hi = compact_link(q + 6);
    }
    q += node_size;
  }
  q += 4;
  for (uint64_t i = 0; i < entry_count; ++i) {
    entry& e = loaded_entries.elements()[i];
    e.offset = read32(q);
    e.stored_size = read32(q + 4);
    e.uncompressed_size = read32(q + 8);
    q += 12;
    if (e.uncompressed_size == 0) {
      const slice<unsigned char> span = span_in(data, e);
      lazy->views[i].start = span.start;
      lazy->views[i].length = span.length;
      lazy->views[i].ready.store(true, std::memory_order_relaxed);
    }
  }
  nodes = std::move(loaded_nodes);
  entries = std::move(loaded_entries);
  // A cache left from an earlier archive would serve its bytes for this one's entries.
  decompressed.clear();
  decompressed.resize(size_t(entry_count));
  lazy_ = std::move(lazy);
  held_.clear();
  held_by_entry_.clear();
  names_.reset();
  bytes = data;
  wide_ = wide_form;
  return true;
}

bool vrx::unpack(slice<unsigned char> tables, std::vector<std::shared_ptr<const stored_entry>> data) {
  vrx loaded;
  if (!loaded.unpack(tables)) return false;
  // Each entry starts where one piece does, and is that piece.
  std::vector<std::pair<uint64_t, unsigned>> starts;  // offset, piece; ascending
  uint64_t offset = tables.length;
  for (unsigned i = 0; i < data.size(); ++i) {
    if (!data[i]) return false;
    starts.emplace_back(offset, i);
    offset += data[i]->stored().length;
  }
  std::vector<const stored_entry*> by_entry(loaded.entries.length());
  for (size_t i = 0; i < by_entry.size(); ++i) {
    const entry& e = loaded.entries.elements()[i];
    auto at = std::lower_bound(starts.begin(), starts.end(), std::make_pair(uint64_t(e.offset), 0u));
    // Pieces of no bytes share an offset: the last of them is the one the entry has.
    while (at != starts.end() && at + 1 != starts.end() && (at + 1)->first == e.offset) ++at;
    if (at == starts.end() || at->first != e.offset) return false;
    const stored_entry& piece = *data[at->second];
    if (piece.stored().length != e.stored_size || piece.uncompressed_size() != e.uncompressed_size) return false;
    by_entry[i] = &piece;
  }
  *this = std::move(loaded);
  held_ = std::move(data);
  held_by_entry_ = std::move(by_entry);
  return true;
}

std::vector<unsigned char> vrx::block() const {
  std::vector<unsigned char> out(bytes.begin(), bytes.end());
  for (const auto& piece : held_) out.insert(out.end(), piece->stored().begin(), piece->stored().end());
  return out;
}

slice<unsigned char> vrx::get(unsigned index) const {
  if (index >= entries.length()) return slice<unsigned char>();
  if (!held_by_entry_.empty()) return held_by_entry_[index]->contents();
  if (lazy_ && index < lazy_->view_count) {
    const ready_view& v = lazy_->views[index];
    if (v.ready.load(std::memory_order_acquire)) return slice<unsigned char>(v.start, v.length);
  }
  const entry& e = entries.elements()[index];
  const slice<unsigned char> span = span_in(bytes, e);
  if (e.uncompressed_size == 0) return span;
  return decompress(index, span);
}

// The first caller decompresses into the entry's slot while holding its stripe's
// lock; every other caller waits for that lock or sees the ready flag, and then reads
// the finished view.
slice<unsigned char> vrx::decompress(unsigned index, slice<unsigned char> span) const {
  if (!lazy_ || index >= lazy_->view_count || index >= decompressed.length())
    return slice<unsigned char>();
  ready_view& v = lazy_->views[index];
  std::lock_guard<std::mutex> hold(lazy_->view_locks[index % std::size(lazy_->view_locks)]);
  if (!v.ready.load(std::memory_order_relaxed)) {
    const uint32_t size = entries.elements()[index].uncompressed_size;
    array<unsigned char> out;
    if (!span.empty() && size <= span.length * lzf_max_expansion) out.resize(size);
    // Anything but exactly the recorded size is damage (the view stays empty then);
    // zero padding would pass it off as the file.
    array<unsigned char>& slot = decompressed.elements()[index];
    if (out.length() == size &&
        lzf_decompress(span.start, unsigned(span.length), out.elements(), size) == size)
      slot = std::move(out);
    v.start = slot.elements();
    v.length = slot.length();
    v.ready.store(true, std::memory_order_release);
  }
  return slice<unsigned char>(v.start, v.length);
}

slice<unsigned char> vrx::get(const char16_t* path) const {
  const unsigned number = number_of(slice<char16_t>(path));
  return number ? get(number - 1) : slice<unsigned char>();
}

slice<unsigned char> vrx::get(std::string_view utf8_path) const {
  const unsigned number = number_of(utf8_path);
  return number ? get(number - 1) : slice<unsigned char>();
}

namespace {

// The UTF-8 path in UTF-16, then lookup(units). Paths are short and mostly ASCII: those
// widen on the stack, the rest through the library's transcoder.
template <class Lookup>
unsigned widened(std::string_view utf8_path, const Lookup& lookup) {
  char16_t local[256];
  if (utf8_path.size() <= sizeof local / sizeof local[0]) {
    size_t i = 0;
    for (; i < utf8_path.size() && uint8_t(utf8_path[i]) < 0x80; ++i) local[i] = char16_t(utf8_path[i]);
    if (i == utf8_path.size()) return lookup(slice<char16_t>(local, i));
  }
  array<char16_t> units;
  u8::to_utf16(slice<unsigned char>(reinterpret_cast<const unsigned char*>(utf8_path.data()),
                                    utf8_path.size()),
               units, false);
  return lookup(units.view());
}

}  // namespace

unsigned vrx::number_of(std::string_view utf8_path) const {
  return widened(utf8_path, [this](slice<char16_t> p) { return number_of(p); });
}

unsigned vrx::number_of_name(std::string_view utf8_path) const {
  return widened(utf8_path, [this](slice<char16_t> p) { return resolve(p, false); });
}

unsigned vrx::number_of(slice<char16_t> path) const { return resolve(path, true); }

unsigned vrx::number_of_name(slice<char16_t> path) const { return resolve(path, false); }

unsigned vrx::resolve(slice<char16_t> path, bool entry_index) const {
  // A URL path, as a web server has it, names the same file.
  const bool from_root = !path.empty() && path[0] == u'/';
  if (from_root) path = path.sub(1);
  ustring normal;
  if (!already_normal(path)) {
    normal = resolve_dots(path, from_root);
    // Resolved to a path from the root (".//a" is "/a"): it is read as one.
    if (!from_root && !normal.empty() && normal.chars()[0] == u'/')
      normal = resolve_dots(normal.chars().sub(1), true);
    path = normal.chars();
  }
  unsigned index = 0;
  switch (entry_index ? parse_index(path, index) : 0) {
    case 1: return index < entries.length() ? index + 1 : 0;
    case 2: return 0;
    default: break;
  }
  return lookup(path);
}

ustring normalize_path(slice<char16_t> path) { return resolve_dots(path, false); }

}  // namespace tool
