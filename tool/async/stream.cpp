// What every pipe connection shares once its handle exists: state, reading, the ordered
// write queue and closing.
#include "tool/async/pipe_connection.h"

namespace tool::async {

pipe_connection::pipe_connection(dispatch* d) : entity(d) {
  handle.any.data = this;
  lookup.data = connect_request.data = write_request.data = this;
}

pipe_connection::~pipe_connection() = default;

void pipe_connection::fail(int code) {
  handle_error(code);
  close();
}

void pipe_connection::set_state(STATE s) {
  state = s;
  if (s != CONNECTED) return;
  int rc = uv_read_start(&handle.stream, on_alloc, on_read);
  if (rc < 0) fail(rc);
}

void pipe_connection::on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  auto* c = static_cast<pipe_connection*>(h->data);
  // The buffer keeps its size between reads, so it is not cleared again each time.
  if (c->read_buffer.length() < suggested) c->read_buffer.resize(suggested);
  buf->base = reinterpret_cast<char*>(c->read_buffer.elements());
  buf->len = c->read_buffer.elements() ? c->read_buffer.length() : 0;
}

void pipe_connection::on_read(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
  auto* c = static_cast<pipe_connection*>(s->data);
  if (c->state != CONNECTED) return;
  if (nread > 0) {
    c->handle_read(slice<unsigned char>(reinterpret_cast<unsigned char*>(buf->base), uint64_t(nread)));
  } else if (nread == UV_EOF) {
    c->peer_ended = true;
    c->close();
  } else if (nread < 0) {
    c->fail(int(nread));
  }
}

uint64_t pipe_connection::send(slice<unsigned char> bytes, int) {
  if (bytes.empty()) return 0;
  array<unsigned char> block;
  block.append(bytes);
  if (block.length() != bytes.length) {  // out of memory: nothing can be sent any more
    fail(UV_ENOMEM);
    return bytes.length;
  }
  if (write_buffer.empty()) {
    write_buffer.push(std::move(block));
    write_blocks();
  } else {
    write_queue.push(std::move(block));
  }
  return bytes.length;
}

// One write of every block in write_buffer, in order.
void pipe_connection::write_blocks() {
  if (state == NONE || state == CLOSING || state == CLOSED) {
    write_buffer.clear();
    write_queue.clear();
    return;
  }
  uint64_t n = write_buffer.length();
  uv_buf_t few[16];
  array<uv_buf_t> many;
  uv_buf_t* bufs = few;
  if (n > 16) {
    many.resize(n);
    bufs = many.elements();
  }
  for (uint64_t i = 0; i < n; ++i) {
    array<unsigned char>& b = write_buffer.elements()[i];
    bufs[i] = uv_buf_init(reinterpret_cast<char*>(b.elements()), unsigned(b.length()));
  }
  int rc = uv_write(&write_request, &handle.stream, bufs, unsigned(n), on_written);
  if (rc < 0) {
    write_buffer.clear();
    fail(rc);
  }
}

void pipe_connection::on_written(uv_write_t* req, int status) {
  auto* c = static_cast<pipe_connection*>(req->data);
  if (status < 0) {
    c->write_buffer.clear();
    c->write_queue.clear();
    if (c->state != CLOSING && c->state != CLOSED) c->fail(status);
    return;
  }
  c->handle_write();
  c->write_buffer.clear();
  if (!c->write_queue.empty()) {
    // Everything queued meanwhile leaves in one write, still in call order.
    c->write_buffer = std::move(c->write_queue);
    c->write_blocks();
  }
}

void pipe_connection::close() {
  if (state == NONE || state == CLOSING || state == CLOSED) return;
  state = CLOSING;
  if (lookup_pending) uv_cancel(reinterpret_cast<uv_req_t*>(&lookup));
  if (handle_ready && !uv_is_closing(&handle.any)) uv_close(&handle.any, on_closed);
  else on_closed(&handle.any);
}

void pipe_connection::on_closed(uv_handle_t* h) {
  auto* c = static_cast<pipe_connection*>(h->data);
  tool::handle<pipe_connection> keep(c);
  c->handle_close();
  c->state = CLOSED;
  c->write_buffer.clear();
  c->write_queue.clear();
}

}  // namespace tool::async
