// An entry's bytes held apart from an archive block, shared by the archives that hold it.
#include <atomic>

#include "tool/lzf.h"
#include "tool/vrx.h"

namespace tool {

namespace {

std::atomic<uint64_t> alive{0};

}  // namespace

stored_entry::stored_entry(array<unsigned char> stored, uint32_t uncompressed_size)
    : stored_(std::move(stored)), uncompressed_size_(uncompressed_size) {
  alive += stored_.length();
  if (uncompressed_size_ == 0) ready_.store(true, std::memory_order_relaxed);
}

stored_entry::~stored_entry() { alive -= stored_.length() + plain_.length(); }

uint64_t stored_entry::bytes_alive() { return alive.load(); }

slice<unsigned char> stored_entry::contents() const {
  if (uncompressed_size_ == 0) return stored_.view();
  if (!ready_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!ready_.load(std::memory_order_relaxed)) {
      array<unsigned char> out;
      // An intact LZF stream expands at most 88 times; a size past that is damage.
      if (!stored_.empty() && uint64_t(uncompressed_size_) <= stored_.length() * 88) out.resize(uncompressed_size_);
      if (out.length() == uncompressed_size_ &&
          lzf_decompress(stored_.elements(), unsigned(stored_.length()), out.elements(), uncompressed_size_) ==
              uncompressed_size_) {
        plain_ = std::move(out);
        alive += plain_.length();
      }
      ready_.store(true, std::memory_order_release);
    }
  }
  return plain_.view();
}

}  // namespace tool
