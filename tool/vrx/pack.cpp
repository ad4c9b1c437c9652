// The archive builder. Data flows one way through its stages (tool/vrx/stages.h):
// walk -> select -> read -> compress -> index -> check limits -> emit.
#include <cstdio>

#include "tool/vrx.h"
#include "tool/vrx/stages.h"

namespace tool {

namespace vrx_stages {

namespace {

// How much the twins added: against the archive the same files make without them. Every
// item's bytes are written, a name's earlier one in another letter case too.
void report_twins(const items_t& items, const items_t& originals, uint64_t total, FILE* progress) {
  uint64_t all = 0, files = 0;
  for (const handle<item_def>& item : items) all += item->stored().length;
  vrx alone;
  for (const handle<item_def>& item : originals) {
    files += item->stored().length;
    alone.insert(item->name);  // within the limits: the index with the twins held them
  }
  const uint64_t before = block_size(alone, files), grown = total - before;
  fprintf(progress, "twins: %llu files of %llu bytes, the archive grew by %llu bytes (%llu%%)\n",
          (unsigned long long)(items.length() - originals.length()), (unsigned long long)(all - files),
          (unsigned long long)grown, (unsigned long long)(before ? 100 * grown / before : 0));
}

}  // namespace

pack_status run_stages(vrx& archive, slice<char16_t> folder, const pack_options& options,
                       byte_sink& sink, const repack_hooks& hooks) {
  // A reused object would mix its old index into the new archive.
  archive.nodes.clear();
  archive.entries.clear();
  archive.decompressed.clear();
  archive.bytes = slice<unsigned char>();

  items_t items, originals;
  uint64_t stored_total = 0;
  {
    file_compressor files;
    auto chosen = [&](candidate file) {
      handle<item_def> stored = hooks.reuse ? hooks.reuse(file) : handle<item_def>();
      if (stored) files.add(std::move(file), std::move(stored));
      else files.add(std::move(file));
    };
    if (hooks.candidates) hooks.candidates(chosen);
    else select_files(folder, options, chosen, hooks.entered);
    if (!files.finish(items, stored_total, options.progress, options.twins ? &originals : nullptr))
      return pack_status::too_large;
  }

  pack_status status = build_index(archive, items);
  const uint64_t block = 12 + 8 * archive.nodes.length() + 12 * archive.entries.length() + stored_total;
  if (status == pack_status::ok && block >= vrx::max_block) status = pack_status::too_large;
  if (status != pack_status::ok) {
    archive.nodes.clear();  // a partial index describes no archive
    archive.entries.clear();
    return status;
  }

  if (hooks.tables_sized) hooks.tables_sized(block_size(archive, 0));
  const unsigned total = emit(archive, items, sink);
  if (options.progress)
    fprintf(options.progress, "-----------------------------\ncompressed size %d bytes\n", int(total));
  if (options.progress && options.twins) report_twins(items, originals, total, options.progress);
  if (hooks.items) *hooks.items = std::move(items);
  return pack_status::ok;
}

}  // namespace vrx_stages

pack_status vrx::pack(slice<char16_t> folder, const pack_options& options, byte_sink sink) {
  return vrx_stages::run_stages(*this, folder, options, sink, vrx_stages::repack_hooks());
}

}  // namespace tool
