// The server: its listener, the connections it accepted, their timeouts, and the routes
// that turn a request into an answer.
#include "tool/http/server.h"

#include <algorithm>

#include "tool/http/connection.h"

namespace tool::http {

struct server::listener : async::pipe_connection {
  listener(server* s, async::dispatch* d) : pipe_connection(d), owner(s) {}
  void handle_incoming(int status) override {
    if (owner && status == 0) owner->accept_one();
  }
  void handle_error(int code) override {
    if (owner) owner->error_ = code;
  }
  server* owner;
};

server::server(server_options options, async::dispatch* d) : options_(std::move(options)), dispatch_(d) {}

server::~server() { stop(); }

void server::mount(std::string prefix, std::shared_ptr<const archive_mount> archive) {
  routes_.push_back({std::move(prefix), std::move(archive), nullptr});
}

void server::handle(std::string prefix, handler h) { routes_.push_back({std::move(prefix), nullptr, std::move(h)}); }

void server::upgrade(std::string path, upgrade_handler h) { upgrades_.emplace_back(std::move(path), std::move(h)); }

bool server::start() {
  if (listener_) return false;
  error_ = 0;
  listener_ = new listener(this, dispatch_);
  if (!listener_->listen(string(options_.host.c_str()), options_.port, false)) return false;
  timer_ = new uv_timer_t;
  uv_timer_init(dispatch_->loop(), timer_);
  timer_->data = this;
  // The sweep runs often enough to close a connection within a quarter of its time.
  uint64_t period = std::min({options_.head_timeout_ms, options_.keep_alive_timeout_ms, options_.send_timeout_ms}) / 4;
  period = std::clamp<uint64_t>(period, 5, 1000);
  uv_timer_start(
      timer_, [](uv_timer_t* t) { static_cast<server*>(t->data)->sweep(); }, period, period);
  return true;
}

bool server::listening() const { return listener_ && listener_->state == async::pipe_connection::LISTENING; }

int server::port() const { return listener_ ? listener_->local_port() : 0; }

void server::stop() {
  if (timer_) {
    uv_timer_stop(timer_);
    uv_close(reinterpret_cast<uv_handle_t*>(timer_), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    timer_ = nullptr;
  }
  if (listener_) {
    listener_->owner = nullptr;
    listener_->close();
    listener_ = nullptr;
  }
  std::vector<tool::handle<connection>> open;
  open.swap(connections_);
  for (auto& c : open) {
    c->detach();
    c->close();
  }
}

void server::accept_one() {
  tool::handle<connection> c(new connection(this, dispatch_));
  if (!listener_->accept(c.ptr())) return;
  if (connections_.size() >= options_.max_connections) {
    c->detach();
    c->close();
    return;
  }
  connections_.push_back(std::move(c));
}

void server::forget(connection* c) {
  auto at = std::find_if(connections_.begin(), connections_.end(), [&](const auto& h) { return h.ptr() == c; });
  if (at == connections_.end()) return;
  *at = std::move(connections_.back());
  connections_.pop_back();
}

void server::sweep() {
  const uint64_t now = uv_now(dispatch_->loop());
  std::vector<connection*> late;
  for (auto& c : connections_)
    if (c->deadline() && now >= c->deadline()) late.push_back(c.ptr());
  for (connection* c : late) c->close();
}

namespace {

// The host part of a Host field: without the port, an IPv6 literal without brackets,
// in lower case.
std::string host_name(std::string_view field) {
  std::string_view name = field;
  if (!name.empty() && name[0] == '[') {
    const size_t close = name.find(']');
    name = close == std::string_view::npos ? std::string_view() : name.substr(1, close - 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

// The route's prefix covers path: equal, or followed by "/" in path.
bool covers(std::string_view prefix, std::string_view path) {
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || prefix.empty() || prefix.back() == '/' || path[prefix.size()] == '/';
}

}  // namespace

bool server::host_allowed(const request& r) const {
  const std::string* field = r.header("Host");
  // HTTP/1.1 requires Host; a 1.0 request without one is no browser's.
  if (!field) return r.version_major == 1 && r.version_minor == 0;
  const std::string name = host_name(*field);
  if (name.empty()) return false;
  if (name == "localhost" || same_token(name, options_.host)) return true;
  return std::any_of(options_.allowed_hosts.begin(), options_.allowed_hosts.end(),
                     [&](const std::string& h) { return same_token(h, name); });
}

const upgrade_handler* server::upgrade_for(const request& r) const {
  if (!host_allowed(r)) return nullptr;
  for (const auto& [path, h] : upgrades_)
    if (path == r.path) return &h;
  return nullptr;
}

response server::answer(const request& r) const {
  response a = route_answer(r);
  if (r.method == "HEAD") a.head_only = true;  // whoever answered: no body follows a HEAD
  return a;
}

response server::route_answer(const request& r) const {
  if (!host_allowed(r)) return status_response(r.header("Host") ? 421 : 400, "unknown host");
  const route* best = nullptr;
  for (const route& rt : routes_)
    if (covers(rt.prefix, r.path) && (!best || rt.prefix.size() > best->prefix.size())) best = &rt;
  if (!best) return status_response(404);
  if (best->owner) return best->owner(r);
  std::string_view rest = std::string_view(r.path).substr(best->prefix.size());
  // "/app" for the mount "/app": its index lives at "/app/".
  if (rest.empty() && !best->prefix.empty() && best->prefix.back() != '/') return folder_redirect(r);
  return best->archive->answer(r, rest);
}

}  // namespace tool::http
