// Archive blocks that stay valid, unchanged, for as long as their store lives, made from
// live-folder snapshots that come and go: what an accessor hands out when it promises
// its bytes for the life of the program. Blocks share the memory of the files they have
// in common: each stored file of a page or more sits once in a memory file, page-aligned,
// and is mapped into every block that holds it; the tables and the smaller files are
// copied into each block. So a block costs its tables, its files under a page and its
// page tables, and each version of a larger file is held once, whatever the number of
// blocks. A block is the same archive to a reader as the snapshot (the same names, bytes
// and index), laid out with the larger files on pages of their own, not byte for byte the
// packer's block. Where the system refuses the memory file or the mappings, a block is a
// plain copy.
// Internal to the library: the live folder's. Threads: any; calls are serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tool/slice.h"
#include "tool/vrx.h"

namespace tool::vrx_stages {

class lasting_blocks {
 public:
  lasting_blocks() = default;
  ~lasting_blocks();  // unmaps every block
  lasting_blocks(const lasting_blocks&) = delete;
  lasting_blocks& operator=(const lasting_blocks&) = delete;

  // The block of the snapshot; the same one again for the same snapshot as last time.
  slice<unsigned char> block_of(const std::shared_ptr<const vrx>& snapshot);

  // Bytes of the memory file and of the copied parts of every block.
  uint64_t held_bytes() const;

 private:
  struct mapping {
    unsigned char* at;
    uint64_t length;
  };
  struct stored {
    std::weak_ptr<const stored_entry> entry;  // expired: the address may be another's
    uint64_t offset;                          // in the memory file
  };
  bool make_block(const vrx& snapshot, slice<unsigned char>& out);
  uint64_t store(const std::shared_ptr<const stored_entry>& piece);

  mutable std::mutex lock_;
  int file_ = -2;  // the memory file; -2 not yet made, -1 refused
  uint64_t file_size_ = 0, copied_ = 0;
  std::unordered_map<const stored_entry*, stored> stored_;
  std::vector<mapping> mappings_;
  std::vector<std::vector<unsigned char>> copies_;  // blocks made without the memory file
  std::shared_ptr<const vrx> last_;
  slice<unsigned char> last_block_;
};

}  // namespace tool::vrx_stages
