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

#include "tool/array.h"
#include "tool/resource.h"
#include "tool/slice.h"
#include "tool/ustring.h"
#include "tool/vrx.h"

namespace tool::vrx_stages {

using items_t = array<handle<item_def>>;

// A file the walk found and the patterns chose: its path and its name in the archive.
// Its size as the walk saw it only decides which files are started first.
struct candidate {
  ustring path;
  ustring name;
  uint64_t size = 0;
};

// Walks the folder and hands chosen the files whose relative names the ';'-separated
// lists select (exclusion wins; an empty include list takes everything), in walk order
// as they are found, passing over options.leave_out. Warns on standard error of what the
// walk could not read and when the lists select none of the files found.
void select_files(slice<char16_t> folder, const pack_options& options,
                  const std::function<void(candidate)>& chosen);

// Reads and compresses the files added to it, on all cores from the first one added on,
// the largest waiting file first. finish() then collects them in the order they were
// added, printing one progress line for each stored file to progress (none when null);
// empty files are skipped, unreadable ones left out with a warning. It returns false
// when the stored bytes reach the archive's size limit (reading stops there).
class file_compressor {
 public:
  file_compressor();
  ~file_compressor();
  file_compressor(const file_compressor&) = delete;
  file_compressor& operator=(const file_compressor&) = delete;

  void add(candidate file);
  bool finish(items_t& items, uint64_t& stored_total, FILE* progress);

 private:
  class pool;
  std::unique_ptr<pool> pool_;
};

// Enters every item's name into the archive's index and fills its entry (offsets
// relative to the data area); on a limit of the format, says which.
pack_status build_index(vrx& archive, const items_t& items);

// Writes the whole archive through the sink; returns the bytes the sink took.
unsigned emit(const vrx& archive, const items_t& items, byte_sink& sink);

}  // namespace tool::vrx_stages
