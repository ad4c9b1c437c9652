// The archive builder's stages, one source each, in the order data flows through them:
// walk and select (vrx_select.cpp) -> read and compress (vrx_compress.cpp)
// -> index and emit (vrx_emit.cpp). vrx::pack (vrx_pack.cpp) runs them in turn.
// Internal to the library: not part of the public surface.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tool/array.h"
#include "tool/resource.h"
#include "tool/slice.h"
#include "tool/ustring.h"
#include "tool/vrx.h"

namespace tool::vrx_stages {

using items_t = array<handle<item_def>>;

// A file the walk found and the patterns chose: its path and its name in the archive.
struct candidate {
  ustring path;
  ustring name;
};

// Walks the folder and keeps the files whose relative names the ';'-separated lists
// select (exclusion wins; an empty include list takes everything), in walk order,
// passing over options.leave_out. Warns on standard error of what the walk could not
// read and when the lists select none of the files found.
array<candidate> select_files(slice<char16_t> folder, const pack_options& options);

// A path as the system gave its bytes, for messages: bytes that are not part of valid
// UTF-8 are shown as \xNN.
string printable_path(slice<char> bytes);

// Reads and compresses the chosen files in order, printing one progress line for each
// stored file to progress (none when null); empty files are skipped, unreadable ones
// left out with a warning. False when the stored bytes reach the archive's size limit
// (reading stops there).
bool read_and_compress(const array<candidate>& chosen, items_t& items, uint64_t& stored_total,
                       FILE* progress);

// Enters every item's name into the archive's index and fills its entry (offsets
// relative to the data area); on a limit of the format, says which.
pack_status build_index(vrx& archive, const items_t& items);

// Writes the whole archive through the sink; returns the bytes the sink took.
unsigned emit(const vrx& archive, const items_t& items, byte_sink& sink);

}  // namespace tool::vrx_stages
