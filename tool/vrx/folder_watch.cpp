#include "tool/vrx/folder_watch.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdio>

#include "tool/printable.h"

namespace tool::vrx_stages {

struct folder_watch::watch {
  uv_fs_event_t handle;
  folder_watch* owner;
  std::u16string path;
  uint64_t device = 0, inode = 0;  // of the folder the watch began on
  bool failed = false;
  // The system names the folder itself, by its last name, when it is deleted or moved:
  // a new folder at the path may then have the freed inode, and the watch is made again.
  std::string last_name;
  bool self_event = false;
};

namespace {

std::u16string key(const ustring& s) { return std::u16string(s.c_str(), size_t(s.length())); }

}  // namespace

void folder_watch::close_watch(watch* w) {
  uv_fs_event_stop(&w->handle);
  uv_close(reinterpret_cast<uv_handle_t*>(&w->handle), [](uv_handle_t* h) { delete static_cast<watch*>(h->data); });
}

folder_watch::folder_watch(uv_loop_t* loop, changed_fn changed) : loop_(loop), changed_(std::move(changed)) {}

void folder_watch::on_event(uv_fs_event_t* handle, const char* name, int, int status) {
  watch* w = static_cast<watch*>(handle->data);
  if (status != 0 || !name || name == w->last_name) w->self_event = true;
  // Names beginning with "." are never packed: an editor's swap and temporary files.
  if (status == 0 && name && *name == '.') return;
  std::u16string path = w->path;
  if (status == 0 && name && *name) {
    path += u'/';
    path += key(ustring(name));
  }
  w->owner->changed_(path);
}

folder_watch::watch* folder_watch::start(const ustring& folder, uint64_t device, uint64_t inode) {
  const string narrow(folder.chars());
  const std::string path(narrow.c_str(), size_t(narrow.length()));
  watch* w = new watch{{}, this, key(folder), device, inode, false, path.substr(path.rfind('/') + 1), false};
  uv_fs_event_init(loop_, &w->handle);
  w->handle.data = w;
  const int r = uv_fs_event_start(&w->handle, on_event, narrow.c_str(), 0);
  // Kept, stopped, and tried again at the next call; the warning is not repeated.
  w->failed = r != 0;
  if (r != 0 && warned_.insert(w->path).second)
    fprintf(stderr, "warning: cannot watch %s for changes: %s; polling it instead\n", printable(folder.chars()).c_str(),
            uv_strerror(r));
  if (r == 0) warned_.erase(w->path);
  return w;
}

unsigned folder_watch::watch_only(const std::vector<ustring>& folders) {
  std::unordered_map<std::u16string, const ustring*> wanted;
  for (const ustring& f : folders) wanted.emplace(key(f), &f);
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    close_watch(it->second);
    it = watches_.erase(it);
  }
  unsigned added = 0;
  for (const ustring& f : folders) {
    const std::u16string path = key(f);
    struct stat info {};
    const bool there = stat(string(f.chars()).c_str(), &info) == 0;
    auto at = watches_.find(path);
    if (at != watches_.end()) {
      watch* w = at->second;
      const bool same = there && uint64_t(info.st_dev) == w->device && uint64_t(info.st_ino) == w->inode;
      if (same && !w->failed && !w->self_event) continue;
      close_watch(w);
      watches_.erase(at);
    }
    watch* w = start(f, uint64_t(info.st_dev), uint64_t(info.st_ino));
    watches_[path] = w;
    added += !w->failed;
  }
  return added;
}

size_t folder_watch::failed() const {
  size_t n = 0;
  for (const auto& [path, w] : watches_) n += w->failed;
  return n;
}

const char* folder_watch::eventless_file_system(const ustring& folder) {
  struct statfs info;
  if (statfs(string(folder.chars()).c_str(), &info) != 0) return nullptr;
  // The kernel's magic numbers (linux/magic.h, fs/smb): 9p is how WSL2 shows Windows
  // drives; virtiofs and the mounts of Docker Desktop report FUSE's.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021997: return "9p";
    case 0x6969: return "NFS";
    case 0xFF534D42: case 0xFE534D42: case 0x517B: return "SMB";
    case 0x65735546: return "FUSE";
    default: return nullptr;
  }
}

void folder_watch::close_all() {
  for (auto& [path, w] : watches_) close_watch(w);
  watches_.clear();
}

}  // namespace tool::vrx_stages
