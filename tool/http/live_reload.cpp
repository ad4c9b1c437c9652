#include "tool/http/live_reload.h"

#include <set>

#include "tool/http/websocket.h"

namespace tool::http {

namespace {

// Waits for the server's word of a change; swaps the style sheets that changed, and
// reloads when anything else that the page loaded changed. Paths compare as the archive
// does: decoded and without letter case, a folder standing for its index.
const char script[] = R"js(// Live reload: the server says which files changed.
(() => {
  const key = (path) => {
    let p = decodeURIComponent(path).toLowerCase();
    if (p.endsWith("/")) p += "index.html";
    return p;
  };
  const same = (url) => new URL(url, location.href).origin === location.origin;
  const loaded = () => {
    const paths = new Set([key(location.pathname)]);
    for (const e of performance.getEntriesByType("resource"))
      if (same(e.name)) paths.add(key(new URL(e.name).pathname));
    for (const l of document.querySelectorAll("link[rel~=stylesheet]"))
      if (same(l.href)) paths.add(key(new URL(l.href, location.href).pathname));
    return paths;
  };
  const swap = (paths) => {
    for (const link of document.querySelectorAll("link[rel~=stylesheet]")) {
      const url = new URL(link.href, location.href);
      if (!same(url) || !paths.includes(key(url.pathname))) continue;
      url.searchParams.set("treebake-live", String(Date.now()));
      const next = link.cloneNode();
      next.href = url.href;
      next.onload = next.onerror = () => link.remove();
      link.after(next);
    }
  };
  let swaps = null;  // the server's count of changes when the page last heard it
  const connect = () => {
    const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/.treebake/live");
    ws.onopen = () => ws.send("swaps?");
    ws.onmessage = (event) => {
      const said = JSON.parse(event.data);
      if ("swaps" in said) {
        if (swaps !== null && said.swaps !== swaps) location.reload();  // missed while away
        swaps = said.swaps;
        return;
      }
      if (swaps !== null) swaps++;
      const seen = loaded();
      const touched = said.changed.map(key).filter((p) => seen.has(p));
      if (!touched.length) return;
      if (touched.every((p) => p.endsWith(".css"))) swap(touched);
      else location.reload();
    };
    ws.onclose = () => setTimeout(connect, 1000);
    window.treebakeLive = ws;
  };
  connect();
})();
)js";

void append_json_string(std::string& out, const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += char(c);
    }
  }
  out += '"';
}

}  // namespace

// The sessions of the pages connected now; shared with them, so that a session closing
// after the live_reload has gone finds its set.
struct live_reload::pages_set {
  std::set<websocket_session*> sessions;
  const live_folder* folder;  // null once the live_reload has gone
};

live_reload::live_reload(server& web, live_folder& folder, std::string prefix)
    : folder_(folder), pages_(std::make_shared<pages_set>(pages_set{{}, &folder})) {
  web.handle(script_path, [](const request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      response refused = status_response(405);
      refused.set_header("Allow", "GET, HEAD");
      return refused;
    }
    response a;
    a.set_header("Content-Type", "text/javascript; charset=utf-8");
    a.set_header("Cache-Control", "no-cache");
    a.set_body(script);
    a.head_only = r.method == "HEAD";
    return a;
  });
  std::weak_ptr<pages_set> pages = pages_;
  serve_websocket(web, socket_path, [pages](const request&) -> std::unique_ptr<websocket_session> {
    struct page_session : websocket_session {
      std::weak_ptr<pages_set> pages;
      void on_open() override {
        if (auto p = pages.lock()) p->sessions.insert(this);
      }
      void on_close() override {
        if (auto p = pages.lock()) p->sessions.erase(this);
      }
      // Any message asks how many times the archive has changed; a page that reconnects
      // and hears another count than before has missed a change.
      void on_text(slice<char16_t>) override {
        auto p = pages.lock();
        if (!p || !p->folder) return;
        const std::string answer = "{\"swaps\":" + std::to_string(p->folder->swaps()) + "}";
        send_text(slice<char>(answer.data(), answer.size()));
      }
    };
    auto s = std::make_unique<page_session>();
    s->pages = pages;
    return s;
  });
  folder_.on_change([pages, prefix](const array<ustring>& names) {
    auto p = pages.lock();
    if (!p) return;
    const std::string text = message(prefix, names);
    for (websocket_session* s : p->sessions) s->send_text(slice<char>(text.data(), text.size()));
  });
}

live_reload::~live_reload() {
  folder_.on_change(nullptr);
  pages_->folder = nullptr;
}

size_t live_reload::pages() const { return pages_->sessions.size(); }

std::string live_reload::message(const std::string& prefix, const array<ustring>& names) {
  std::string out = "{\"changed\":[";
  for (uint64_t i = 0; i < names.length(); ++i) {
    if (i) out += ',';
    std::string path = prefix;
    if (path.empty() || path.back() != '/') path += '/';
    path += string(names[int(i)].chars()).c_str();
    append_json_string(out, path);
  }
  out += "]}";
  return out;
}

}  // namespace tool::http
