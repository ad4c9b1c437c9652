// The folders of a tree watched for changes on one libuv loop, one file-system event
// handle per folder: the system watches a single folder per watch, so a tree is watched
// folder by folder and the set follows the folders as they come and go.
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

  // Watches exactly these folders from now on; returns how many watches began. A
  // folder whose watch failed is tried again, and so is one that may be another folder
  // now than when its watch began (deleted or moved, and made again at the path). A folder that
  // cannot be watched (the system's watches or instances used up) is reported once on
  // standard error; failed() counts them until a later try succeeds.
  unsigned watch_only(const std::vector<ustring>& folders);
  void close_all();
  size_t size() const { return watches_.size(); }
  size_t failed() const;

  // The kind of file system the folder is on when it sends no change events for what
  // other machines or the host change there ("9p", "NFS", "SMB", "FUSE"), else null.
  static const char* eventless_file_system(const ustring& folder);

 private:
  struct watch;
  static void on_event(uv_fs_event_t* handle, const char* name, int events, int status);
  static void close_watch(watch* w);
  watch* start(const ustring& folder, uint64_t device, uint64_t inode);

  uv_loop_t* loop_;
  changed_fn changed_;
  std::unordered_map<std::u16string, watch*> watches_;  // by folder path
  std::unordered_set<std::u16string> warned_;           // folders reported as unwatchable
};

}  // namespace tool::vrx_stages
