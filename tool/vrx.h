// The resource archive: a block of bytes holding files under case-insensitive names.
//
// Compact form, used whenever the folder fits it (at most 65,535 nodes and entries).
// Little-endian, no padding:
//   "VRx\0" | node_count N (4) | N nodes of ch, lo, eq, hi (2 each)
//   | entry_count E (4) | E entries of offset, stored_size, uncompressed_size (4 each)
//   | data area
// 0xFFFF in a link means no node.
//
// Wide form, chosen by the builder only when the compact one cannot hold the folder:
//   "VRw\0" | node_count N (4) | N nodes of ch (2), lo (4), eq (4), hi (4)
//   | entry_count E (4) | E entries as above | data area
// 0xFFFFFFFF in a link means no node. A reader that knows only the compact form
// refuses it by its magic.
//
// Both forms: the nodes form a ternary search tree over UTF-16 units folded one by one
// with uctolower; an end node (ch 0) holds its entry number, counted from 1, in eq.
// Offsets count from the magic. uncompressed_size 0 means stored as is, otherwise the
// bytes are one LZF stream that decompresses to exactly that many bytes. A block stays
// below 2^31 bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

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
  // The same bytes held elsewhere instead of in data, such as in an earlier archive;
  // whoever made the item keeps them alive until the archive has been written.
  slice<unsigned char> kept;

  slice<unsigned char> stored() const { return data.empty() ? kept : data.view(); }
};

// One entry's stored bytes held apart from any archive block, so that the archives of a
// changing folder share the files that did not change (tool::live_folder's snapshots).
// Made once and never changed; contents() may be called from any number of threads: the
// decompressed form is made once, on the first call, and shared by every archive holding
// the entry.
class stored_entry {
 public:
  // stored: the contents, or their LZF form when uncompressed_size is not 0.
  stored_entry(array<unsigned char> stored, uint32_t uncompressed_size);
  ~stored_entry();
  stored_entry(const stored_entry&) = delete;
  stored_entry& operator=(const stored_entry&) = delete;

  slice<unsigned char> stored() const { return stored_.view(); }
  uint32_t uncompressed_size() const { return uncompressed_size_; }
  // The file's bytes; empty when the stored form does not decompress to exactly
  // uncompressed_size. Valid while this object lives.
  slice<unsigned char> contents() const;

  // Bytes held by all entries alive in the process, stored and decompressed forms.
  static uint64_t bytes_alive();

 private:
  const array<unsigned char> stored_;
  const uint32_t uncompressed_size_;
  mutable std::atomic<bool> ready_{false};
  mutable std::mutex lock_;
  mutable array<unsigned char> plain_;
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
  // When set, exactly these files are packed instead of walking the folder: names
  // relative to it, '/' between levels, checked by the caller. Sorted level by level as
  // the walk sorts, so a list gives the archive the walk would; otherwise in list order.
  const array<ustring>* listed = nullptr;
  slice<file_id> leave_out;
  // Called with the path of every folder walked and every file the lists select, in
  // walk order: what the archive depends on.
  std::function<void(slice<char16_t> path)> input;
  // Every symbolic link the walk meets, as the system's path bytes: false leaves it out
  // (a link to a folder with all below it). Empty: links are followed.
  std::function<bool(slice<char> link)> follow_link;
  // The name of every file the lists select: false leaves it out. Empty: all are kept.
  std::function<bool(slice<char16_t> name)> keep;
  // Also store a brotli and a gzip form ("name.br", "name.gz", at their best levels)
  // beside every file of a compressible type (tool/web_coding.h) that has no such file
  // in the folder already, each only where it is at least a tenth smaller. Files are
  // then read once the whole folder has been walked, and progress (when set) closes
  // with how much the archive grew.
  bool twins = false;
};

