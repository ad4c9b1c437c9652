// Live reload for a live folder served by an HTTP server: the script at
// /.treebake/live.js and the WebSocket at /.treebake/live through which it hears what
// changed. The HTML pages of the folder's mount get the script's tag as they are sent
// (unless they hold it already, or options.inject is false); a page swaps its style
// sheets, images and fonts in place when they change and reloads when anything else it
// loaded does.
//
//   tool::live_folder site(u"site");
//   web.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::following(site)));
//   tool::http::live_reload reload(web, site, "/");
//
// Each live_reload is one run with an identity of its own (run()): a page that
// connects again and finds another run (the server restarted), or another count of
// changes than it heard (it missed one), reloads. The messages name files by URL path,
// escaped ("/100%25.css"), which the script decodes as it decodes the page's own.
//
// A page's messages may be up to 4 KB long (a longer one closes its socket with 1009),
// and a page that leaves 256 KB of what it is told unread is closed: it connects again,
// and reloads on the count it hears then.
//
// The paths are the server's own: archive names never begin with ".", so no file of
// the folder is hidden by them.
//
// Threads: create, use and destroy on the server's dispatcher thread; it takes over the
// live folder's change callback.
#pragma once

#include <memory>
#include <string>

#include "tool/http/server.h"
#include "tool/live_folder.h"

namespace tool::http {

struct live_reload_options {
  // Pages under the prefix get script_tag before their </head> (see
  // archive_mount::page_insert); false: pages include the script themselves.
  bool inject = true;
};

class live_reload {
 public:
  static constexpr const char* script_path = "/.treebake/live.js";
  static constexpr const char* socket_path = "/.treebake/live";
  static constexpr const char* script_tag = "<script src=\"/.treebake/live.js\" async></script>";

  // prefix: where the folder is mounted, so that its names become URL paths. Call
  // before the server starts.
  live_reload(server& web, live_folder& folder, std::string prefix = "/", live_reload_options options = {});
  ~live_reload();
  live_reload(const live_reload&) = delete;
  live_reload& operator=(const live_reload&) = delete;

  // Pages connected now.
  size_t pages() const;
  // This run's identity: 16 hex digits, another for every live_reload made.
  const std::string& run() const;

  // The message the pages get for these names: {"changed":["/css/site.css",...]}, each
  // name escaped as a URL path under prefix.
  static std::string message(const std::string& prefix, const array<ustring>& names);

 private:
  struct pages_set;
  live_folder& folder_;
  std::shared_ptr<pages_set> pages_;
};

}  // namespace tool::http
