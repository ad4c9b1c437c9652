// When a save is over: the files of a set of folders that were written and then
// closed, or renamed into place, as the system tells them (inotify on Linux; elsewhere
// nothing is told and writing() is always false). The live folder packs at once when
// a file it was told of is done, and holds a pack back while one is still being
// written, so that a save made in several writes is never published half done.
// Internal to the library: the live folder's watcher. Used on the loop's thread only.
#pragma once

#include <uv.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tool/ustring.h"

namespace tool::vrx_stages {

class write_watch {
 public:
  // Told the path (folder, "/", name, as folder_watch tells it) of a file closed after
  // writing (renamed false) or renamed into one of the folders (renamed true). Names
  // beginning with "." are not told.
  using done_fn = std::function<void(const std::u16string& path, bool renamed)>;

  write_watch(uv_loop_t* loop, done_fn done);
  // close() must have been called, and the loop run until its handle closed.
  ~write_watch() = default;
  write_watch(const write_watch&) = delete;
  write_watch& operator=(const write_watch&) = delete;

  // Watches exactly these folders from now on. A folder that cannot be watched is left
  // out quietly: its saves are then found by waiting for quiet, as before.
  void watch_only(const std::vector<ustring>& folders);
  void close();

  // A file of the folders has been written and not yet closed, as far as the events
  // read so far tell; catch_up() first reads those waiting (telling what is done), so
  // that a write the loop has not yet seen counts too.
  bool writing() const { return !open_.empty(); }
  void catch_up();

 private:

  uv_loop_t* loop_;
  done_fn done_;
  int fd_ = -1;
  uv_poll_t* poll_ = nullptr;
  std::unordered_map<int, std::u16string> folders_;   // by watch descriptor
  std::unordered_map<std::u16string, int> watches_;   // by folder path
  std::unordered_set<std::u16string> open_;           // written, not yet closed
};

}  // namespace tool::vrx_stages
