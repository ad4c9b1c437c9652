// The live folder: a watcher thread with its own loop that re-packs on change and swaps
// the new snapshot in; the owner hears of it on its own dispatcher.
#include "tool/live_folder.h"

#include <malloc.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "tool/vrx/folder_watch.h"
#include "tool/vrx/lasting.h"
#include "tool/vrx/repack.h"
#include "tool/vrx/write_watch.h"

namespace tool {

using vrx_stages::snapshot;

namespace {

std::shared_ptr<const snapshot> empty_snapshot() {
  auto s = std::make_shared<snapshot>();
  s->tables = {0x56, 0x52, 0x78, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  s->archive.unpack(slice<unsigned char>(s->tables.data(), s->tables.size()), {});
  return s;
}

// The owner's callback, shared with the calls posted to its dispatcher, so that a call
// still queued when the live folder goes finds it cleared.
struct listener {
  std::mutex lock;
  live_folder::change_callback callback;
  handle<async::dispatch> dispatcher;
};

}  // namespace

class live_folder::watcher {
 public:
  watcher(slice<char16_t> folder, live_options options)
      : options_(std::move(options)),
        repack_(ustring(folder), options_.include, options_.exclude, options_.sorted, options_.follow_link,
                options_.keep),
        listener_(std::make_shared<listener>()) {
    vrx_stages::repacker::outcome first = repack_.pack({});
    // The first pack's files were read and compressed on many threads, whose freed
    // memory the allocator would otherwise keep for good.
    malloc_trim(0);
    status_ = first.status;
    current_ = first.packed ? first.packed : empty_snapshot();

    uv_loop_init(&loop_);
    uv_async_init(&loop_, &stop_, [](uv_async_t* a) { static_cast<watcher*>(a->data)->close(); });
    stop_.data = this;
    uv_timer_init(&loop_, &timer_);
    timer_.data = this;
    uv_timer_init(&loop_, &check_);
    check_.data = this;
    uv_timer_init(&loop_, &poll_);
    poll_.data = this;
    watch_ = std::make_unique<vrx_stages::folder_watch>(&loop_, [this](const std::u16string& path) {
      dirty_.insert(path);
      schedule();
    });
    saves_ = std::make_unique<vrx_stages::write_watch>(&loop_, [this](const std::u16string& path, bool renamed) {
      dirty_.insert(path);
      saved(renamed);
    });
    eventless_ = options_.poll_ms ? nullptr : vrx_stages::folder_watch::eventless_file_system(ustring(folder));
    only_poll_ = options_.poll_ms || eventless_;
    poll_interval_ = options_.poll_ms ? options_.poll_ms : min_poll_ms;
    // Watched from here on; what changed since the walk is seen by the next pack.
    folders_ = first.folders;
    if (!only_poll_) {
      watch_->watch_only(folders_);
      saves_->watch_only(folders_);
    }
    watched_ = watch_->size();
    must_walk_ = true;
    pack_soon();
    update_poll();
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }

  ~watcher() {
    {
      std::lock_guard<std::mutex> hold(listener_->lock);
      listener_->callback = nullptr;
      listener_->dispatcher = nullptr;
    }
    uv_async_send(&stop_);
    thread_.join();
    uv_loop_close(&loop_);
  }

  std::shared_ptr<const vrx> archive(uint64_t* swaps = nullptr) const {
    std::lock_guard<std::mutex> hold(current_lock_);
    if (swaps) *swaps = swaps_.load(std::memory_order_relaxed);
    return std::shared_ptr<const vrx>(current_, &current_->archive);
  }

  void on_change(change_callback f, async::dispatch* d) {
    std::lock_guard<std::mutex> hold(listener_->lock);
    listener_->callback = std::move(f);
    listener_->dispatcher = d;
  }

  pack_status status() const { return status_.load(); }
  uint64_t swaps() const { return swaps_.load(std::memory_order_acquire); }
  uint64_t watched_folders() const { return watched_.load(); }
  unsigned polling_ms() const { return polling_.load(); }
  const char* eventless_file_system() const { return eventless_; }

