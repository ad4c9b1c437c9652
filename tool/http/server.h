// An HTTP/1.1 server on the dispatcher's TCP listener: archives mounted at URL prefixes,
// owner handlers for other paths, and paths an owner upgrades to another protocol.
//
//   tool::http::server web;                 // 127.0.0.1, a free port
//   web.mount("/", std::make_shared<tool::http::archive_mount>(
//                      tool::http::archive_mount::fixed(archive)));
//   web.handle("/api/", [](const tool::http::request& r) { ... return answer; });
//   web.start();                            // then heartbeats until web.listening()
//
// What a request is answered with comes from the server's pipeline (tool/http/pipeline.h);
// the server reads requests off sockets and writes the answers back.
//
// Safety, for a server a browser on the same machine can be led to: requests whose
// Host (or absolute-form target's host) is not the listening address, "localhost" or a
// name in allowed_hosts get 421 (DNS rebinding); two Host fields 400; a script or image
// that a page of another site loads 403 (see server_options); heads over the limits
// get 431, request bodies 413 unless an owner handler takes them (handler_options: up
// to 1 MiB by default); a connection that does not send a whole head within
// head_timeout_ms, or a body within body_timeout_ms of its head, stays idle past
// keep_alive_timeout_ms, or does not read its answers in time (send_timeout_ms), is
// closed; past max_connections a new connection is closed at
// once.
//
// Threads: create, set up, start, stop and destroy a server on its owner's dispatcher
// thread (the d it is made with), which the owner keeps driving as before. With
// server_options::threads > 1 the server runs threads of its own besides, each with a
// dispatcher, a listener and the connections it accepted; the routes are shared by all
// and must not change after start. Owner handlers and upgrades run on the owner's thread
// unless their options say any thread (handler_options, upgrade_options); archive
// mounts and stream routes run on the thread of the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tool/async/dispatch.h"
#include "tool/http/archive_mount.h"
#include "tool/http/pipeline.h"
#include "tool/http/request.h"
#include "tool/http/request_reader.h"
#include "tool/http/response.h"

namespace tool::http {

class connection;

// A connection taken over after a request head, as a WebSocket upgrade does: from the
// takeover on, every byte the peer sends goes to on_bytes and nothing is read as HTTP.
//
// Bounds, so that a peer cannot make the server hold without end: reading stops while
// more than takeover_read_pause bytes sent to the peer wait unsent, and starts again
// once they are under it (what the peer sends then waits in the system, which stops
// the peer). The idle clock (keep_alive_timeout_ms) starts again only when the takeover
// says it heard a whole unit of its protocol (channel::heard), so bytes trickled without
// ever completing one do not keep the connection: once it runs out, on_idle may send a
// probe (a WebSocket ping) that must be answered within the same time, else the
// connection closes.
class takeover {
 public:
  virtual ~takeover() = default;
  // bytes live until the call returns.
  virtual void on_bytes(slice<unsigned char> bytes) = 0;
  // The answer has been queued: what is sent from here on follows it.
  virtual void on_start() {}
  virtual void on_close() {}
  // Nothing whole heard for the idle time: true when a probe went out, false (the
  // default) to close now.
  virtual bool on_idle() { return false; }
};
constexpr uint64_t takeover_read_pause = 64 * 1024;
// What a takeover writes through; valid until on_close.
class channel {
 public:
  virtual ~channel() = default;
  // Sends after everything sent before, the upgrade's answer included.
  virtual void send(slice<unsigned char> bytes) = 0;
  // Closes the connection once everything sent has been handed to the socket.
  virtual void finish() = 0;
  // Closes it at once, dropping what waits: for a peer that does not read.
  virtual void abandon() = 0;
  // Bytes sent that wait to be handed to the socket.
  virtual uint64_t unsent() const = 0;
  // A whole unit (a frame) came from the peer: the idle clock starts again.
  virtual void heard() = 0;
};
// Called for a request to an upgrade path. Returning a takeover sends answer (a 101
// with the protocol's fields, say) and hands the connection to it; returning null sends
// answer as an ordinary HTTP answer (a refusal, say).
using upgrade_handler = std::function<std::unique_ptr<takeover>(const request&, channel&, response& answer)>;

// Where an upgrade handler and the takeovers it makes may run: any_thread, on the
// thread whose connection asked; else on the owner's dispatcher thread, to which such a
// connection is handed before the handler is called.
struct upgrade_options {
  bool any_thread = false;
};

// The cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cores();

struct server_options {
  std::string host = "127.0.0.1";         // the address to listen on
  int port = 0;                           // 0: a free port
  // Threads that accept and answer connections, each with its own dispatcher and its own
  // listening socket on the address (the system spreads new connections over them). The
  // owner's dispatcher thread is the first; 0: as many as the cores the process may run
  // on. Limits (max_connections, max_upgraded) hold for the whole server.
  unsigned threads = 1;
  // With threads > 1: one listener, on the owner's thread, hands each new connection to
  // the threads in turn, instead of a listening socket per thread. An even spread for a
  // few long connections, at a cost for each new one; used anyway where the system
  // cannot share a port.
  bool hand_round = false;
  std::vector<std::string> allowed_hosts; // Host names accepted besides host and localhost
  reader_limits limits;
  uint64_t head_timeout_ms = 10000;
  uint64_t body_timeout_ms = 30000;
  uint64_t keep_alive_timeout_ms = 60000;
  // Answers owed since the connection last had nothing to send must all be handed to
  // the socket within send_timeout_ms plus a second per min_send_rate bytes, or it is
  // closed: a client that stops reading, or reads a byte now and then, holds an answer's
  // bytes (a live folder's snapshot) no longer than that.
  uint64_t send_timeout_ms = 10000;
  uint64_t min_send_rate = 64 * 1024;
  unsigned max_connections = 1024;
  // Connections upgraded at once (WebSockets); past it, or past half of max_connections
  // when that is less, an upgrade is answered 503: upgraded connections last, and HTTP
  // keeps room beside them.
  unsigned max_upgraded = 512;
  // Pages of other sites: a no-cors request of one (Sec-Fetch-Site: cross-site with
  // Sec-Fetch-Mode: no-cors: a <script> or <img> there, which needs no permission) gets
  // 403 unless allow_cross_site_loads, and every answer carries
  // Cross-Origin-Resource-Policy: resource_policy (none when empty; a route's own field
  // wins). A server that serves other sites on purpose sets allow_cross_site_loads and
  // resource_policy = "cross-origin".
  bool allow_cross_site_loads = false;
  std::string resource_policy = "same-origin";
};

class server {
 public:
  explicit server(server_options options = {}, async::dispatch* d = async::dispatch::current(true));
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Routes, as pipeline::mount and pipeline::handle.
  void mount(std::string prefix, std::shared_ptr<const archive_mount> archive) {
    answers_.mount(std::move(prefix), std::move(archive));
  }
  void handle(std::string prefix, handler h, handler_options o = {}) {
    answers_.handle(std::move(prefix), std::move(h), o);
  }
  // As pipeline::insert_into_pages.
  void insert_into_pages(std::string prefix, archive_mount::page_insert insert) {
    answers_.insert_into_pages(std::move(prefix), std::move(insert));
  }
  // An exact decoded path whose requests go to h (see upgrade_handler).
  void upgrade(std::string path, upgrade_handler h, upgrade_options o = {});
  // As pipeline::stream: a prefix whose requests are exchanges made by h.
  void stream(std::string prefix, stream_handler h) { answers_.stream(std::move(prefix), std::move(h)); }