// Reading, as an application does it:
//
//   tool::vrx archive(tool::slice<unsigned char>(resources, sizeof resources));
//   tool::slice<unsigned char> page = archive.get("css/site.css");
//
// Lifetime: a returned view points either into the archive bytes (files stored as
// they are) or into the object's cache (files stored compressed, decompressed on their
// first get). It stays valid while both the object and the archive bytes live and
// unpack is not called again.
//
// Threads: get, find, each and entry_at may be called from any number of threads at
// once on one object; each compressed entry is decompressed exactly once, and every
// caller sees the finished bytes. unpack, insert and pack must not run concurrently
// with anything else on the same object.
//
// Damage: the reader never reads outside the archive bytes. Tables that do not fit
// make unpack fail; an entry whose bytes reach past the end gives an empty view (never
// its first part), and so does a compressed entry that does not decompress to exactly
// its recorded size, like an unknown name. Nothing is printed or thrown.
//
// Entry numbers count from 1 (find, the number of each's listing, entry_at); entry
// indexes count from 0 (get(unsigned), the path "#0"), so entry number n is "#(n-1)".
class vrx {
 public:
  // In memory both forms use 32-bit links; no_node marks a missing one.
  static constexpr uint32_t no_node = 0xFFFFFFFFu;
  struct node {
    uint16_t ch = 0;
    uint32_t lo = no_node, eq = no_node, hi = no_node;
  };
  struct entry {
    ustring name;  // as first inserted; never written to the archive
    uint32_t offset = 0, stored_size = 0, uncompressed_size = 0;
  };
  // One stored name during each(): the folded name (valid during the call only), its
  // entry number counted from 1, and that entry.
  struct listing {
    slice<char16_t> name;
    unsigned number;
    const entry& stored;
  };

  // What the compact form holds: 16-bit links with 0xFFFF meaning no node, and 16-bit
  // entry numbers. A folder past either limit is written in the wide form.
  static constexpr unsigned max_nodes = 0xFFFF;
  static constexpr unsigned max_entries = 0xFFFF;
  // What the wide form holds: 32-bit links, no_node excluded.
  static constexpr uint64_t max_wide_nodes = 0xFFFFFFFEu;
  static constexpr uint64_t max_wide_entries = 0xFFFFFFFEu;
  // The reader takes positions and sizes as signed 32-bit values.
  static constexpr uint64_t max_block = 0x80000000u;  // exclusive

  array<node> nodes;
  array<entry> entries;
  // One slot per entry, filled on first read: a cache, so a const object fills it too.
  mutable array<array<unsigned char>> decompressed;
  slice<unsigned char> bytes;  // the archive (its tables, for entries held apart); must outlive every get()

  vrx() = default;
  // Stores the bytes and loads them; check nodes/entries or get() for the outcome.
  explicit vrx(slice<unsigned char> archive);
  vrx(vrx&&) noexcept = default;
  vrx& operator=(vrx&&) noexcept = default;

  // Returns the name's entry number, adding it when it is new after case folding;
  // 0 (and no change) when the name would take the index past the wide form's limits.
  unsigned insert(const ustring& name);
  // Entry number of the name (zero-terminated, or the units of the slice), or 0 when
  // absent. A name holding a unit 0 is never present.
  unsigned find(const char16_t* name) const;
  unsigned find(slice<char16_t> name) const;
  // The entry of number n; a shared all-zero entry for 0 or a number past the table.
  const entry& entry_at(unsigned n) const;
  // Walks the index tree, calling visit for every stored name in code-unit order of the
  // folded names. A damaged tree is walked no further than its node count allows.
  void each(const std::function<void(const listing&)>& visit) const;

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

