// What every pipe connection shares once its handle exists: state, reading, the ordered
// write queue and closing.
#include "tool/async/pipe_connection.h"

#include <utility>

namespace tool::async {

pipe_connection::pipe_connection(dispatch* d) : entity(d, told) {
  handle.any.data = this;
  tell_closed();  // a connection that never starts counts as closed
}

pipe_connection::~pipe_connection() = default;

void pipe_connection::fail(int code) {
  handle_error(code);
  close();
}

void pipe_connection::set_state(STATE s) {
  state = s;
  if (is_closed()) tell_closed();
  if (s != CONNECTED) return;
  // Sends are already gathered into one write per call or per read; holding small
  // segments back for the peer's acknowledgement would only add a round trip.
  if (!is_pipe) uv_tcp_nodelay(&handle.tcp, 1);
  int rc = read_paused ? 0 : uv_read_start(&handle.stream, on_alloc, on_read);
  if (rc < 0) return fail(rc);
  write_now();  // what was sent before the connection was up
}

void pipe_connection::pause_reading() {
  if (read_paused) return;
  read_paused = true;
  if (state == CONNECTED) uv_read_stop(&handle.stream);
}

void pipe_connection::resume_reading() {
  if (!read_paused) return;
  read_paused = false;
  if (state != CONNECTED) return;
  int rc = uv_read_start(&handle.stream, on_alloc, on_read);
  if (rc < 0) fail(rc);
}

void pipe_connection::on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  auto* c = static_cast<pipe_connection*>(h->data);
  slice<unsigned char> room = c->read_room(suggested);
  if (!room.empty()) {
    buf->base = reinterpret_cast<char*>(const_cast<unsigned char*>(room.start));
    buf->len = size_t(room.length);
    return;
  }
  // One buffer for the loop, so an idle connection holds none; it keeps its size
  // between reads, so it is not cleared again each time.
  array<unsigned char>& shared = c->dispatcher()->read_buffer;
  if (shared.length() < suggested) shared.resize(suggested);
  buf->base = reinterpret_cast<char*>(shared.elements());
  buf->len = shared.elements() ? shared.length() : 0;
}

void pipe_connection::on_read(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
  auto* c = static_cast<pipe_connection*>(s->data);
  if (c->state != CONNECTED) return;
  if (nread > 0) {
    // What handle_read sends in answer leaves in one write once it returns.
    ++c->holding_writes;
    c->handle_read(slice<unsigned char>(reinterpret_cast<unsigned char*>(buf->base), uint64_t(nread)));
    --c->holding_writes;
    c->write_now();
  } else if (nread == UV_EOF) {
    c->peer_ended = true;
    c->handle_end();
  } else if (nread < 0) {
    c->fail(int(nread));
  }
}

uint64_t pipe_connection::send(slice<unsigned char> bytes, int) { return send_parts(bytes, slice<unsigned char>()); }

pipe_connection::writes& pipe_connection::writing() {
  if (!writes_) {
    writes_ = std::make_unique<writes>();
    writes_->request.data = this;
  }
  return *writes_;
}

uint64_t pipe_connection::send_parts(slice<unsigned char> head, slice<unsigned char> body) {
  uint64_t n = head.length + body.length;
  if (n == 0 || state == CLOSING || state == CLOSED) return 0;
  writes& w = writing();
  // Blocks wait in the buffer until a write can start, and join the queue while one is
  // in flight; either way they leave in call order.
  const bool behind = write_in_flight || !w.shared_body.empty();
  byte_buffer& to = behind ? w.queue : w.buffer;
  if (!to.append(head, body)) {  // out of memory: the stream would have a hole
    fail(UV_ENOMEM);
    return n;
  }
  ++(behind ? w.blocks_queued : w.blocks_in_buffer);
  write_now();
  return n;
}

uint64_t pipe_connection::send_shared(slice<unsigned char> head, slice<unsigned char> body,
                                      std::shared_ptr<const void> owner) {
  if (write_in_flight || (writes_ && !writes_->shared_body.empty()) || body.empty()) return send_parts(head, body);
  if (state == CLOSING || state == CLOSED) return 0;
  writes& w = writing();
  if (!w.buffer.append(head)) {
    fail(UV_ENOMEM);
    return head.length + body.length;
  }
  w.shared_body = body;
  w.shared_owner = std::move(owner);
  ++w.blocks_in_buffer;
  write_now();
  return head.length + body.length;
}

