// The heads a forwarding route writes, as pure functions of what it read: the request
// for the backend and the answer for the client. Hop-by-hop fields (RFC 9110 7.6.1:
// Connection, the fields it names, Proxy-Connection, Keep-Alive, TE, Transfer-Encoding,
// Upgrade) stay on their own hop; the backend hears who asked through Forwarded and
// X-Forwarded-For, -Host and -Proto; each side gets the framing its body goes with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/http/request.h"

namespace tool::http {

using header_list = std::vector<std::pair<std::string, std::string>>;

// Whether a field is hop-by-hop: one of RFC 9110's, or named in connection (the
// Connection fields' values joined with ", ").
bool hop_by_hop(std::string_view name, std::string_view connection);

// Where a request goes: the backend's Host field ("127.0.0.1:8080"), a path its
// targets are put under ("" or "/base"), and the client's address and scheme.
struct forward_context {
  std::string backend_host;
  std::string base_path;
  std::string client;          // "127.0.0.1", "::1"; empty when unknown
  std::string proto = "http";
};

// The request's head for the backend. Its body, if any, follows with the request's own
// Content-Length, or chunked when the client sent it chunked (it was read de-chunked).
// The backend closes the connection after its answer, except after an upgrade it accepts.
std::string backend_request_head(const request& r, const forward_context& c);

// How a body goes to the client.
enum class body_framing {
  none,         // no body: HEAD, 1xx, 204, 304
  length,       // the backend's Content-Length, bytes as they come
  chunked,      // the backend's body re-chunked as it comes (it had no length)
  until_close,  // for an HTTP/1.0 client: the body ends with the connection
};

// The backend's answer head as read.
struct backend_head {
  int status = 0;
  std::string reason;
  header_list headers;
  bool has_length = false;  // a Content-Length the parser took (no Transfer-Encoding)
};

// The client's answer head for the backend's, its framing, and whether the client's
// connection may stay open after it (when its request allowed that).
struct client_head {
  std::string text;
  body_framing framing = body_framing::none;
  bool keep_alive = false;
};
client_head client_response_head(const backend_head& b, const request& r);

}  // namespace tool::http
