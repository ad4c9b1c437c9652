// The archive builder's stages, one source each, in the order data flows through them:
// walk and select (select.cpp) -> read and compress (compress.cpp)
// -> index and emit (emit.cpp). vrx::pack (pack.cpp) runs them, reading and
// compressing while the walk goes on.
// Internal to the library: not part of the public surface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "tool/array.h"
#include "tool/resource.h"
#include "tool/slice.h"
#include "tool/ustring.h"
#include "tool/vrx.h"

namespace tool::vrx_stages {

using items_t = array<handle<item_def>>;

// What the walk's stat said of a file. A later walk that finds the same stamp finds the
// same contents, unless the file was rewritten to the same size within one tick of the
// file system's clock (a watcher's events tell those apart).
struct file_stamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const file_stamp&) const = default;
};

// A file the walk found and the patterns chose: its path and its name in the archive.
// Its size as the walk saw it only decides which files are started first. The twins
// asked for are stored beside it as "name.br" and "name.gz" where they pay.
struct candidate {
  ustring path;
  ustring name;
  file_stamp stamp;
  bool brotli_twin = false, gzip_twin = false;
};

// Walks the folder and hands chosen the files whose relative names the ';'-separated
// lists select (exclusion wins; an empty include list takes everything), in walk order
// as they are found, passing over options.leave_out. Warns on standard error of what the
// walk could not read and when the lists select none of the files found.
// entered, when set, is called with every folder walked, before anything below it.
// warn false: nothing is said (a poll walks again and again).
void select_files(slice<char16_t> folder, const pack_options& options,
                  const std::function<void(candidate)>& chosen,
                  const std::function<void(slice<char16_t>)>& entered = {}, bool warn = true);

// With pack_options::twins, once the walk is complete: asks for the twins of every file
// of a compressible type whose twin of that name (in any letter case) the folder does
// not hold already, since a hand-made twin wins.
void choose_twins(std::vector<candidate>& files);

// The twins a candidate asks for, made from its contents at the best level; each one is
// kept (non-null) only when at least a tenth smaller than the contents.
struct twin_items {
  handle<item_def> brotli, gzip;
};
twin_items make_twins(const candidate& file, slice<unsigned char> contents);

// Reads and compresses the files added to it, on all cores from the first one added on,
// the largest waiting file first. finish() then collects them in the order they were
// added, printing one progress line for each stored file to progress (none when null);
// empty files are skipped, unreadable ones left out with a warning. Twins follow their
// file in items, and in originals (when set) only the files are listed. It returns false
// when the stored bytes reach the archive's size limit (reading stops there).
class file_compressor {
 public:
  file_compressor();
  ~file_compressor();
  file_compressor(const file_compressor&) = delete;
  file_compressor& operator=(const file_compressor&) = delete;

  void add(candidate file);
  // A file whose item an earlier pack stored: it is not read again.
  void add(candidate file, handle<item_def> stored);
  bool finish(items_t& items, uint64_t& stored_total, FILE* progress, items_t* originals = nullptr);

 private:
  class pool;
  std::unique_ptr<pool> pool_;
};

// Enters every item's name into the archive's index and fills its entry (offsets
// relative to the data area); on a limit of the format, says which.
pack_status build_index(vrx& archive, const items_t& items);

// The archive's size in bytes once the index is built, stored the items' byte count.
uint64_t block_size(const vrx& archive, uint64_t stored);

// Writes the whole archive through the sink; returns the bytes the sink took.
unsigned emit(const vrx& archive, const items_t& items, byte_sink& sink);

// What a caller that packs the same folder again and again adds to the stages.
struct repack_hooks {
  // The item an earlier pack stored for the file, which is then not read; null: read it.
  std::function<handle<item_def>(const candidate&)> reuse;
  // Every folder walked, before anything below it.
  std::function<void(slice<char16_t> folder)> entered;
  // When set, gives the files to pack, in order, instead of the walk.
  std::function<void(const std::function<void(candidate)>& chosen)> candidates;
  // Receives the items in the order their bytes fill the archive's data area.
  items_t* items = nullptr;
  // Told the size of the archive's tables (all that comes before the data area) once it
  // is known, before the first byte reaches the sink.
  std::function<void(uint64_t bytes)> tables_sized;
};

// All the stages in order, as vrx::pack runs them: on a limit of the format nothing
// reaches the sink, the archive's index is left empty and the status says which limit.
pack_status run_stages(vrx& archive, slice<char16_t> folder, const pack_options& options,
                       byte_sink& sink, const repack_hooks& hooks);

}  // namespace tool::vrx_stages