void pipe_connection::write_now() {
  // Not before the connection is up, and not while a callback may still add to the write.
  if (write_in_flight || !writes_ || holding_writes || state != CONNECTED) return;
  writes& w = *writes_;
  if (w.buffer.empty() && w.shared_body.empty()) return;
  uv_buf_t bufs[2];  // not uv_buf_init, whose length is 32 bits
  unsigned count = 0;
  if (!w.buffer.empty()) {
    bufs[count].base = reinterpret_cast<char*>(w.buffer.data());
    bufs[count++].len = size_t(w.buffer.length());
  }
  if (!w.shared_body.empty()) {
    bufs[count].base = reinterpret_cast<char*>(const_cast<unsigned char*>(w.shared_body.start));
    bufs[count++].len = size_t(w.shared_body.length);
  }
  int rc = uv_write(&w.request, &handle.stream, bufs, count, on_written);
  if (rc < 0) {
    drop_writes();
    return fail(rc);
  }
  write_in_flight = true;
}

void pipe_connection::drop_writes() {
  if (!writes_) return;
  writes& w = *writes_;
  w.buffer.empty_out();
  w.queue.empty_out();
  w.shared_body = slice<unsigned char>();
  w.shared_owner.reset();
  w.blocks_in_buffer = w.blocks_queued = 0;
}

void pipe_connection::on_written(uv_write_t* req, int status) {
  auto* c = static_cast<pipe_connection*>(req->data);
  c->write_in_flight = false;
  if (status < 0) {
    c->drop_writes();
    if (c->state != CLOSING && c->state != CLOSED) c->fail(status);
    return;
  }
  // The blocks sent meanwhile come next; what the callbacks send joins them behind.
  writes& w = *c->writes_;
  uint64_t written = w.blocks_in_buffer;
  w.buffer.empty_out();
  w.shared_body = slice<unsigned char>();
  w.shared_owner.reset();
  w.buffer.swap(w.queue);
  w.blocks_in_buffer = w.blocks_queued;
  w.blocks_queued = 0;
  ++c->holding_writes;
  for (uint64_t i = 0; i < written; ++i) c->handle_write();  // one per block, in call order
  --c->holding_writes;
  c->write_now();
  c->let_go_of_writes();
  if (c->close_once_sent && !c->write_in_flight) c->close();
}

void pipe_connection::let_go_of_writes() {
  if (write_in_flight || unsent()) return;
  writes_.reset();
}

void pipe_connection::close_when_sent() {
  if (write_in_flight || unsent()) close_once_sent = true;
  else close();
}

void pipe_connection::close_after(slice<unsigned char> last) {
  if (state == CONNECTED && !write_in_flight) {
    uv_buf_t bufs[2];
    bufs[0].base = writes_ ? reinterpret_cast<char*>(writes_->buffer.data()) : nullptr;
    bufs[0].len = writes_ ? size_t(writes_->buffer.length()) : 0;
    bufs[1].base = reinterpret_cast<char*>(const_cast<unsigned char*>(last.start));
    bufs[1].len = size_t(last.length);
    uv_try_write(&handle.stream, bufs, 2);
  }
  close();
}

void pipe_connection::close() {
  if (state == NONE || state == CLOSING || state == CLOSED) return;
  state = CLOSING;
  if (lookup_pending) uv_cancel(reinterpret_cast<uv_req_t*>(&setup_->lookup));
  if (handle_ready && !uv_is_closing(&handle.any)) uv_close(&handle.any, on_closed);
  else on_closed(&handle.any);
}

void pipe_connection::on_closed(uv_handle_t* h) {
  auto* c = static_cast<pipe_connection*>(h->data);
  tool::handle<pipe_connection> keep(c);
  c->handle_close();
  c->state = CLOSED;
  c->tell_closed();
  c->drop_writes();
  c->let_go_of_writes();
}

}  // namespace tool::async
