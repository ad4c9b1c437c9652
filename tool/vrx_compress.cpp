// Builder stage: read each chosen file and compress it where that pays, on all cores.
// Workers take the files in order and may finish in any order; the results are handed on
// strictly in traversal order, so items, progress lines and warnings are exactly those of
// one thread. Memory beyond the stored bytes is bounded: workers run at most 64 files each
// ahead of the one being reported, keep blocks of at most `scratch::kept` bytes, and work
// on at most `pool::busy_budget` bytes of large files at once (a larger file runs alone).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tool/lzf.h"
#include "tool/mm_file.h"
#include "tool/vrx_stages.h"

namespace tool::vrx_stages {

namespace {

enum class read_outcome { stored, empty, unreadable, too_large };

struct result {
  read_outcome outcome = read_outcome::unreadable;
  handle<item_def> item;  // when stored
};

// --- compress: LZF only when it saves more than a fifth; images are stored as they are.
bool raw_extension(const ustring& name) {
  const char16_t* units = name.c_str();
  uint64_t dot = name.length();
  while (dot > 0 && units[dot - 1] != u'.') --dot;
  if (dot == 0) return false;  // no "." anywhere in the relative name
  const ustring ext(name.chars().sub(dot));
  return ext == u"jpeg" || ext == u"jpg" || ext == u"png" || ext == u"gif";
}

// A block kept by each worker from file to file, so that reading and compressing do not
// fault in fresh memory for every file.
struct scratch {
  static constexpr size_t kept = 512u << 10;  // larger blocks are given back after the file
  const bool touch;  // fault the pages in when the block is made
  std::unique_ptr<unsigned char[]> block;
  size_t size = 0;
  explicit scratch(bool touch_pages) : touch(touch_pages) {}
  unsigned char* get(size_t n) {
    if (n > size) {
      const size_t grown = n > kept ? n : std::min(std::max({n, size * 2, size_t(64) << 10}), kept);
      block.reset(new (std::nothrow) unsigned char[grown]);
      size = block ? grown : 0;
      if (block && touch) memset(block.get(), 0, grown);
    }
    return block.get();
  }
  void trim() {
    if (size > kept) block.reset(), size = 0;
  }
};

struct workspace {
  // Read into: touched beforehand, because a page fault taken inside read() holds the
  // process's mapping lock and stalls every other worker. The compressor's output is
  // written from user space and touches only what it fills.
  scratch contents{true}, packed{false};
};

// The length of the LZF form of the n bytes in packed when it is below four fifths of
// them; 0 otherwise.
unsigned compress(const unsigned char* contents, unsigned n, scratch& packed) {
  const unsigned limit = unsigned(uint64_t(8) * n / 10);
  // liblzf gives up only within a few bytes of the end of its output room, and its output
  // does not depend on the room otherwise: a little past the limit decides as the
  // n + n/2 bytes of the format would, and touches far less memory.
  const unsigned size = std::min(n + n / 2, limit + 16);
  unsigned char* out = packed.get(size);
  const unsigned c = out ? lzf_compress(contents, n, out, size) : 0;
  return c != 0 && c < limit ? c : 0;
}

// Fills the item with what the archive stores of the n bytes: an exact copy, since every
// item stays in memory until the archive is written. release drops the contents before
// the compressed copy is made, so that a large file is not held in three forms at once.
// Unreadable when there is no memory to keep the bytes.
read_outcome store(item_def& item, const unsigned char* contents, unsigned n, workspace& room,
                   const std::function<void()>& release) {
  const unsigned c = raw_extension(item.name) ? 0 : compress(contents, n, room.packed);
  if (c) {
    release();
    item.data.append(room.packed.block.get(), c);
    item.uncompressed_size = n;
    return item.data.length() == c ? read_outcome::stored : read_outcome::unreadable;
  }
  item.data.append(contents, n);
  return item.data.length() == n ? read_outcome::stored : read_outcome::unreadable;
}

// Devices and other files that are not regular: through a mapping.
read_outcome read_mapped(const candidate& c, item_def& item, workspace& room) {
  mm_file file;
  if (!file.open(c.path.c_str(), false)) return read_outcome::unreadable;
  if (file.length >= vrx::max_block) return read_outcome::too_large;
  return store(item, file.data, unsigned(file.length), room, [&] { file.close(); });
}

bool read_all(int fd, unsigned char* to, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, to + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// A regular file is read whole with read(): for the many small files of a resource tree
// that is cheaper than a mapping, and it keeps the workers off the process's mapping lock.
// An empty file is no failure, it simply has nothing to store; any other failure is
// reported so that no file vanishes unnoticed.
read_outcome read_and_store(const candidate& c, item_def& item, workspace& room,
                            const std::function<void(uint64_t)>& reserve) {
  item.name = c.name;
  // O_NONBLOCK: a FIFO in the tree must not wait for a writer.
  const int fd = wopen(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  struct stat info;
  if (fd < 0) {
    const string narrow(c.path.chars());
    if (stat(narrow.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
      return read_outcome::empty;
    return read_outcome::unreadable;
  }
  read_outcome outcome;
  if (fstat(fd, &info) != 0) {
    outcome = read_outcome::unreadable;
  } else if (!S_ISREG(info.st_mode)) {
    outcome = read_mapped(c, item, room);
  } else if (info.st_size == 0) {
    outcome = read_outcome::empty;
  } else if (uint64_t(info.st_size) >= vrx::max_block) {
    outcome = read_outcome::too_large;
  } else {
    const size_t n = size_t(info.st_size);
    reserve(n);
    if (n > scratch::kept) {
      // Read, not mapped: a mapped file that another process shortens while it is being
      // compressed kills the whole process with SIGBUS. A shortened file fails read_all
      // and is left out with a warning.
      std::unique_ptr<unsigned char[]> whole(new (std::nothrow) unsigned char[n]);
      outcome = whole && read_all(fd, whole.get(), n)
                    ? store(item, whole.get(), unsigned(n), room, [&] { whole.reset(); })
                    : read_outcome::unreadable;
    } else {
      unsigned char* contents = room.contents.get(n);
      outcome = contents && read_all(fd, contents, n)
                    ? store(item, contents, unsigned(n), room, [] {})
                    : read_outcome::unreadable;
    }
  }
  close(fd);
  room.contents.trim();
  room.packed.trim();
  return outcome;
}

void report(const item_def& item, FILE* progress) {
  if (!progress) return;
  const string shown(item.name.chars());
  const unsigned stored = unsigned(item.data.length());
  if (item.uncompressed_size == 0) {
    fprintf(progress, "%s %d\n", shown.c_str(), int(stored));
    return;
  }
  const unsigned n = item.uncompressed_size;
  fprintf(progress, "%s %d compressed to %d (%d%%)\n", shown.c_str(), int(n), int(stored),
          int(uint64_t(100) * stored / n));
}

// TREEBAKE_THREADS when it is a number from 1 on (at most 1024); otherwise the cores this
// process may run on (so that taskset and CPU sets are respected).
unsigned thread_count() {
  if (const char* text = getenv("TREEBAKE_THREADS")) {
    char* end = nullptr;
    const unsigned long n = strtoul(text, &end, 10);  // digits only: strtoul would take "-3"
    if (*text >= '0' && *text <= '9' && *end == 0 && n >= 1) return n > 1024 ? 1024 : unsigned(n);
  }
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return unsigned(CPU_COUNT(&cpus));
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// Workers take files in traversal order; the caller collects the results in that order.
// Files are claimed and results published through atomics, so that a worker takes no
// lock for an ordinary file; only a large file may wait for the memory budget.
class pool {
 public:
  pool(const array<candidate>& chosen, unsigned threads)
      : chosen_(chosen), results_(size_t(chosen.length())), ready_(size_t(chosen.length())),
        window_(uint64_t(threads) * 64) {
    try {
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: those that started do the work.
    }
  }
  ~pool() {
    stop_.store(true);
    taken_.fetch_add(chosen_.length() + window_);  // wakes the workers that wait for the window
    taken_.notify_all();
    {
      std::lock_guard<std::mutex> lock(mutex_);
    }
    room_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  bool running() const { return !workers_.empty(); }

  // The result of file i, once it is there; lets the workers move on past it.
  result take(uint64_t i) {
    taken_.store(i);
    taken_.notify_all();
    ready_[size_t(i)].wait(0, std::memory_order_acquire);
    return std::move(results_[size_t(i)]);
  }

 private:
  // Files from this size on count against the budget of contents worked on at once.
  static constexpr uint64_t large = 256u << 10;
  // At most this many bytes of large files are worked on at once, unless one is larger.
  static constexpr uint64_t busy_budget = 16u << 20;

  void work() {
    workspace room;
    for (;;) {
      const uint64_t i = next_.fetch_add(1);
      if (i >= chosen_.length()) return;
      for (uint64_t t = taken_.load(); i > t + window_; t = taken_.load()) taken_.wait(t);
      if (stop_.load()) return;
      uint64_t held = 0;
      result r;
      r.item = new item_def;
      r.outcome = read_and_store(chosen_[int(i)], *r.item, room, [&](uint64_t n) {
        if (n < large) return;
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return busy_ == 0 || busy_ + n <= busy_budget || stop_.load(); });
        busy_ += n;
        held = n;
      });
      if (held) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          busy_ -= held;
        }
        room_.notify_all();
      }
      results_[size_t(i)] = std::move(r);
      ready_[size_t(i)].store(1, std::memory_order_release);
      ready_[size_t(i)].notify_one();
    }
  }

  const array<candidate>& chosen_;
  std::vector<result> results_;
  std::vector<std::atomic<char>> ready_;
  const uint64_t window_;
  std::atomic<uint64_t> next_{0}, taken_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards busy_
  std::condition_variable room_;
  uint64_t busy_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace

bool read_and_compress(const array<candidate>& chosen, items_t& items, uint64_t& stored_total,
                       FILE* progress) {
  stored_total = 0;
  unsigned threads = thread_count();
  if (uint64_t(threads) > chosen.length()) threads = unsigned(chosen.length());
  std::unique_ptr<pool> workers;
  if (threads > 1) workers = std::make_unique<pool>(chosen, threads);
  if (workers && !workers->running()) workers.reset();
  workspace room;  // for the calling thread when it works alone

  for (uint64_t i = 0; i < chosen.length(); ++i) {
    result r;
    if (workers) {
      r = workers->take(i);
    } else {
      r.item = new item_def;
      r.outcome = read_and_store(chosen[int(i)], *r.item, room, [](uint64_t) {});
    }
    switch (r.outcome) {
      case read_outcome::stored: break;
      case read_outcome::empty: continue;
      case read_outcome::too_large:
        if (progress) fflush(progress);
        return false;
      case read_outcome::unreadable:
        fprintf(stderr, "warning: cannot read %s, left out\n", string(chosen[int(i)].path.chars()).c_str());
        continue;
    }
    report(*r.item, progress);
    stored_total += r.item->data.length();
    items.push(r.item);
    if (stored_total >= vrx::max_block) break;  // the archive is refused anyway; read no more
  }
  if (progress) fflush(progress);
  return stored_total < vrx::max_block;
}

}  // namespace tool::vrx_stages
