// Builder stage: read each chosen file and compress it where that pays, on all cores,
// while the walk is still finding files. Workers take the largest file waiting and may
// finish in any order; the results are handed on strictly in traversal order, so items,
// progress lines and warnings are exactly those of one thread. Memory beyond the stored
// bytes is bounded: workers keep blocks of at most `scratch::kept` bytes, work on at most
// `pool::busy_budget` bytes of large files at once (a larger file runs alone), and read
// nothing more once what they stored reaches the archive's size limit.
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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

#include "tool/lzf.h"
#include "tool/mm_file.h"
#include "tool/printable.h"
#include "tool/vrx/stages.h"

namespace tool::vrx_stages {

namespace {

// skipped: left for the caller to read, since the stored bytes already pass the limit.
enum class read_outcome { stored, empty, unreadable, too_large, skipped };

struct result {
  read_outcome outcome = read_outcome::unreadable;
  handle<item_def> item;  // when stored
  twin_items twins;       // those made, when stored

  uint64_t stored_length() const {
    uint64_t n = item->stored().length;
    for (const item_def* twin : {twins.brotli.ptr(), twins.gzip.ptr()})
      if (twin) n += twin->stored().length;
    return n;
  }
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
// item stays in memory until the archive is written, and makes the twins the file asks
// for. release drops the contents before the compressed copy is made, so that a large
// file is not held in three forms at once. Unreadable when there is no memory to keep
// the bytes.
read_outcome store(const candidate& file, item_def& item, const unsigned char* contents, unsigned n,
                   workspace& room, const std::function<void()>& release, twin_items& twins) {
  if (file.brotli_twin || file.gzip_twin) twins = make_twins(file, slice<unsigned char>(contents, n));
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
read_outcome read_mapped(const candidate& c, item_def& item, workspace& room, twin_items& twins) {
  mm_file file;
  if (!file.open(c.path.c_str(), false)) return read_outcome::unreadable;
  if (file.length >= vrx::max_block) return read_outcome::too_large;
  return store(c, item, file.data, unsigned(file.length), room, [&] { file.close(); }, twins);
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
                            const std::function<void(uint64_t)>& reserve, twin_items& twins) {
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
    outcome = read_mapped(c, item, room, twins);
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
                    ? store(c, item, whole.get(), unsigned(n), room, [&] { whole.reset(); }, twins)
                    : read_outcome::unreadable;
    } else {
      unsigned char* contents = room.contents.get(n);
      outcome = contents && read_all(fd, contents, n)
                    ? store(c, item, contents, unsigned(n), room, [] {}, twins)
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
  const string shown = printable(item.name.chars());
  const unsigned stored = unsigned(item.stored().length);
  if (item.uncompressed_size == 0) {
    fprintf(progress, "%s %d\n", shown.c_str(), int(stored));
    return;
  }
  const unsigned n = item.uncompressed_size;
  fprintf(progress, "%s %d compressed to %d (%d%%)\n", shown.c_str(), int(n), int(stored),
          int(uint64_t(100) * stored / n));
}

// Out of line: inlined into finish, GCC 12 takes array's shrink loop for one that could
// run past the address space, and warns.
[[gnu::noinline]] void append_item(items_t& items, const handle<item_def>& item) { items.push(item); }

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

}  // namespace

// Workers take the largest file waiting; the caller collects the results in the order the
// files were added. Only a large file may wait for the memory budget.
class file_compressor::pool {
 public:
  explicit pool(unsigned threads) : threads_(threads) {}
  ~pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  // Called by the walking thread only, so that slots_ grows from one thread; the workers
  // reach a slot through the queue, and a deque never moves what it holds. Files are
  // handed over a batch at a time, a large one at once: waking a worker for every file
  // would cost the walk more than it gains.
  void add(candidate file) {
    const uint64_t size = file.stamp.size;
    slots_.emplace_back(std::move(file));
    if (threads_ > 1 && (slots_.size() - handed_ >= batch || size >= large)) hand_over();
  }

  // A slot that is finished from the start; no worker sees it.
  void add(candidate file, handle<item_def> item) {
    slot& s = slots_.emplace_back(std::move(file));
    stored_.fetch_add(item->stored().length, std::memory_order_relaxed);
    s.outcome.outcome = read_outcome::stored;
    s.outcome.item = std::move(item);
    s.given = true;
  }

  uint64_t length() const { return slots_.size(); }

  const candidate& file(uint64_t i) const { return slots_[size_t(i)].file; }

  // No file comes after this: idle workers may end.
  void close() {
    walking_ = false;
    if (threads_ > 1) hand_over();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    work_.notify_all();
  }

  // The result of file i, once it is there; read here when no worker did.
  result take(uint64_t i, workspace& room) {
    slot& s = slots_[size_t(i)];
    if (s.given) return std::move(s.outcome);
    result r;
    if (!workers_.empty()) {
      s.ready.wait(0, std::memory_order_acquire);
      r = std::move(s.outcome);
    }
    if (workers_.empty() || r.outcome == read_outcome::skipped) {
      r.item = new item_def;
      r.outcome = read_and_store(s.file, *r.item, room, [](uint64_t) {}, r.twins);
    }
    return r;
  }

