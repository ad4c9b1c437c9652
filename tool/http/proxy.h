// Forwarding: requests under a prefix go to another HTTP server (a backend on this
// machine, during development), with their method, fields and body, and its answers come
// back as they arrive, WebSocket upgrades included.
//
//   tool::http::proxy_target api;
//   std::string problem;
//   if (!tool::http::read_proxy_target("http://127.0.0.1:8080", api, problem) ||
//       !tool::http::forward(web, "/api", api, {}, problem))
//     fail(problem);
//
// Each request opens its own connection to the backend, which closes it after the
// answer. Bodies stream both ways: neither side's body is held whole, and a side that
// does not take bytes stops the other (a slow client stops reading from the backend, a
// slow backend stops reading the client's upload). A backend that cannot be reached, or
// closes without an answer, gives 502; one that sends no answer head within timeout_ms
// gives 504; both with a short text naming it. Requests still pass the server's Host and
// cross-site checks, and a page of another origin (its Origin field) gets 403 unless
// allowed_origins has it; answers get the server's Cross-Origin-Resource-Policy when the
// backend sets none.
//
// Threads: the dispatcher's, as the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool/http/server.h"

namespace tool::http {

struct proxy_target {
  std::string host;       // "127.0.0.1", "::1", "localhost", a name
  int port = 80;
  std::string base_path;  // put before each request's path: "" or "/v1"
  std::string text;       // as written, for messages
};

// Reads "http://HOST[:PORT][/PATH]" (an IPv6 address in brackets); false, with what is
// wrong in problem, for anything else.
bool read_proxy_target(std::string_view text, proxy_target& out, std::string& problem);
// An address of this machine's loopback (127.0.0.0/8, ::1) or "localhost".
bool is_loopback(std::string_view host);

struct proxy_options {
  bool allow_remote = false;    // targets that are not loopback addresses
  uint64_t timeout_ms = 60000;  // from the request (or its last upload progress) to the answer head
  std::vector<std::string> allowed_origins;  // as websocket_options: "*" for every origin
};

// Mounts the forwarding of everything under prefix (as server::handle matches it) to
// target. False, with the reason in problem, for a target off this machine that options
// do not allow.
bool forward(server& web, std::string prefix, const proxy_target& target, proxy_options options,
             std::string& problem);

}  // namespace tool::http
