// What turns a request into an answer, with no socket and no event loop: the Host
// check, the cross-site check, then the routes (archives mounted at URL prefixes, owner handlers). The HTTP
// server's connections call it for each request they read; a webview adapter calls it
// for each request its view makes.
//
//   tool::http::pipeline answers;
//   answers.mount("/", std::make_shared<tool::http::archive_mount>(...));
//   answers.handle("/api/", [](const tool::http::request& r) { ... return answer; });
//   tool::http::response a = answers.answer(r);
//
// Threads: set up the routes first; after that answer and body_limit may be called
// from any number of threads at once, as far as the mounts and handlers allow it
// (archive mounts do).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tool/http/archive_mount.h"
#include "tool/http/exchange.h"
#include "tool/http/request.h"
#include "tool/http/response.h"

namespace tool::http {

// An owner's answer to a request under its prefix.
using handler = std::function<response(const request&)>;

// What an owner handler takes besides the head: a request body of at most max_body
// bytes (Content-Length or chunked); a longer one is refused with 413 before the
// handler sees it. 0 refuses every body.
struct handler_options {
  uint64_t max_body = 1 << 20;
  // The handler may be called on any of a server's threads, several at once. False: it
  // runs on the server owner's dispatcher thread only, and requests that come in on
  // another thread wait for it there (see server_options::threads).
  bool any_thread = false;
};

class pipeline {
 public:
  // Requests are answered only when their Host names host, "localhost" or one of
  // allowed (a Host-less HTTP/1.0 request too): others get 421, or 400 without a Host.
  // This keeps pages of other sites, led here by a name that resolves to this machine
  // (DNS rebinding), from reading the answers. Without a call every Host is answered,
  // as a transport that no other page can reach (a webview's own scheme) wants.
  void check_host(std::string host, std::vector<std::string> allowed = {});
  // Pages of other sites: with refuse_loads, a script, style sheet or image such a page
  // loads (Sec-Fetch-Site: cross-site with Sec-Fetch-Mode: no-cors, which the browser
  // sends without asking the server's permission) gets 403; every answer then carries
  // Cross-Origin-Resource-Policy: resource_policy unless it is empty or the route set
  // its own. Without a call neither happens.
  void guard_cross_site(bool refuse_loads, std::string resource_policy);

  // Routes: the longest prefix that matches the decoded path wins. A prefix matches the
  // path itself and everything below it ("/app" matches "/app" and "/app/x", not
  // "/apple"); a mount's own prefix without "/" is redirected to it.
  void mount(std::string prefix, std::shared_ptr<const archive_mount> archive);
  void handle(std::string prefix, handler h, handler_options options = {});
  // A route whose requests, bodies and upgrades included, are exchanges made by h
  // (tool/http/exchange.h): only a transport that streams serves it; answer() gives 500.
  void stream(std::string prefix, stream_handler h);

  // HTML pages that mounts under prefix send get insert added (the live-reload
  // client's tag; see archive_mount::page_insert). The longest such prefix wins.
  void insert_into_pages(std::string prefix, archive_mount::page_insert insert);

  // The answer to a request (its body, if any, in r.body).
  response answer(const request& r) const;
  // The answer to a request its transport could not read (status 400, 413, 431...),
  // with the fields every answer has.
  response refusal(int status) const;
  // The most body bytes the route of a request head takes: its handler's max_body, 0
  // for a mount, for no route and for a Host that is refused.
  uint64_t body_limit(const request& head) const;
  bool host_allowed(const request& r) const;
  // The route of r is an owner handler that runs on the owner's thread only
  // (handler_options::any_thread is false).
  bool runs_on_owner_thread(const request& r) const;
  // The stream route that takes a request head (after the Host check), or null.
  const stream_handler* stream_of(const request& head) const;

 private:
  struct route {
    std::string prefix;
    std::shared_ptr<const archive_mount> archive;
    handler owner;
    handler_options options;
    stream_handler streamed;
  };
  const route* route_of(const request& r) const;
  response route_answer(const request& r) const;
  bool cross_site_load(const request& r) const;
  void add_policy(response& a) const;

  bool checks_host_ = false;
  std::string host_;
  std::vector<std::string> allowed_hosts_;
  bool refuses_cross_site_loads_ = false;
  std::string resource_policy_;
  std::vector<route> routes_;
  std::vector<std::pair<std::string, archive_mount::page_insert>> page_inserts_;
};

}  // namespace tool::http
