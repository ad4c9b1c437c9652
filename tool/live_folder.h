// A folder packed into memory exactly as the packer packs it (the same include and
// exclude lists, order, names and case folding, and the same bytes as `treebake -binary`
// with the same options), and kept current while its files change: the edit loop's
// archive, with the release archive's lookup.
//
//   tool::live_options options;
//   options.exclude = u"*.map";
//   tool::live_folder site(u"assets", options);
//   std::shared_ptr<const tool::vrx> now = site.archive();   // one consistent state
//   site.on_change([](const tool::array<tool::ustring>& names) { ... });
//
// The folder is watched on a thread of its own, one watch per folder below it (added
// and removed as folders come and go), or polled where events cannot be had (see
// live_options::poll_ms). A burst of changes is re-packed once; only the
// files that changed are read again, and when the events name only files the archive
// holds, the folder is not walked until it has been quiet for a second. The new archive
// is swapped in whole.
//
// Lifetime: a snapshot from archive(), and every view from it, stays valid for as long
// as the snapshot is held, whatever swaps meanwhile. Snapshots share the stored bytes
// (and the decompressed form, once read) of every file that did not change between
// them, so a held snapshot costs its index and the files that
// have changed since. Its block() is the packer's archive, as one copy.
//
// Threads: archive(), status(), swaps(), watched_folders(), polling_ms() and
// eventless_file_system() may be called from any
// thread; get() on a snapshot as on any archive. Construct and destroy on one thread.
//
// Reads: nothing but what the packer would read; symbolic links are followed as it
// follows them, unless the options' follow_link says otherwise. Warnings of the packer (unreadable files, names that differ only in
// letter case) go to standard error at every pack that meets them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tool/array.h"
#include "tool/async/dispatch.h"
#include "tool/slice.h"
#include "tool/ustring.h"
#include "tool/vrx.h"

namespace tool {

namespace vrx_stages {
class lasting_blocks;
}

struct live_options {
  ustring include, exclude;  // ';'-separated wildcard patterns, as the packer's -i and -x
  bool sorted = true;        // false: as -unsorted
  // A burst of changes is packed once no change has come for settle_ms, and at the
  // latest max_delay_ms after its first change, so a steady stream still shows.
  // A lone save (one file written and closed after quiet, or renamed into place) is
  // packed when it ends, without waiting; no pack is made while a written file is
  // still open, up to max_delay_ms, so a save in several writes never shows half done.
  unsigned settle_ms = 10, max_delay_ms = 100;
  // Not 0: the folder's stamps are polled every poll_ms instead of watching for events.
  // 0: events are watched, and the folder polled at an interval of its own (a tenth of
  // a core at most, and under a second on a 100 MB folder) where they cannot be had:
  // on a file system that sends none (9p, NFS, SMB, FUSE), for folders the system
  // refused a watch (its watches or instances used up; tried again at every poll), and
  // while the folder is missing (deleted to be built again).
  unsigned poll_ms = 0;
  // The owner's say in what is packed, called on the watcher's thread at every walk.
  // follow_link: every symbolic link met (its path as the system's bytes); false leaves
  // it out, a link to a folder with all below it. keep: the archive name of every file
  // the lists select; false leaves it out. Empty: as the packer, which keeps both.
  std::function<bool(slice<char> link)> follow_link;
  std::function<bool(slice<char16_t> name)> keep;
};

class live_folder {
 public:
  // Names added, removed, or whose stored bytes changed, as the archive names them.
  using change_callback = std::function<void(const array<ustring>& names)>;

  // Packs the folder before returning (a folder that cannot be read gives the empty
  // archive, as for the packer) and watches it from then on.
  explicit live_folder(slice<char16_t> folder, live_options options = live_options());
  ~live_folder();
  live_folder(const live_folder&) = delete;
  live_folder& operator=(const live_folder&) = delete;

  // The archive as it is now.
  std::shared_ptr<const vrx> archive() const;
  // The same, with the swaps() count it was swapped in with: a caller that keeps what
  // it made of a snapshot knows it is still current while swaps() returns that count
  // (a load, no lock).
  std::shared_ptr<const vrx> archive(uint64_t& swaps) const;
  // The archive as it is now, as one block that stays valid and unchanged for as long as
  // the live folder lives: for a caller that cannot hold a snapshot (the LIVE accessor).
  // The blocks share the memory of the files they have in common, so each block costs
  // its index and its files under 4 KB, and every version of a larger file is held once
  // however many blocks hold it (in a memory file mapped into each). The same archive to
  // a reader as archive(), with the larger files laid out on pages of their own (not
  // byte for byte the packer's block, which archive()->block() is). Threads: any.
  slice<unsigned char> lasting_block() const;
  // Bytes the lasting blocks handed out hold together.
  uint64_t lasting_bytes() const;
  // Of the latest pack; a folder past a limit of the format keeps the last archive.
  pack_status status() const;

  // After every swap, f runs on d's thread (at one of its heartbeats) with the names
  // that changed. Replaces the callback set before; an empty f removes it. The
  // callback is not called once the live folder is destroyed.
  void on_change(change_callback f, async::dispatch* d = async::dispatch::current(true));

  // Archives swapped in since the first, and folders watched now. swaps() moves with
  // each swap, at the moment archive() returns the new archive.
  uint64_t swaps() const;
  uint64_t watched_folders() const;
  // 0 while the system's events tell every change; else the interval the folder is
  // polled at now.
  unsigned polling_ms() const;
  // The kind of file system the folder is on when it is one that sends no change events
  // ("9p", "NFS", "SMB", "FUSE"); null for any other (and when options.poll_ms is set).
  const char* eventless_file_system() const;

 private:
  class watcher;
  std::unique_ptr<watcher> watcher_;
  std::unique_ptr<vrx_stages::lasting_blocks> lasting_;
};

}  // namespace tool