  // Loads the index and entry table of an archive in either form and makes it the one
  // get() reads; false, changing nothing, unless data starts with a magic and holds
  // both tables.
  bool unpack(slice<unsigned char> data);
  // As unpack, for an archive whose data area is held apart: tables holds the tables
  // alone, data the stored bytes that follow them, piece by piece in order. Each entry
  // reads the piece that starts at its offset, which must be of its size. The object
  // holds the pieces; one held by several archives is decompressed once for all.
  bool unpack(slice<unsigned char> tables, std::vector<std::shared_ptr<const stored_entry>> data);
  // The archive as one block: bytes, followed for a data area held apart by its pieces.
  std::vector<unsigned char> block() const;
  // The pieces of a data area held apart, in order; empty for an archive in one block.
  const std::vector<std::shared_ptr<const stored_entry>>& held() const { return held_; }
  // The piece that entry index reads in such an archive; null in an archive in one block.
  const stored_entry* piece_of(unsigned index) const {
    return index < held_by_entry_.size() ? held_by_entry_[index] : nullptr;
  }
  // The archive given to unpack is in the wide form.
  bool wide() const { return wide_; }
  // Bytes of the file at the path (case-insensitive, "." and ".." resolved, "#n" for
  // entry index n), empty when there is none. One leading "/" is the archive's root, as
  // in a URL path: a ".." there stays at the root, so /../a.txt and /x/../../a.txt are
  // a.txt; a path that resolves to one from the root is read as one (.//a.txt is
  // /a.txt). Without it, a ".." above the first segment names nothing (../a.txt). No path
  // reaches outside the archive. The UTF-8 form takes the same paths. get only fills
  // caches, so a const (shared) archive serves it.
  slice<unsigned char> get(const char16_t* path) const;
  slice<unsigned char> get(std::string_view utf8_path) const;
  // Bytes of entry number index + 1, empty when there is none or it is damaged.
  slice<unsigned char> get(unsigned index) const;
  // The entry number (counted from 1) that get(path) reads, 0 when there is none.
  unsigned number_of(std::string_view utf8_path) const;
  unsigned number_of(slice<char16_t> path) const;
  // The same for a name only: "#n" is the name "#n", never entry index n. For paths
  // from outside the program, such as a URL's, where a file may be called "#1".
  unsigned number_of_name(std::string_view utf8_path) const;
  unsigned number_of_name(slice<char16_t> path) const;

 private:
  slice<unsigned char> decompress(unsigned index, slice<unsigned char> span) const;
  // each, also telling whether every node keeps the order a lookup relies on.
  void each_checked(const std::function<void(const listing&)>& visit, bool& ordered) const;
  // find, answered from a hash table of the names once the first lookup has built it.
  struct name_table;
  std::shared_ptr<const name_table> build_name_table() const;
  unsigned lookup(slice<char16_t> name) const;
  // number_of, taking the "#n" form only when entry_index is set.
  unsigned resolve(slice<char16_t> path, bool entry_index) const;

  // An entry's finished bytes: ready from unpack on for entries stored as they are,
  // from the first get on for compressed ones. One record per entry keeps a repeated
  // get to one load from memory.
  struct ready_view {
    std::atomic<bool> ready{false};
    const unsigned char* start = nullptr;
    uint64_t length = 0;
  };
  // What the first gets fill in, made by unpack: the name table, and the views of the
  // compressed entries. Each is filled once under a lock; a flag read with acquire
  // order tells every later get, in any thread, that it is complete.
  struct lazy_state {
    std::atomic<bool> names_ready{false};
    std::mutex names_lock;
    std::unique_ptr<ready_view[]> views;  // one per entry unpack loaded
    uint64_t view_count = 0;
    std::mutex view_locks[16];            // striped: different entries decompress in parallel
  };

  bool wide_ = false;
  std::unique_ptr<lazy_state> lazy_;
  // A data area held apart (unpack with pieces): the pieces in order, and by entry index.
  std::vector<std::shared_ptr<const stored_entry>> held_;
  std::vector<const stored_entry*> held_by_entry_;
  mutable std::shared_ptr<const name_table> names_;  // built by the first lookup
};

// Resolves "." and ".." segments of a '/'-separated path; empty segments stay.
ustring normalize_path(slice<char16_t> path);

}  // namespace tool
