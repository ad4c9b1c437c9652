/*
 * Turns inotify events into two facts: which file has just been finished, handed to done_, and
 * which are still being written, kept in open_. The loop polls the descriptor and runs catch_up(),
 * which drains it; a caller may also run it directly. watches_ and folders_ map path to watch
 * descriptor and back, so they change together. Outside Linux the methods do nothing.
 */
#include "tool/vrx/write_watch.h"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace tool::vrx_stages {

namespace {

std::u16string key(const ustring& s) { return std::u16string(s.c_str(), size_t(s.length())); }

}  // namespace

write_watch::write_watch(uv_loop_t* loop, done_fn done) : loop_(loop), done_(std::move(done)) {
#ifdef __linux__
  // Non-blocking, because catch_up() reads until nothing is left and would otherwise stall the
  // loop.
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  poll_ = new uv_poll_t;
  if (uv_poll_init(loop_, poll_, fd_) != 0) {
    delete poll_;
    poll_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    return;
  }
  poll_->data = this;
  uv_poll_start(poll_, UV_READABLE, [](uv_poll_t* p, int status, int) {
    if (status == 0) static_cast<write_watch*>(p->data)->catch_up();
  });
#endif
}

void write_watch::watch_only(const std::vector<ustring>& folders) {
#ifdef __linux__
  if (fd_ < 0) return;
  std::unordered_set<std::u16string> wanted;
  for (const ustring& f : folders) wanted.insert(key(f));
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    // The kernel answers with IN_IGNORED, which catch_up() skips because the descriptor has left
    // folders_ by then.
    inotify_rm_watch(fd_, it->second);
    folders_.erase(it->second);
    it = watches_.erase(it);
  }
  for (const ustring& f : folders) {
    std::u16string path = key(f);
    if (watches_.count(path)) continue;
    const int wd = inotify_add_watch(fd_, string(f.chars()).c_str(),
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR);
    if (wd < 0) continue;
    watches_[path] = wd;
    folders_[wd] = std::move(path);
  }
#else
  (void)folders;
#endif
}

void write_watch::catch_up() {
#ifdef __linux__
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events vary in length with the padded name. Stepping on before the checks lets each
      // continue below move to the next event.
      at += ssize_t(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        open_.clear();  // what is still open is unknown: quiet decides again
        continue;
      }
      const auto folder = folders_.find(e->wd);
      if (folder == folders_.end()) continue;
      // Also sent when the folder itself is deleted; forgetting both entries lets a later
      // watch_only() add the path again.
      if (e->mask & IN_IGNORED) {
        watches_.erase(folder->second);
        folders_.erase(folder);
        continue;
      }
      // Names beginning with "." are never packed: an editor's swap and temporary files.
      if (!e->len || e->name[0] == '.' || !e->name[0]) continue;
      std::u16string path = folder->second;
      path += u'/';
      path += key(ustring(e->name));
      if (e->mask & IN_MODIFY) open_.insert(path);
      if (e->mask & IN_DELETE) open_.erase(path);
      if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        // Erased before the call, so writing() no longer counts this file inside done_.
        open_.erase(path);
        done_(path, (e->mask & IN_MOVED_TO) != 0);
      }
    }
  }
#endif
}

void write_watch::close() {
#ifdef __linux__
  if (!poll_) return;
  uv_poll_stop(poll_);
  // The descriptor is closed with the handle, once the loop has let go of it.
  poll_->data = reinterpret_cast<void*>(intptr_t(fd_));
  uv_close(reinterpret_cast<uv_handle_t*>(poll_), [](uv_handle_t* h) {
    ::close(int(reinterpret_cast<intptr_t>(h->data)));
    delete reinterpret_cast<uv_poll_t*>(h);
  });
  // A second close() now returns early, and with fd_ at -1 watch_only() does nothing and
  // catch_up() fails its first read.
  poll_ = nullptr;
  fd_ = -1;
  watches_.clear();
  folders_.clear();
  open_.clear();
#endif
}

}  // namespace tool::vrx_stages
