#include "tool/http/live_reload.h"

#include <random>
#include <set>

#include "tool/http/live_client.h"
#include "tool/http/websocket.h"
#include "tool/url.h"

namespace tool::http {

namespace {

constexpr uint64_t page_message_limit = 4 * 1024;
constexpr uint64_t page_output_limit = 256 * 1024;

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

// 64 random bits: runs started within the same clock tick still differ.
std::string new_run_identity() {
  std::random_device random;
  const uint64_t bits = (uint64_t(random()) << 32) ^ uint64_t(random());
  static const char digits[] = "0123456789abcdef";
  std::string run(16, '0');
  for (int i = 0; i < 16; ++i) run[size_t(i)] = digits[(bits >> (60 - 4 * i)) & 15];
  return run;
}

}  // namespace

// The sessions of the pages connected now; shared with them, so that a session closing
// after the live_reload has gone finds its set.
struct live_reload::pages_set {
  std::set<websocket_session*> sessions;
  bool gone = false;  // the live_reload has gone
  std::string run;
  // Change messages sent: a page counts those it heard, so that it can tell when it
  // connects again whether it missed one.
  uint64_t told = 0;
};

live_reload::live_reload(server& web, live_folder& folder, std::string prefix, live_reload_options options)
    : folder_(folder), pages_(std::make_shared<pages_set>()) {
  pages_->run = new_run_identity();
  // The marker finds the script however a page names it ("/.treebake/live.js", "./.treebake/live.js").
  if (options.inject) web.insert_into_pages(prefix, {script_tag, ".treebake/live.js"});
  std::weak_ptr<pages_set> pages = pages_;
  web.handle(script_path, [pages](const request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      response refused = status_response(405);
      refused.set_header("Allow", "GET, HEAD");
      return refused;
    }
    auto p = pages.lock();
    if (!p) return status_response(404);
    response a;
    a.set_header("Content-Type", "text/javascript; charset=utf-8");
    a.set_header("Cache-Control", "no-cache");
    a.set_body(live_client_script(p->run, p->told));
    a.head_only = r.method == "HEAD";
    return a;
  });
  serve_websocket(web, socket_path, [pages](const request&) -> std::unique_ptr<websocket_session> {
    struct page_session : websocket_session {
      std::weak_ptr<pages_set> pages;
      void on_open() override {
        if (auto p = pages.lock()) p->sessions.insert(this);
      }
      void on_close() override {
        if (auto p = pages.lock()) p->sessions.erase(this);
      }
      // Any message asks which run this is and how many changes it has told.
      void on_text(slice<char16_t>) override {
        auto p = pages.lock();
        if (!p || p->gone) return;
        std::string answer = "{\"run\":";
        append_json_string(answer, p->run);
        answer += ",\"swaps\":" + std::to_string(p->told) + "}";
        send_text(slice<char>(answer.data(), answer.size()));
      }
    };
    auto s = std::make_unique<page_session>();
    s->pages = pages;
    // A page only asks; one that leaves what it is told unread has fallen behind for
    // good and is better closed: it reconnects, and reloads on the count it hears then.
    s->set_message_limit(page_message_limit);
    s->set_output_limit(page_output_limit);
    return s;
  });
  folder_.on_change([pages, prefix](const array<ustring>& names) {
    auto p = pages.lock();
    if (!p) return;
    ++p->told;
    const std::string text = message(prefix, names);
    for (websocket_session* s : p->sessions) s->send_text(slice<char>(text.data(), text.size()));
  });
}

live_reload::~live_reload() {
  folder_.on_change(nullptr);
  pages_->gone = true;
}

size_t live_reload::pages() const { return pages_->sessions.size(); }

const std::string& live_reload::run() const { return pages_->run; }

std::string live_reload::message(const std::string& prefix, const array<ustring>& names) {
  std::string out = "{\"changed\":[";
  for (uint64_t i = 0; i < names.length(); ++i) {
    if (i) out += ',';
    std::string path = prefix;
    if (path.empty() || path.back() != '/') path += '/';
    path += url::escape_file_path(names[int(i)].chars()).c_str();
    append_json_string(out, path);
  }
  out += "]}";
  return out;
}

}  // namespace tool::http