  // Starts listening; false when that could not even begin. The address is bound
  // after a name lookup: heartbeats until listening() (every thread's listener) or
  // failed().
  bool start();
  bool listening() const;
  // The libuv error code of a failed start (such as UV_EADDRINUSE), else 0.
  int failed() const { return error_.load(); }
  int port() const;
  // Closes the listeners and every connection, and ends the server's threads.
  void stop();
  // Of the whole server; a connection another thread accepted or closed a moment ago is
  // counted, or no longer counted, soon after.
  unsigned connection_count() const { return open_.load(); }
  unsigned upgraded_count() const { return upgraded_.load(); }
  // Threads answering once started (server_options::threads, 0 resolved).
  unsigned threads() const { return thread_count_; }

  // The answer to a request as the pipeline gives it; what a connection sends.
  response answer(const request& r) const { return answers_.answer(r); }
  const pipeline& answers() const { return answers_; }
  const upgrade_handler* upgrade_for(const request& r) const;
  bool upgrade_on_any_thread(const request& r) const;
  // The stream route that takes a request head, or null (an upgrade path is no stream).
  const stream_handler* stream_for(const request& r) const {
    return upgrade_for(r) ? nullptr : answers_.stream_of(r);
  }

  const server_options& options() const { return options_; }

 private:
  friend class connection;
  struct listener;
  struct shard;    // one thread's listener and connections (server_shard.h)
  struct mailbox;  // work posted to a thread, or dropped once it has ended
  struct upgrade_route {
    std::string path;
    upgrade_handler handler;
    upgrade_options options;
  };
  const upgrade_route* upgrade_route_for(const request& r) const;
  // The server-wide limits, taken and given back from any thread.
  bool take_connection_place();
  void give_connection_place() { --open_; }
  bool take_upgrade_place();
  void give_upgrade_place() { --upgraded_; }
  // The first thread listens: the others join it on the address it bound.
  void start_threads();
  void hand_round(int fd);

  server_options options_;
  async::dispatch* dispatch_;
  pipeline answers_;
  std::vector<upgrade_route> upgrades_;
  std::vector<std::unique_ptr<shard>> shards_;  // [0] on the owner's thread
  std::shared_ptr<mailbox> owner_mail_;         // to the owner's thread while started
  // Calls posted to the owner's thread find the server through it: null once stopped.
  std::shared_ptr<server*> alive_;
  unsigned thread_count_ = 0;
  bool hand_round_ = false;
  unsigned next_thread_ = 0;  // the thread the last connection handed round went to
  std::atomic<unsigned> open_{0};       // connections
  std::atomic<unsigned> upgraded_{0};   // connections with a takeover or a tunnel
  std::atomic<unsigned> listening_{0};  // threads other than the owner's that listen
  std::atomic<int> error_{0};
};

}  // namespace tool::http
