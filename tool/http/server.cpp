// The server: its threads, their listeners, the connections they accepted and their
// timeouts, and the limits they share.
#include "tool/http/server.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "tool/http/connection.h"
#include "tool/http/server_shard.h"

namespace tool::http {

using port_group = async::pipe_connection::port_group;

// Counts the CPUs in the affinity mask, so a process pinned to 2 of 16 cores gets 2. The fallback
// may itself report 0 when the count is unknown, hence the floor of 1 there too.
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// take() leaves -1 behind, so only a socket that nobody took is closed here.
handed_socket::~handed_socket() {
  if (fd >= 0) ::close(fd);
}

// Passes the listener's events on to its shard. shard::end() nulls part before closing, so an
// event that arrives later does nothing.
struct server::listener : async::pipe_connection {
  listener(shard* s, async::dispatch* d) : pipe_connection(d), part(s) {}
  void handle_incoming(int status) override {
    if (part && status == 0) part->accept_one();
  }
  // Only the first shard's listener starts the other threads: they need the address and port it
  // has just bound.
  void handle_listening() override {
    if (part && part->index == 0) part->owner->start_threads();
  }
  void handle_error(int code) override {
    if (part) part->owner->error_ = code;
  }
  shard* part;
};

server::server(server_options options, async::dispatch* d) : options_(std::move(options)), dispatch_(d) {
  answers_.check_host(options_.host, options_.allowed_hosts);
  answers_.guard_cross_site(!options_.allow_cross_site_loads, options_.resource_policy);
}

server::~server() { stop(); }

void server::upgrade(std::string path, upgrade_handler h, upgrade_options o) {
  upgrades_.push_back({std::move(path), std::move(h), o});
}

// Refused while shards_ is filled, which lasts until stop(), even when an earlier start failed.
bool server::start() {
  if (!shards_.empty()) return false;
  error_ = 0;
  listening_ = 0;
  thread_count_ = options_.threads ? options_.threads : usable_cores();
  hand_round_ = thread_count_ > 1 && (options_.hand_round || !async::pipe_connection::can_share_ports());
  owner_mail_ = std::make_shared<mailbox>();
  owner_mail_->open(dispatch_);
  alive_ = std::make_shared<server*>(this);
  // Reserved up front so that push_back in start_threads() cannot allocate, and so cannot throw,
  // while it holds a shard whose thread already runs.
  shards_.reserve(thread_count_);
  shards_.push_back(std::make_unique<shard>(this, 0, dispatch_));
  const port_group group = thread_count_ > 1 && !hand_round_ ? port_group::start : port_group::none;
  return shards_[0]->begin(options_.host, options_.port, group);
}

// The other threads listen on the address the first one bound (its port, when it asked
// for any), or, handed round, take what it accepts.
void server::start_threads() {
  if (shards_.size() != 1 || thread_count_ < 2) return;
  std::string address;
  const int bound_port = shards_[0]->listen->local_port();
  if (!hand_round_) {
    address = shards_[0]->listen->local_address();
    if (address.empty() || !bound_port) {
      error_ = UV_EINVAL;
      return;
    }
  }
  for (unsigned i = 1; i < thread_count_; ++i) {
    // The shard has no dispatcher yet: run() sets it to the one of the new thread.
    auto part = std::make_unique<shard>(this, i, nullptr);
    try {
      part->thread = std::thread(
          [part = part.get(), address, bound_port, group = hand_round_ ? port_group::none : port_group::join] {
            part->run(address, bound_port, group);
          });
    } catch (const std::system_error&) {  // the system has no thread to give
      // Threads started before this one keep running until stop() joins them; error_ keeps
      // listening() false meanwhile.
      error_ = UV_EAGAIN;
      return;
    }
    shards_.push_back(std::move(part));
  }
}

// listening_ leaves out the owner's thread, hence the + 1: with 4 threads it must reach 3.
bool server::listening() const {
  return !shards_.empty() && shards_[0]->listen && shards_[0]->listen->state == async::pipe_connection::LISTENING &&
         listening_.load() + 1 == thread_count_ && !error_.load();
}

int server::port() const { return shards_.empty() || !shards_[0]->listen ? 0 : shards_[0]->listen->local_port(); }

void server::stop() {
  if (shards_.empty()) return;
  // Closed first, so that the other threads can post nothing more to the owner while they wind
  // down.
  owner_mail_->close();
  *alive_ = nullptr;
  // All are asked before the first join, so the threads end side by side rather than one after
  // another.
  for (size_t i = 1; i < shards_.size(); ++i) shards_[i]->ask_to_stop();
  for (size_t i = 1; i < shards_.size(); ++i) shards_[i]->thread.join();
  shards_[0]->end();
  shards_.clear();
  owner_mail_.reset();
  alive_.reset();
  open_ = upgraded_ = listening_ = 0;
}

// Counts first and checks the old value, so two threads cannot both take the last place. With a
// limit of 1024, an old count of 1023 gets in; 1024 is refused and taken back.
bool server::take_connection_place() {
  if (open_.fetch_add(1) < options_.max_connections) return true;
  --open_;
  return false;
}

// Upgraded connections last: past their cap (and past half of max_connections), HTTP
// keeps its room.
bool server::take_upgrade_place() {
  const unsigned half = options_.max_connections / 2;
  // With max_connections 100 and max_upgraded 512 the cap is 50. With max_connections 1, half is 0
  // and the cap becomes 1, unless max_upgraded is 0, which refuses every upgrade.
  const unsigned cap = std::min(options_.max_upgraded, half ? half : 1);
  unsigned now = upgraded_.load();
  // A failed exchange reloads now, so the cap is tested again before each try and upgraded_ never
  // passes it, even briefly.
  while (now < cap)
    if (upgraded_.compare_exchange_weak(now, now + 1)) return true;
  return false;
}

// Paths match exactly, and of two routes with the same path the first added wins. The pointer
// leads into upgrades_, so it holds only while no route is added.
const server::upgrade_route* server::upgrade_route_for(const request& r) const {
  if (!answers_.host_allowed(r)) return nullptr;
  for (const upgrade_route& u : upgrades_)
    if (u.path == r.path) return &u;
  return nullptr;
}

const upgrade_handler* server::upgrade_for(const request& r) const {
  const upgrade_route* u = upgrade_route_for(r);
  return u ? &u->handler : nullptr;
}

bool server::upgrade_on_any_thread(const request& r) const {
  const upgrade_route* u = upgrade_route_for(r);
  return u && u->options.any_thread;
}

// Each new connection to the next thread in turn.
void server::hand_round(int fd) {
  // Advances before use: with 3 shards the connections go to 1, 2, 0, 1 and so on. Only the
  // owner's thread comes here, so next_thread_ needs no lock.
  next_thread_ = (next_thread_ + 1) % unsigned(shards_.size());
  if (next_thread_ == 0) return shards_[0]->adopt(fd);
  shard* part = shards_[next_thread_].get();
  // Shared because std::function must be copyable, which a sole owner of the socket is not. If the
  // post is refused, the last reference closes the socket and the place is given back.
  auto socket = std::make_shared<handed_socket>(fd);
  if (!part->mail->post([part, socket] { part->adopt(socket->take()); })) give_connection_place();
}

// One thread's part.

server::shard::shard(server* owner, unsigned index, async::dispatch* d) : owner(owner), index(index), dispatch(d) {}

server::shard::~shard() = default;

bool server::shard::begin(const std::string& host, int port, port_group group) {
  mail->open(dispatch);
  // On the heap because libuv uses the handle until its close callback has run, which may be after
  // the shard is gone; that callback deletes it.
  timer = new uv_timer_t;
  uv_timer_init(dispatch->loop(), timer);
  timer->data = this;
  // The sweep runs often enough to close a connection within a quarter of its time.
  const server_options& o = owner->options_;
  uint64_t period = std::min({o.head_timeout_ms, o.body_timeout_ms, o.keep_alive_timeout_ms, o.send_timeout_ms}) / 4;
  // The default timeouts give 10000 / 4 = 2500 ms, cut to 1000; a shortest timeout of 8 ms gives
  // 2, raised to 5.
  period = std::clamp<uint64_t>(period, 5, 1000);
  uv_timer_start(
      timer, [](uv_timer_t* t) { static_cast<shard*>(t->data)->sweep(); }, period, period);
  // Handed round, the other threads only take what the first accepts.
  if (index > 0 && owner->hand_round_) {
    ++owner->listening_;
    owner->owner_mail_->post([] {});  // the owner's loop may be waiting to see it
    return true;
  }
  listen = new listener(this, dispatch);
  listen->share_port(group);
  const bool began = listen->listen(string(host.c_str()), port, false);
  if (index > 0) {
    // The address is numeric here: the listener listens, or has failed, by now.
    if (began && listen->state == async::pipe_connection::LISTENING) ++owner->listening_;
    // Posted on success and failure alike, so that an owner waiting in its loop wakes and looks at
    // listening() and failed().
    owner->owner_mail_->post([] {});
  }
  return began;
}

void server::shard::end() {
  mail->close();
  if (timer) {
    uv_timer_stop(timer);
    uv_close(reinterpret_cast<uv_handle_t*>(timer), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    timer = nullptr;
  }
  if (listen) {
    listen->part = nullptr;
    listen->close();
    listen = nullptr;
  }
  // Emptied before the closing starts: a forget() called meanwhile finds no entry and returns, and
  // the loop below walks a list that nobody changes.
  std::vector<tool::handle<connection>> open;
  open.swap(connections);
  for (auto& c : open) {
    c->detach();
    c->close();
  }
  owner = nullptr;
}

void server::shard::run(std::string host, int port, port_group group) {
  dispatch = async::dispatch::current(true);
  if (!stopping) begin(host, port, group);
  // The stop request may have come before the mailbox opened: it is read after.
  while (!stopping) dispatch->run_for(60000);
  // Must run on this thread, whose loop the timer and sockets belong to. It also copes with a
  // begin() that was skipped, when timer and listen are null.
  end();
  async::dispatch::shutdown_current();
}

void server::shard::ask_to_stop() {
  // Set before the post, so the woken loop finds it true. If the mailbox is not open yet the post
  // is dropped, and run() sees the flag by itself.
  stopping = true;
  mail->post([] {});  // wakes the loop, which then sees stopping
}

void server::shard::accept_one() {
  if (owner->hand_round_) {
    const int fd = listen->accept_socket();
    if (fd < 0) return;
    // The place is taken before the socket is handed on, so adopt() only has to give it back on
    // failure.
    if (!owner->take_connection_place()) {
      ::close(fd);
      return;
    }
    return owner->hand_round(fd);
  }
  tool::handle<connection> c(new connection(this, dispatch));
  if (!listen->accept(c.ptr())) return;
  // Checked after accepting, so that a connection over the limit is closed at once instead of
  // waiting in the system's queue.
  if (!owner->take_connection_place()) {
    c->detach();
    c->close();
    return;
  }
  keep(std::move(c));
}

// The slot lets forget() find the connection without a search; it must equal the index in
// connections at all times.
void server::shard::keep(tool::handle<connection> c) {
  c->slot_ = connections.size();
  connections.push_back(std::move(c));
}

void server::shard::forget(connection* c, bool counted) {
  const size_t at = c->slot_;
  // A connection that is not in the list, such as one already forgotten, stops here, so its place
  // is not given back twice.
  if (at >= connections.size() || connections[at].ptr() != c) return;
  if (counted && owner) owner->give_connection_place();
  // The last entry fills the gap: forgetting slot 1 of 5 moves slot 4 to 1 and updates its slot_.
  // This changes the order of connections.
  if (at + 1 != connections.size()) {
    connections[at] = std::move(connections.back());
    connections[at]->slot_ = at;
  }
  connections.pop_back();
}

void server::shard::sweep() {
  const uint64_t now = uv_now(dispatch->loop());
  // Collected first, because expired() may lead to forget(), which would reorder connections under
  // the loop. A deadline of 0 means none is set.
  std::vector<connection*> late;
  for (auto& c : connections)
    if (c->deadline() && now >= c->deadline()) late.push_back(c.ptr());
  for (connection* c : late) c->expired();
}

void server::shard::adopt(int fd) {
  tool::handle<connection> c(new connection(this, dispatch));
  if (!c->adopt(fd)) {
    owner->give_connection_place();
    return;
  }
  keep(std::move(c));
}

void server::shard::adopt_upgrade(int fd, request head, std::string after) {
  tool::handle<connection> c(new connection(this, dispatch));
  if (!c->adopt(fd)) {
    owner->give_connection_place();
    return;
  }
  connection* taken = c.ptr();
  // Kept before the upgrade resumes, so that a forget() during it finds the connection in its
  // slot. The move empties c, hence the pointer taken above.
  keep(std::move(c));
  taken->resume_upgrade(std::move(head), std::move(after));
}

}  // namespace tool::http
