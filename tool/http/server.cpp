// The server: its listener, the connections it accepted and their timeouts.
#include "tool/http/server.h"

#include <sched.h>

#include <algorithm>
#include <thread>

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

server::server(server_options options, async::dispatch* d) : options_(std::move(options)), dispatch_(d) {
  answers_.check_host(options_.host, options_.allowed_hosts);
  answers_.guard_cross_site(!options_.allow_cross_site_loads, options_.resource_policy);
}

server::~server() { stop(); }

void server::upgrade(std::string path, upgrade_handler h, upgrade_options o) {
  (void)o;
  upgrades_.emplace_back(std::move(path), std::move(h));
}

unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool server::start() {
  if (listener_) return false;
  error_ = 0;
  listener_ = new listener(this, dispatch_);
  if (!listener_->listen(string(options_.host.c_str()), options_.port, false)) return false;
  timer_ = new uv_timer_t;
  uv_timer_init(dispatch_->loop(), timer_);
  timer_->data = this;
  // The sweep runs often enough to close a connection within a quarter of its time.
  uint64_t period = std::min({options_.head_timeout_ms, options_.body_timeout_ms, options_.keep_alive_timeout_ms,
                              options_.send_timeout_ms}) /
                    4;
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
  upgraded_ = 0;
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
  for (connection* c : late) c->expired();
}

bool server::upgrade_room() const {
  const unsigned half = options_.max_connections / 2;
  return upgraded_ < std::min(options_.max_upgraded, half ? half : 1);
}

const upgrade_handler* server::upgrade_for(const request& r) const {
  if (!answers_.host_allowed(r)) return nullptr;
  for (const auto& [path, h] : upgrades_)
    if (path == r.path) return &h;
  return nullptr;
}

}  // namespace tool::http