 private:
  // A change: the pack waits for the burst to settle, but not past the longest delay.
  void schedule() {
    const uint64_t now = uv_now(&loop_);
    if (!burst_) {
      burst_ = true;
      burst_start_ = now;
      quiet_before_ = now - last_change_;
    }
    last_change_ = now;
    if (saved_) return;  // packed at once: an event read after the save's end waits for nothing
    const uint64_t due = std::min(now + options_.settle_ms, burst_start_ + options_.max_delay_ms);
    uv_timer_start(&timer_, [](uv_timer_t* t) { static_cast<watcher*>(t->data)->settled(); },
                   due > now ? due - now : 0, 0);
  }

  // Quiet for settle_ms; a file still open after a write is waited for (its close packs
  // at once), up to the longest delay, so a save in several writes is not packed half done.
  void settled() {
    const uint64_t now = uv_now(&loop_), last = burst_start_ + options_.max_delay_ms;
    saves_->catch_up();
    if (now < last && saves_->writing()) {
      saved_ = false;  // another file is being written: its end, or quiet, decides
      uv_timer_start(&timer_, [](uv_timer_t* t) { static_cast<watcher*>(t->data)->pack(); }, last - now, 0);
      return;
    }
    pack();
  }

  // A file was closed after writing, or renamed into place. A lone save is over, so the
  // pack need not wait for quiet: a file written alone after the folder was quiet (for
  // settle_ms after a pack of one file, for longer than a burst may last after a pack of
  // several), or one renamed over (with the temporary file it came from). A burst of several files (a build) still
  // waits for quiet, so that it is packed once.
  void saved(bool renamed) {
    schedule();
    const bool quiet = quiet_before_ >= options_.max_delay_ms || (quiet_before_ >= options_.settle_ms && single_pack_);
    if (saved_ || !(renamed ? dirty_.size() <= 2 : quiet && dirty_.size() == 1)) return;
    saved_ = true;
    uv_timer_start(&timer_, [](uv_timer_t* t) { static_cast<watcher*>(t->data)->settled(); }, 0, 0);
  }

  void pack_soon() {
    burst_ = true;
    burst_start_ = uv_now(&loop_);
    uv_timer_start(&timer_, [](uv_timer_t* t) { static_cast<watcher*>(t->data)->settled(); }, 0, 0);
  }

  // The walk that checks packs made from events alone, once no file is being written.
  void check() {
    saves_->catch_up();
    if (saves_->writing()) uv_timer_start(&check_, [](uv_timer_t* t) { static_cast<watcher*>(t->data)->check(); }, 100, 0);
    else pack(true);
  }

  // walk: a pack that walks the folder even when the events name only files it knows.
  void pack(bool walk = false) {
    burst_ = false;
    saved_ = false;
    std::unordered_set<std::u16string> dirty;
    dirty.swap(dirty_);
    single_pack_ = dirty.size() <= 1;
    vrx_stages::repacker::outcome out = repack_.pack(dirty, walk || must_walk_);
    must_walk_ = false;
    status_ = out.status;
    unsigned added = 0;
    if (out.walked) {
      folders_ = std::move(out.folders);
      if (!only_poll_) {
        added = watch_->watch_only(folders_);
        saves_->watch_only(folders_);
      }
      watched_ = watch_->size();
      uv_timer_stop(&check_);
    } else {
      // Packed from the events alone; a walk once the folder is quiet checks them.
      uv_timer_start(&check_, [](uv_timer_t* t) { static_cast<watcher*>(t->data)->check(); }, check_after_ms, 0);
    }
    if (out.packed) {
      {
        // Counted with the swap, so that a snapshot and its count are read together.
        std::lock_guard<std::mutex> hold(current_lock_);
        current_ = out.packed;
        swaps_.fetch_add(1, std::memory_order_release);
      }
      tell(std::move(out.changed));
    }
    // A folder watched only now may have changed between the walk and its watch: the
    // next pack walks, whatever the events name meanwhile.
    if (added) {
      must_walk_ = true;
      pack_soon();
    }
    update_poll();
    uv_update_time(&loop_);
  }

