// The resource archive: a block of bytes holding files under case-insensitive names.
//
// Layout, little-endian, no padding:
//   "VRx\0" | node_count N (4) | N nodes of ch, lo, eq, hi (2 each)
//   | entry_count E (4) | E entries of offset, stored_size, uncompressed_size (4 each)
//   | data area
// The nodes form a ternary search tree over lower-cased UTF-16 units; an end node
// (ch 0) holds its entry number, counted from 1, in eq. Offsets count from the magic.
// uncompressed_size 0 means stored as is, otherwise the bytes are one LZF stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "tool/array.h"
#include "tool/resource.h"
#include "tool/slice.h"
#include "tool/ustring.h"

namespace tool {

// One stored file while an archive is being built.
struct item_def : resource {
  ustring name;
  array<unsigned char> data;
  uint32_t uncompressed_size = 0;  // 0: data is the contents; else data is their LZF form
};

// Receives the archive piece by piece and returns how many bytes it took (all of them).
using byte_sink = std::function<unsigned(slice<unsigned char>)>;

// Which limit of the format a folder passed.
enum class pack_status { ok, too_many_nodes, too_many_entries, too_large };

// How vrx::pack chooses and reports the files it packs.
struct pack_options {
  // A file the walk must pass over whatever its name, such as the output being written.
  struct file_id {
    uint64_t device, inode;
  };

  slice<char16_t> include;  // ';'-separated wildcard patterns; empty: every file
  slice<char16_t> exclude;  // ';'-separated wildcard patterns; exclusion wins
  FILE* progress = stdout;  // one line per packed file and the closing lines; null: none
  // Each folder's names in code-unit order of their UTF-16 form: the same bytes on every
  // file system. Otherwise the order the system lists them in.
  bool sorted = false;
  slice<file_id> leave_out;
  // Called with the path of every folder walked and every file the lists select, in
  // walk order: what the archive depends on.
  std::function<void(slice<char16_t> path)> input;
};

class vrx {
 public:
  struct node {
    uint16_t ch = 0, lo = 0xFFFF, eq = 0xFFFF, hi = 0xFFFF;
  };
  struct entry {
    ustring name;  // as first inserted; never written to the archive
    uint32_t offset = 0, stored_size = 0, uncompressed_size = 0;
  };

  // Node and entry numbers are 16-bit in the tree, 0xFFFF meaning no node.
  static constexpr unsigned max_nodes = 0xFFFF;
  static constexpr unsigned max_entries = 0xFFFF;
  // The reader takes positions and sizes as signed 32-bit values.
  static constexpr uint64_t max_block = 0x80000000u;  // exclusive

  array<node> nodes;
  array<entry> entries;
  array<array<unsigned char>> decompressed;  // one slot per entry, filled on first read
  slice<unsigned char> bytes;                // the archive; must outlive every get()

  vrx() = default;
  // Stores the bytes and loads them; check nodes/entries or get() for the outcome.
  explicit vrx(slice<unsigned char> archive);

  // Returns the name's entry number, adding it when it is new after case folding;
  // 0 (and no change) when the name would take the index past its limits.
  unsigned insert(const ustring& name);
  // Entry number of the name, or 0 when absent.
  unsigned find(const char16_t* name) const;
  // The entry of number n; a shared all-zero entry for 0 or a number past the table.
  const entry& entry_at(unsigned n) const;

  // Packs the folder, writing the archive through sink, unless a limit of the format
  // is passed: then nothing reaches the sink and the status says which limit.
  pack_status pack(slice<char16_t> folder, const pack_options& options, byte_sink sink);
  pack_status pack(slice<char16_t> folder, slice<char16_t> include, slice<char16_t> exclude,
                   byte_sink sink) {
    pack_options options;
    options.include = include;
    options.exclude = exclude;
    return pack(folder, options, std::move(sink));
  }

  // Loads the index and entry table of an archive and makes it the one get() reads;
  // false, changing nothing, unless data starts with the magic and holds both tables.
  bool unpack(slice<unsigned char> data);
  // Bytes of the file at the path (case-insensitive, "." and ".." resolved, "#n" for
  // entry index n), empty when there is none.
  slice<unsigned char> get(const char16_t* path);
  // Bytes of entry number index + 1, empty when there is none or it is damaged.
  slice<unsigned char> get(unsigned index);
};

// Resolves "." and ".." segments of a '/'-separated path; empty segments stay.
ustring normalize_path(slice<char16_t> path);

}  // namespace tool
