// One connection from a forwarding route to its backend: it sends the request as it is
// given and reads the answer with http_parser, reporting the head, the body (framing
// removed) and the end as they arrive. After an upgrade the backend accepted (101),
// bytes pass as they are.
//
// Lifetime: an entity (create with new, hold with tool::handle); the owner calls detach
// before it stops listening. Threads: the dispatcher's, as every pipe connection.
#pragma once

#include <http_parser.h>

#include <cstdint>

#include "tool/async/pipe_connection.h"
#include "tool/http/proxy_headers.h"

namespace tool::http {

class backend_listener {
 public:
  virtual ~backend_listener() = default;
  virtual void on_backend_connected() {}
  // A whole answer head; 1xx interim heads come before the final one.
  virtual void on_backend_head(const backend_head& head) = 0;
  // Body bytes (or tunnel bytes after a 101); live until the call returns.
  virtual void on_backend_body(slice<unsigned char> bytes) = 0;
  // The answer has ended whole.
  virtual void on_backend_end() = 0;
  // The connection closed without a whole answer: error is libuv's code (0 when the
  // backend just closed, or sent what the parser refused).
  virtual void on_backend_failed(int error) = 0;
  // Bytes sent to the backend have been handed to the system.
  virtual void on_backend_drained() {}
};

class backend_connection : public async::pipe_connection {
 public:
  backend_connection(backend_listener* owner, bool head_request, async::dispatch* d);
  void detach() { owner_ = nullptr; }

  void handle_connect() override;
  void handle_read(slice<unsigned char> bytes) override;
  void handle_end() override;
  void handle_write() override;
  void handle_error(int code) override { error_ = code; }
  void handle_close() override;

 private:
  static int on_status(http_parser* p, const char* at, size_t n);
  static int on_header_field(http_parser* p, const char* at, size_t n);
  static int on_header_value(http_parser* p, const char* at, size_t n);
  static int on_headers_complete(http_parser* p);
  static int on_body(http_parser* p, const char* at, size_t n);
  static int on_message_complete(http_parser* p);
  void parse(const char* bytes, size_t n);

  backend_listener* owner_;
  bool head_request_;
  http_parser parser_;
  http_parser_settings settings_;
  backend_head head_;
  bool in_value_ = false;
  bool complete_ = false;  // the final answer has ended
  bool tunnel_ = false;
  int error_ = 0;
};

}  // namespace tool::http
