#include "tool/vrx/folder_watch.h"

#include <cstdio>
#include <unordered_set>

namespace tool::vrx_stages {

struct folder_watch::watch {
  uv_fs_event_t handle;
  folder_watch* owner;
  std::u16string path;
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
  // Names beginning with "." are never packed: an editor's swap and temporary files.
  if (status == 0 && name && *name == '.') return;
  std::u16string path = w->path;
  if (status == 0 && name && *name) {
    path += u'/';
    path += key(ustring(name));
  }
  w->owner->changed_(path);
}

unsigned folder_watch::watch_only(const std::vector<ustring>& folders) {
  std::unordered_set<std::u16string> wanted;
  for (const ustring& f : folders) wanted.insert(key(f));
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
    std::u16string path = key(f);
    if (watches_.count(path)) continue;
    watch* w = new watch{{}, this, path};
    uv_fs_event_init(loop_, &w->handle);
    w->handle.data = w;
    const string narrow(f.chars());
    const int r = uv_fs_event_start(&w->handle, on_event, narrow.c_str(), 0);
    // Kept, stopped, so that the warning is not repeated at every pack.
    if (r != 0) fprintf(stderr, "warning: cannot watch %s for changes: %s\n", narrow.c_str(), uv_strerror(r));
    watches_[path] = w;
    ++added;
  }
  return added;
}

void folder_watch::close_all() {
  for (auto& [path, w] : watches_) close_watch(w);
  watches_.clear();
}

}  // namespace tool::vrx_stages
