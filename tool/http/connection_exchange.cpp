// The connection's side of an exchange: a request to a stream route, whose body goes to
// the route as it is read and whose answer the route writes as it comes.
#include "tool/http/connection.h"

namespace tool::http {

body_sink* connection::start_exchange(const request& r) {
  const stream_handler* h = owner_ ? owner_->stream_for(r) : nullptr;
  if (!h) return nullptr;
  exchange_ = (*h)(r, *this);
  if (!exchange_) return nullptr;
  streamed_ = true;
  body_done_ = false;
  exchange_keep_alive_ = r.keep_alive;
  deadline_ = 0;
  exchange_->on_start();
  return this;
}

void connection::on_body(slice<unsigned char> bytes) {
  if (exchange_) exchange_->on_body(bytes);
}

void connection::on_body_end() {
  body_done_ = true;
  if (exchange_) exchange_->on_body_end();
}

void connection::pause_body(bool paused) {
  if (paused) pause_reading();
  else resume_reading();
}

void connection::done(bool keep_alive) {
  if (!exchange_) return;
  // A body still arriving would have to be read to its end first: closing is simpler.
  if (!keep_alive || !exchange_keep_alive_ || !body_done_ || tunnel_) closing_ = true;
  end_exchange();
  pump();
}

void connection::reply(response a) {
  if (!exchange_) return;
  const bool keep_alive = exchange_keep_alive_ && body_done_ && !a.close && !tunnel_;
  queue(std::move(a), keep_alive);
  done(keep_alive);
}

// A tunnel lasts as an upgrade does, so it takes one of the upgrades' places: past them
// it is closed, and HTTP keeps its room.
void connection::tunnel() {
  if (!exchange_ || tunnel_) return;
  if (owner_ && !owner_->take_upgrade_place()) return close();
  tunnel_ = counted_tunnel_ = true;
  deadline_ = 0;
  if (unread_.empty()) return;
  async::byte_buffer held;
  held.swap(unread_);
  exchange_->on_body(held.view());
}

// Requests held back meanwhile are read at the next write's end (the answer's last
// bytes are on their way).
void connection::end_exchange() {
  retired_.push_back(std::move(exchange_));
  body_done_ = tunnel_ = false;
  resume_reading();
  if (owner_) deadline_ = now() + owner_->options().keep_alive_timeout_ms;
}

}  // namespace tool::http
