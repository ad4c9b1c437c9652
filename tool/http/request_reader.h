// Reads HTTP/1.x requests out of a connection's bytes with http_parser, one request at a
// time so that answers go out in order, and refuses what this server does not take: a
// head over the size or line limit (431), a request body its route does not take or
// longer than the route takes (413; 400 when both Content-Length and Transfer-Encoding
// are given, the form request smuggling uses; 501 for a transfer coding other than
// chunked), a target that does not decode to UTF-8 without NUL (400), more than one Host
// field (400, as RFC 9112 3.2 requires), anything the parser refuses (400). After a
// refusal the stream cannot be read further: the connection closes.
// A body the owner's body_route takes is not refused: it goes to the route's sink as
// it is read, de-chunked, without being held. Else a body the body_policy allows is
// decoded by the parser into the request's body.
#pragma once

#include <http_parser.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tool/http/request.h"
#include "tool/slice.h"

namespace tool::http {

struct reader_limits {
  uint64_t max_head = 16 * 1024;  // bytes of request line and header fields
  unsigned max_header_lines = 100;
};

// The most body bytes the route of a request head takes (0: none), asked once the head
// is whole; the head's method, path and fields are filled in by then.
using body_policy = std::function<uint64_t(const request& head)>;

// Where a request's body goes as it is read: its bytes (chunked framing removed; live
// until the call returns), then its end (at once for a request without a body).
class body_sink {
 public:
  virtual ~body_sink() = default;
  virtual void on_body(slice<unsigned char> bytes) = 0;
  virtual void on_body_end() = 0;
};
// Asked once each head is whole, with the request filled in: the sink that takes its
// body as a stream, or nullptr (the body then goes by the body_policy). Runs
// inside feed; the sink must stay valid until its on_body_end.
using body_route = std::function<body_sink*(const request&)>;

// Fills raw_path, path, query and target_host from q.target as a request line gives it
// (connect: the authority form of CONNECT); false when it is no target or its path does
// not decode to UTF-8 without NUL. For a transport that gets requests in another form.
bool split_target(request& q, bool connect = false);

class request_reader {
 public:
  explicit request_reader(reader_limits limits = {}, body_policy bodies = {});
  request_reader(const request_reader&) = delete;
  request_reader& operator=(const request_reader&) = delete;

  enum class outcome {
    more,     // every byte taken, no whole request yet
    request,  // a whole request is in taken(); bytes after it were not consumed
    refused,  // the stream is unusable; refusal() is the status to answer with
  };
  struct result {
    outcome what;
    uint64_t consumed;  // bytes of the input taken
  };
  result feed(slice<unsigned char> bytes);
  void route_bodies(body_route route) { route_ = std::move(route); }

  // After outcome::request: the request, to move from; the next feed starts a new one.
  request& taken();
  // Gives back the storage of the request taken (its fields, its body, the request
  // itself), for a connection that waits idle for its next request; taken() is an
  // empty request after it. Does nothing while a request is being read.
  void release_request();
  int refusal() const { return refusal_; }
  // Bytes of a request have arrived and its head is not whole yet.
  bool in_head() const { return in_head_; }
  // The head of the request being read is whole and its body is still arriving.
  bool in_body() const { return in_body_; }
  // True once after a head that asked "Expect: 100-continue" and whose body is taken:
  // the client waits for the interim answer before it sends the body.
  bool take_continue() { return std::exchange(continue_, false); }
  // The request just taken asked to upgrade the connection (Upgrade and Connection:
  // upgrade): bytes after it belong to the new protocol, not to HTTP.
  bool upgrade() const { return upgrade_; }

 private:
  static const http_parser_settings& settings();
  static int on_message_begin(http_parser* p);
  static int on_url(http_parser* p, const char* at, size_t n);
  static int on_header_field(http_parser* p, const char* at, size_t n);
  static int on_header_value(http_parser* p, const char* at, size_t n);
  static int on_headers_complete(http_parser* p);
  static int on_body(http_parser* p, const char* at, size_t n);
  static int on_message_complete(http_parser* p);
  int refuse(int status);
  bool within_head(const char* end);
  bool finish_target();

  http_parser parser_;
  reader_limits limits_;
  body_policy bodies_;
  uint64_t body_limit_ = 0;
  // Made when a request begins; an idle reader may hold none (release_request).
  std::unique_ptr<request> request_;
  bool in_value_ = false;
  bool in_head_ = false;
  bool in_body_ = false;
  bool continue_ = false;
  bool upgrade_ = false;
  bool complete_ = false;  // a request ended in the running feed
  bool has_length_ = false, has_transfer_ = false;
  int refusal_ = 0;
  // Where the current head began, counted over the bytes fed so far, and where the
  // bytes of the running feed start in that count.
  uint64_t head_start_ = 0, fed_before_ = 0;
  const char* chunk_ = nullptr;
  body_route route_;
  body_sink* sink_ = nullptr;  // the running request's body goes there
};

}  // namespace tool::http
