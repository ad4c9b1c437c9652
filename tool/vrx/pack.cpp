// The archive builder. Data flows one way through its stages (tool/vrx/stages.h):
// walk -> select -> read -> compress -> index -> check limits -> emit.
#include <cstdio>

#include "tool/vrx.h"
#include "tool/vrx/stages.h"

namespace tool {

pack_status vrx::pack(slice<char16_t> folder, const pack_options& options, byte_sink sink) {
  using namespace vrx_stages;
  // A reused object would mix its old index into the new archive.
  nodes.clear();
  entries.clear();
  decompressed.clear();
  bytes = slice<unsigned char>();

  items_t items;
  uint64_t stored_total = 0;
  {
    file_compressor files;
    select_files(folder, options, [&](candidate file) { files.add(std::move(file)); });
    if (!files.finish(items, stored_total, options.progress)) return pack_status::too_large;
  }

  pack_status status = build_index(*this, items);
  const uint64_t block = 12 + 8 * nodes.length() + 12 * entries.length() + stored_total;
  if (status == pack_status::ok && block >= max_block) status = pack_status::too_large;
  if (status != pack_status::ok) {
    nodes.clear();  // a partial index describes no archive
    entries.clear();
    return status;
  }

  const unsigned total = emit(*this, items, sink);
  if (options.progress)
    fprintf(options.progress, "-----------------------------\ncompressed size %d bytes\n", int(total));
  return pack_status::ok;
}

}  // namespace tool