  // Polls while events cannot tell every change: asked to, on a file system that sends
  // none, while a watch is refused, or while the folder is missing (the walk entered
  // nothing).
  void update_poll() {
    const bool needed = only_poll_ || watch_->failed() > 0 || folders_.empty();
    polling_ = needed ? unsigned(poll_interval_) : 0;
    if (!needed) {
      uv_timer_stop(&poll_);
      return;
    }
    if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&poll_)))
      uv_timer_start(&poll_, [](uv_timer_t* t) { static_cast<watcher*>(t->data)->poll(); }, poll_interval_, 0);
  }

  void poll() {
    // Refused watches are tried again; one that begins may have missed a change.
    if (!only_poll_ && watch_->watch_only(folders_)) must_walk_ = true;
    if (!only_poll_) saves_->watch_only(folders_);
    watched_ = watch_->size();
    const uint64_t start = uv_hrtime();
    std::unordered_set<std::u16string> restamped;
    const auto found = must_walk_ ? vrx_stages::repacker::poll_result::other_files : repack_.poll(restamped);
    // A poll's walk takes at most a tenth of the time between two.
    if (!options_.poll_ms)
      poll_interval_ = std::clamp<uint64_t>((uv_hrtime() - start) / 1000000 * 10, min_poll_ms, max_poll_ms);
    if (found == vrx_stages::repacker::poll_result::other_files) {
      pack(true);
    } else if (found == vrx_stages::repacker::poll_result::restamped) {
      // As if the events had named them: packed without a second walk.
      dirty_.insert(restamped.begin(), restamped.end());
      pack();
    }
    update_poll();
  }

  void tell(array<ustring> names) {
    std::lock_guard<std::mutex> hold(listener_->lock);
    if (!listener_->callback || !listener_->dispatcher) return;
    listener_->dispatcher->exec(
        [l = listener_, names = std::move(names)] {
          change_callback f;
          {
            std::lock_guard<std::mutex> hold(l->lock);
            f = l->callback;
          }
          if (f) f(names);
        },
        false);
  }

  void close() {
    watch_->close_all();
    saves_->close();
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&check_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&poll_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&stop_), nullptr);
  }

  const live_options options_;
  vrx_stages::repacker repack_;
  std::shared_ptr<listener> listener_;

  mutable std::mutex current_lock_;
  std::shared_ptr<const snapshot> current_;
  std::atomic<pack_status> status_{pack_status::ok};
  std::atomic<uint64_t> swaps_{0}, watched_{0};

  // The loop's thread only, once it runs.
  uv_loop_t loop_;
  uv_async_t stop_;
  uv_timer_t timer_;
  uv_timer_t check_;  // the walk after packs made from events alone
  static constexpr uint64_t check_after_ms = 1000;
  uv_timer_t poll_;  // while polling (see update_poll)
  static constexpr uint64_t min_poll_ms = 100, max_poll_ms = 500;
  uint64_t poll_interval_ = min_poll_ms;
  const char* eventless_ = nullptr;  // the file system's kind, when it sends no events
  bool only_poll_ = false;           // no watches at all: asked to poll, or no events
  std::vector<ustring> folders_;     // of the last walk
  std::atomic<unsigned> polling_{0};
  std::unique_ptr<vrx_stages::folder_watch> watch_;
  std::unique_ptr<vrx_stages::write_watch> saves_;
  std::unordered_set<std::u16string> dirty_;
  bool burst_ = false;
  bool must_walk_ = false;
  uint64_t burst_start_ = 0;
  uint64_t last_change_ = 0;   // of the last event
  uint64_t quiet_before_ = 0;  // how long the folder was quiet before this burst
  bool saved_ = false;         // the burst is a lone save that ended: packed at once
  bool single_pack_ = true;    // the last pack was told of one file at most
  std::thread thread_;
};

live_folder::live_folder(slice<char16_t> folder, live_options options)
    : watcher_(std::make_unique<watcher>(folder, std::move(options))),
      lasting_(std::make_unique<vrx_stages::lasting_blocks>()) {}

live_folder::~live_folder() = default;

std::shared_ptr<const vrx> live_folder::archive() const { return watcher_->archive(); }
std::shared_ptr<const vrx> live_folder::archive(uint64_t& swaps) const { return watcher_->archive(&swaps); }
slice<unsigned char> live_folder::lasting_block() const { return lasting_->block_of(watcher_->archive()); }
uint64_t live_folder::lasting_bytes() const { return lasting_->held_bytes(); }
pack_status live_folder::status() const { return watcher_->status(); }
void live_folder::on_change(change_callback f, async::dispatch* d) { watcher_->on_change(std::move(f), d); }
uint64_t live_folder::swaps() const { return watcher_->swaps(); }
uint64_t live_folder::watched_folders() const { return watcher_->watched_folders(); }
unsigned live_folder::polling_ms() const { return watcher_->polling_ms(); }
const char* live_folder::eventless_file_system() const { return watcher_->eventless_file_system(); }

}  // namespace tool
