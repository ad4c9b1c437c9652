/*
 * Lays a snapshot out again as one contiguous read-only range that outlives the snapshot. block_of
 * takes the lock and asks make_block for a mapped layout, falling back on a plain copy when that
 * fails. make_block has store put each large piece in the memory file, maps those pages behind a
 * private part holding tables and small pieces, then rewrites the entries' offsets to match.
 * Mappings, copies and file contents only accumulate until the destructor, since callers hold bare
 * slices into them.
 */
#include "tool/vrx/lasting.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace tool::vrx_stages {

namespace {

constexpr uint64_t page = 4096;
// Rounds up to whole pages: 1 and 4096 give 4096, 4097 gives 8192, 0 stays 0.
uint64_t pages(uint64_t n) { return (n + page - 1) / page * page; }

void put32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

lasting_blocks::~lasting_blocks() {
  for (const mapping& m : mappings_) munmap(m.at, size_t(m.length));
  if (file_ >= 0) close(file_);
}

uint64_t lasting_blocks::held_bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  uint64_t n = file_size_ + copied_;
  for (const auto& c : copies_) n += c.size();
  return n;
}

slice<unsigned char> lasting_blocks::block_of(const std::shared_ptr<const vrx>& snapshot) {
  std::lock_guard<std::mutex> hold(lock_);
  if (snapshot == last_) return last_block_;
  slice<unsigned char> made;
  if (!make_block(*snapshot, made)) {
    // Growing copies_ moves the inner vectors without moving their bytes, so slices handed out
    // earlier stay valid.
    copies_.push_back(snapshot->block());
    made = slice<unsigned char>(copies_.back().data(), copies_.back().size());
  }
  last_ = snapshot;
  last_block_ = made;
  return made;
}

// Where the piece's stored bytes sit in the memory file, written there when new.
uint64_t lasting_blocks::store(const std::shared_ptr<const stored_entry>& piece) {
  auto at = stored_.find(piece.get());
  // An expired entry is stored afresh at a new offset; its old bytes stay, as earlier blocks may
  // map them.
  if (at != stored_.end() && !at->second.entry.expired()) return at->second.offset;
  const slice<unsigned char> bytes = piece->stored();
  const uint64_t offset = file_size_;
  if (ftruncate(file_, off_t(offset + pages(bytes.length))) != 0) return UINT64_MAX;
  for (uint64_t done = 0; done < bytes.length;) {
    const ssize_t n = pwrite(file_, bytes.start + done, size_t(bytes.length - done), off_t(offset + done));
    if (n <= 0) return UINT64_MAX;
    done += uint64_t(n);
  }
  // Advanced only once every byte is written, so a failed store leaves its range to be overwritten
  // by the next one.
  file_size_ += pages(bytes.length);
  stored_[piece.get()] = stored{piece, offset};
  return offset;
}

bool lasting_blocks::make_block(const vrx& snapshot, slice<unsigned char>& out) {
  const auto& pieces = snapshot.held();
  const slice<unsigned char> tables = snapshot.bytes;
  if (pieces.empty() || tables.length < 8) return false;
  if (file_ == -2) file_ = memfd_create("treebake-live", MFD_CLOEXEC);
  if (file_ < 0) return false;

  // The new place of every piece: the small ones after the tables, the large ones on
  // pages of their own after those.
  struct placed {
    uint64_t old_offset, new_offset, file_offset;
    bool mapped;
  };
  std::vector<placed> at(pieces.size());
  // Recomputes where each piece began in the snapshot's own block: back to back after the tables,
  // in the order held.
  uint64_t old_offset = tables.length, inline_end = tables.length, mapped_size = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const uint64_t length = pieces[i]->stored().length;
    at[i].old_offset = old_offset;
    old_offset += length;
    at[i].mapped = length >= page;
    if (!at[i].mapped) {
      at[i].new_offset = inline_end;
      inline_end += length;
    } else {
      at[i].file_offset = store(pieces[i]);
      if (at[i].file_offset == UINT64_MAX) return false;
      at[i].new_offset = mapped_size;  // from the first page after the copied part, for now
      mapped_size += pages(length);
    }
  }
  const uint64_t copied = pages(inline_end), total = copied + mapped_size;
  if (total >= vrx::max_block) return false;

  // Reserving the whole range first lets the MAP_FIXED calls below replace only pages this block
  // owns.
  void* reserved = mmap(nullptr, size_t(total), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) return false;
  unsigned char* base = static_cast<unsigned char*>(reserved);
  bool ok = mmap(base, size_t(copied), PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
  // Runs of large pieces that follow each other in the memory file too: one mapping each.
  for (size_t i = 0; ok && i < pieces.size();) {
    if (!at[i].mapped) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    uint64_t run = pages(pieces[i]->stored().length);
    // Small pieces are stepped over, as they take no room in the mapped part. With 5000 bytes at
    // file offset 0, a small piece, then 4096 bytes at 8192, one mapping of 12288 covers both.
    for (; j < pieces.size() && (!at[j].mapped || at[j].file_offset == at[i].file_offset + run); ++j)
      if (at[j].mapped) run += pages(pieces[j]->stored().length);
    ok = mmap(base + copied + at[i].new_offset, size_t(run), PROT_READ, MAP_FIXED | MAP_SHARED, file_, off_t(at[i].file_offset)) != MAP_FAILED;
    i = j;
  }
  if (!ok) {
    munmap(base, size_t(total));
    return false;
  }
  for (placed& p : at)
    if (p.mapped) p.new_offset += copied;

  // The tables with the new offsets, then the small pieces.
  memcpy(base, tables.start, size_t(tables.length));
  const bool wide = memcmp(tables.start, "VRw", 3) == 0;
  // Entry records are 12 bytes apart, offset first: with 10 narrow nodes they start at 8 + 80 + 4
  // = 92.
  const uint64_t entries_at = 8 + (wide ? 14 : 8) * uint64_t(snapshot.nodes.length()) + 4;
  for (size_t e = 0; e < snapshot.entries.length(); ++e) {
    const uint64_t offset = snapshot.entries.elements()[e].offset;
    // The entry's piece: the last that starts at its offset (pieces of no bytes share one).
    size_t lo = 0, hi = at.size();
    // Piece starts 100, 110, 110 and offset 110 end with lo = 3, choosing index 2: of pieces
    // sharing a start, only the last can have bytes.
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (at[mid].old_offset <= offset) lo = mid + 1;
      else hi = mid;
    }
    if (lo == 0 || at[lo - 1].old_offset != offset || entries_at + 12 * e + 4 > tables.length) {
      munmap(base, size_t(total));
      return false;
    }
    put32(base + entries_at + 12 * e, uint32_t(at[lo - 1].new_offset));
  }
  for (size_t i = 0; i < pieces.size(); ++i)
    if (!at[i].mapped) memcpy(base + at[i].new_offset, pieces[i]->stored().start, size_t(pieces[i]->stored().length));
  mprotect(base, size_t(copied), PROT_READ);
  mappings_.push_back(mapping{base, total});
  copied_ += copied;
  out = slice<unsigned char>(base, total);
  return true;
}

}  // namespace tool::vrx_stages
