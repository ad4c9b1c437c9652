// The folders of a tree watched for changes on one libuv loop, one file-system event
// handle per folder: the system watches a single folder per watch, so a tree is watched
// folder by folder and the set follows the folders as they come and go.
// Internal to the library: the live folder's watcher. Used on the loop's thread only.
#pragma once

#include <uv.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/ustring.h"

namespace tool::vrx_stages {

class folder_watch {
 public:
  // Told the path of what changed: the folder and the entry's name, or the folder alone
  // when the system gave no name (the folder itself went, or a watch failed). Names
  // beginning with "." are not told: the packer never packs them.
  using changed_fn = std::function<void(const std::u16string& path)>;

  folder_watch(uv_loop_t* loop, changed_fn changed);
  // Every watch must have been closed, and the loop run until their handles closed.
  ~folder_watch() = default;
  folder_watch(const folder_watch&) = delete;
  folder_watch& operator=(const folder_watch&) = delete;

  // Watches exactly these folders from now on; returns how many watches are new.
  // A folder that cannot be watched is reported once on standard error.
  unsigned watch_only(const std::vector<ustring>& folders);
  void close_all();
  size_t size() const { return watches_.size(); }

 private:
  struct watch;
  static void on_event(uv_fs_event_t* handle, const char* name, int events, int status);
  static void close_watch(watch* w);

  uv_loop_t* loop_;
  changed_fn changed_;
  std::unordered_map<std::u16string, watch*> watches_;  // by folder path
};

}  // namespace tool::vrx_stages