 private:
  // Files from this size on count against the budget of contents worked on at once.
  static constexpr uint64_t large = 256u << 10;
  // At most this many bytes of large files are worked on at once, unless one is larger.
  static constexpr uint64_t busy_budget = 32u << 20;

  static constexpr uint64_t batch = 32;

  void hand_over() {
    const uint64_t from = handed_;
    if (from < slots_.size()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint64_t i = from; i < slots_.size(); ++i) {
        slot& s = slots_[size_t(i)];
        if (s.given) continue;
        waiting_.push(waiting{s.file.stamp.size, i, &s});
        ++queued_;
      }
    }
    handed_ = slots_.size();
    if (handed_ - from > 1) work_.notify_all();
    else work_.notify_one();
    // Half the cores while the walk goes on, so that the walk keeps a core of its own.
    const uint64_t wanted = std::min<uint64_t>(walking_ ? std::max(1u, threads_ / 2) : threads_, queued_);
    while (workers_.size() < wanted && !out_of_threads_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        out_of_threads_ = true;  // those that started do the work
      }
    }
  }

  struct slot {
    candidate file;
    result outcome;
    std::atomic<char> ready{0};
    bool given = false;  // the item came with the file
    explicit slot(candidate c) : file(std::move(c)) {}
  };
  struct waiting {
    uint64_t size, index;
    slot* at;
    // The largest first, so that it does not start last and hold everything up; among
    // equals, the earliest.
    bool operator<(const waiting& o) const { return size != o.size ? size < o.size : index > o.index; }
  };

  void work() {
    workspace room;
    for (;;) {
      slot* s;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return stop_ || closed_ || !waiting_.empty(); });
        if (stop_ || waiting_.empty()) return;
        s = waiting_.top().at;
        waiting_.pop();
      }
      result r;
      // Past the size limit the archive is refused; the caller reads what it still needs.
      if (stored_.load(std::memory_order_relaxed) >= vrx::max_block) {
        r.outcome = read_outcome::skipped;
      } else {
        uint64_t held = 0;
        r.item = new item_def;
        r.outcome = read_and_store(s->file, *r.item, room, [&](uint64_t n) {
          if (n < large) return;
          std::unique_lock<std::mutex> lock(mutex_);
          room_.wait(lock, [&] { return busy_ == 0 || busy_ + n <= busy_budget || stop_; });
          busy_ += n;
          held = n;
        }, r.twins);
        if (held) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ -= held;
          }
          room_.notify_all();
        }
        if (r.outcome == read_outcome::stored) stored_.fetch_add(r.stored_length());
      }
      s->outcome = std::move(r);
      s->ready.store(1, std::memory_order_release);
      s->ready.notify_one();
    }
  }

  const unsigned threads_;
  std::deque<slot> slots_;
  uint64_t handed_ = 0;  // slots_ from here on are not in the queue yet
  uint64_t queued_ = 0;  // slots put in the queue, for workers to read
  bool walking_ = true, out_of_threads_ = false;
  std::mutex mutex_;  // guards waiting_, closed_, stop_ and busy_
  std::condition_variable work_, room_;
  std::priority_queue<waiting> waiting_;
  bool closed_ = false, stop_ = false;
  uint64_t busy_ = 0;
  std::atomic<uint64_t> stored_{0};  // by the workers, in any order
  std::vector<std::thread> workers_;
};

file_compressor::file_compressor() : pool_(std::make_unique<pool>(thread_count())) {}

file_compressor::~file_compressor() = default;

void file_compressor::add(candidate file) { pool_->add(std::move(file)); }

void file_compressor::add(candidate file, handle<item_def> stored) {
  pool_->add(std::move(file), std::move(stored));
}

bool file_compressor::finish(items_t& items, uint64_t& stored_total, FILE* progress, items_t* originals) {
  stored_total = 0;
  workspace room;  // for what the calling thread reads itself
  pool_->close();
  for (uint64_t i = 0; i < pool_->length(); ++i) {
    result r = pool_->take(i, room);
    switch (r.outcome) {
      case read_outcome::skipped:  // take() reads those itself
      case read_outcome::stored: break;
      case read_outcome::empty: continue;
      case read_outcome::too_large:
        if (progress) fflush(progress);
        return false;
      case read_outcome::unreadable:
        fprintf(stderr, "warning: cannot read %s, left out\n", printable(pool_->file(i).path.chars()).c_str());
        continue;
    }
    stored_total += r.stored_length();
    if (originals) append_item(*originals, r.item);
    for (const handle<item_def>* kept : {&r.item, &r.twins.brotli, &r.twins.gzip}) {  // the file, then its twins
      if (!*kept) continue;
      report(**kept, progress);
      append_item(items, *kept);
    }
    if (stored_total >= vrx::max_block) break;  // the archive is refused anyway; read no more
  }
  if (progress) fflush(progress);
  return stored_total < vrx::max_block;
}

}  // namespace tool::vrx_stages
