// The form maker: workers hand out the latest snapshot's entries in order, reuse a form
// made of the same bytes before, and compress the rest.
#include "tool/vrx/served_forms.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tool/lzf.h"
#include "tool/web_coding.h"

namespace tool {

namespace {

unsigned default_threads() {
  cpu_set_t cpus;
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = unsigned(CPU_COUNT(&cpus));
  if (n == 0) n = std::thread::hardware_concurrency();
  n /= 2;  // the other half answers
  return n < 1 ? 1 : n > 4 ? 4 : n;
}

// A made form (null: none paid) by what it was made of: the tag of the entry's stored
// bytes in an archive of one block; for a piece held apart (a live folder's snapshots
// share the pieces of unchanged files), the piece itself, held here so that its address
// names no other piece while the form is kept.
struct kept_form {
  std::shared_ptr<const served_archive::made_form> form;
  std::shared_ptr<const stored_entry> piece;
};
using form_table = std::unordered_map<std::string, kept_form>;

// The entry's bytes as the archive stores them (in its block, or in its piece).
slice<unsigned char> stored_span(const vrx& archive, unsigned number) {
  if (const stored_entry* piece = archive.piece_of(number - 1)) return piece->stored();
  const vrx::entry& e = archive.entry_at(number);
  if (uint64_t(e.offset) + e.stored_size > archive.bytes.length) return {};
  return slice<unsigned char>(archive.bytes.start + e.offset, e.stored_size);
}

// What the stored bytes decompress to, read here into memory of the call's own, so that
// making the forms of a whole archive leaves the readers' caches of decompressed entries
// (the block's, the pieces') as they were. Empty for a damaged entry.
slice<unsigned char> contents(const vrx& archive, unsigned number, array<unsigned char>& room) {
  const slice<unsigned char> stored = stored_span(archive, number);
  const uint32_t size = archive.entry_at(number).uncompressed_size;
  if (size == 0 || stored.empty()) return stored;
  room.resize(size);
  if (room.length() != size || lzf_decompress(stored.start, unsigned(stored.length), room.elements(), size) != size)
    return {};
  return room.view();
}

}  // namespace

struct form_maker::state {
  std::mutex lock;  // guards everything below but the counter
  std::condition_variable work;
  bool stopping = false;
  std::weak_ptr<const served_archive> job;
  // The job's pieces held apart, by address, for the key of their forms.
  std::unordered_map<const stored_entry*, std::shared_ptr<const stored_entry>> pieces;
  uint64_t generation = 0;  // of job, counting starts
  unsigned next = 1, count = 0;  // entry numbers of job still to hand out: next to count
  unsigned busy = 0;             // entries of job being worked on
  // Forms of the job's entries so far, and those of the snapshots before, kept for reuse.
  form_table used, kept;
  std::atomic<uint64_t> compressed{0};
  std::vector<std::thread> workers;

  bool has_work() const { return next <= count && !job.expired(); }

  // Done with the job: only its forms are kept from now on.
  void finish_if_done() {
    if (next > count && busy == 0) pieces.clear();
    if (next > count && busy == 0 && !used.empty()) {
      kept = std::move(used);
      used.clear();
    }
  }

  void make(const served_archive& served, unsigned number, uint64_t of_generation) {
    if (!served.form_pending(number)) return;
    // The stored bytes name the contents: the same stored bytes (and size) decompress to
    // the same, and an entry of the snapshot before is not read again.
    const vrx& archive = served.archive();
    const stored_entry* piece = archive.piece_of(number - 1);
    std::shared_ptr<const stored_entry> held;
    if (piece) {
      std::lock_guard<std::mutex> hold(lock);
      const auto at = pieces.find(piece);
      if (at != pieces.end()) held = at->second;
    }
    std::string tag;
    if (held) {
      tag = "piece " + std::to_string(reinterpret_cast<uintptr_t>(piece));
    } else {
      const slice<unsigned char> stored = stored_span(archive, number);
      if (!stored.empty()) tag = strong_etag(stored);
      if (tag.empty()) return served.offer_form(number, nullptr);
      tag += std::to_string(archive.entry_at(number).uncompressed_size);
    }
    std::shared_ptr<const served_archive::made_form> form;
    bool found = false;
    {
      std::lock_guard<std::mutex> hold(lock);
      for (form_table* table : {&used, &kept}) {
        const auto at = table->find(tag);
        if (at == table->end()) continue;
        form = at->second.form;
        found = true;
        break;
      }
      if (found && of_generation == generation) used[tag] = kept_form{form, held};
    }
    if (!found) {
      array<unsigned char> room;
      const slice<unsigned char> bytes = contents(served.archive(), number, room);
      auto made = std::make_shared<served_archive::made_form>();
      if (!bytes.empty() && brotli_encode(bytes, quality, made->bytes) && coding_pays(made->bytes.length(), bytes.length)) {
        made->etag = strong_etag(made->bytes.view());
        if (!made->etag.empty()) form = std::move(made);
      }
      compressed.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> hold(lock);
      (of_generation == generation ? used : kept)[tag] = kept_form{form, held};
    }
    served.offer_form(number, std::move(form));
  }

  void run() {
    // Background work: answers and a live folder's packing come first, so that an edit
    // is served as fast with compression as without. (Linux: the nice value is per thread.)
    setpriority(PRIO_PROCESS, unsigned(gettid()), 10);
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      work.wait(hold, [&] { return stopping || has_work(); });
      if (stopping) return;
      std::shared_ptr<const served_archive> served = job.lock();
      if (!served) continue;
      const unsigned number = next++;
      const uint64_t of_generation = generation;
      ++busy;
      hold.unlock();
      make(*served, number, of_generation);
      served.reset();  // the last holder destroys the snapshot's facts here, not under the lock
      hold.lock();
      if (of_generation == generation) {
        --busy;
        finish_if_done();
      }
    }
  }
};

form_maker::form_maker(unsigned threads) : state_(std::make_shared<state>()) {
  if (threads == 0) threads = default_threads();
  for (unsigned i = 0; i < threads; ++i) state_->workers.emplace_back([s = state_.get()] { s->run(); });
}

form_maker::~form_maker() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->stopping = true;
  }
  state_->work.notify_all();
  for (std::thread& t : state_->workers) t.join();
}

void form_maker::start(const std::shared_ptr<const served_archive>& served) {
  if (!served) return;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->job.lock() == served) return;
    // The job before may not be done: its forms so far stay for this one.
    state_->kept.merge(state_->used);
    state_->used.clear();
    state_->job = served;
    state_->pieces.clear();
    for (const std::shared_ptr<const stored_entry>& piece : served->archive().held()) state_->pieces[piece.get()] = piece;
    ++state_->generation;
    state_->next = 1;
    state_->count = unsigned(served->archive().entries.length());
    state_->busy = 0;
  }
  state_->work.notify_all();
}

uint64_t form_maker::compressed() const { return state_->compressed.load(std::memory_order_relaxed); }

bool form_maker::idle() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return !state_->has_work() && state_->busy == 0;
}

}  // namespace tool
