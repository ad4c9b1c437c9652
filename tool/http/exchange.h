// A request a route takes as a stream, as forwarding does: the request's body reaches
// the route as it is read, and the route writes its answer, head and framing included,
// as it comes. The HTTP connection is the one channel; a transport that cannot stream
// (a webview's scheme handler) does not serve such routes.
//
// Threads: an exchange and its channel live on the connection's dispatcher thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tool/http/request.h"
#include "tool/http/response.h"
#include "tool/slice.h"

namespace tool::http {

class exchange {
 public:
  virtual ~exchange() = default;
  // The exchange holds the connection; the request's head has been read.
  virtual void on_start() = 0;
  // The request's body, framing removed; after tunnel(), every byte the client sends.
  // bytes live until the call returns.
  virtual void on_body(slice<unsigned char> bytes) = 0;
  // The request's body has ended (at once when it has none).
  virtual void on_body_end() {}
  // Bytes sent have been handed to the socket: for a route that stopped its own source
  // while unsent() was high.
  virtual void on_drained() {}
  // The client's connection has closed; the exchange is deleted after this.
  virtual void on_close() {}
};

// What an exchange writes through; valid until on_close, and until done or reply.
class exchange_channel {
 public:
  virtual ~exchange_channel() = default;
  // Sends after everything sent before (earlier answers on the connection included).
  virtual void send(slice<unsigned char> bytes) = 0;
  // Closes the connection once everything sent has been handed to the socket.
  virtual void finish() = 0;
  // Bytes sent and not yet handed to the socket.
  virtual uint64_t unsent() const = 0;
  // Stops (true) or resumes handing the body to on_body, for a sink that is full.
  virtual void pause_body(bool paused) = 0;
  // The answer has been sent whole (call it after the last send). keep_alive: the
  // connection reads the next request once the body has ended; else it closes once
  // everything is out.
  virtual void done(bool keep_alive) = 0;
  // Sends a as the whole answer, as a route's answer goes (with Date, Content-Length,
  // Connection), and is done.
  virtual void reply(response a) = 0;
  // From now on the connection is a byte tunnel: what the client sends goes to on_body.
  virtual void tunnel() = 0;
  // The client's address ("127.0.0.1"), empty when unknown.
  virtual std::string peer_address() const = 0;
};

// Takes a request under a stream route's prefix; returns the exchange that answers it.
using stream_handler = std::function<std::unique_ptr<exchange>(const request&, exchange_channel&)>;

}  // namespace tool::http
