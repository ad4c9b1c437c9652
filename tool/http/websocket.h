// The server side of RFC 6455 on the HTTP server: an owner-chosen path upgrades to a
// WebSocket, with the owner interface of the client connection (messages, send, close,
// the same length limits) over the frame reader and writer both ends share.
//
//   struct echo : tool::http::websocket_session {
//     void on_text(tool::slice<char16_t> text) override { send_text(text); }
//   };
//   tool::http::serve_websocket(web, "/chat", [](const tool::http::request&) {
//     return std::make_unique<echo>();
//   });
//
// The opening handshake is checked as RFC 6455 asks of a server (GET, Upgrade and
// Connection, a 16-byte key, version 13, else 400 or 426). A browser's upgrade must
// come from the server's own origin ("http://" and the Host it asked for) or one the
// owner allows: a page on another site must not reach the program (403). Requests
// without Origin come from programs, not pages, and are accepted.
//
// Frames from the client must be masked; an unmasked one, like any frame RFC 6455
// forbids, fails the connection with a close frame (1002) and closes it.
//
// Bounds: while more than takeover_read_pause bytes (64 KB) wait to reach a client,
// nothing more is read from it (its pings and messages would only add answers), and a
// message sent while more than the output limit waits closes the session. A client that
// sends no whole frame for the server's keep_alive_timeout_ms is pinged, and closed
// when no frame (the pong, say) comes within that time again.
//
// Threads: a session lives on the server owner's dispatcher thread (with
// websocket_options::any_thread, on the thread of its connection); its owner uses it
// there and only until on_close, after which the server deletes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tool/async/websocket_protocol.h"
#include "tool/http/server.h"
#include "tool/slice.h"
#include "tool/ustring.h"

namespace tool::http {

class websocket_session {
 public:
  enum opcode_t { TEXT = 1, BINARY = 2 };
  // Why the session failed, as the client connection tells it.
  enum error_kind { NO_ERROR = 0, LIMIT_ERROR, UTF8_ERROR, PROTOCOL_ERROR, TRANSPORT_ERROR };

  websocket_session() { frames_.limit = default_message_limit; }
  virtual ~websocket_session() = default;
  websocket_session(const websocket_session&) = delete;
  websocket_session& operator=(const websocket_session&) = delete;

  // The upgrade was accepted; sends from here on reach the client.
  virtual void on_open() {}
  // Payloads live until the callback returns.
  virtual void on_text(slice<char16_t> text) { (void)text; }
  virtual void on_data(slice<unsigned char> data) { (void)data; }
  // The connection has closed; close_code and close_reason tell what the client's close
  // frame said (0 and empty when none came). The session is deleted after this.
  virtual void on_close() {}
  // Every error closes the session; on_close follows.
  virtual void on_error(slice<char> message) { (void)message; }

  // One final frame; false, with nothing sent, once closing (a close frame sent or
  // received), and when more than the output limit already waits unsent: the client
  // does not read, and the session fails with LIMIT_ERROR and closes at once.
  bool send_message(slice<unsigned char> payload, opcode_t opcode);
  bool send_text(slice<char> text);       // false when it is not UTF-8
  bool send_text(slice<char16_t> text);   // false for a lone surrogate
  // Starts the closing handshake; the connection closes when the client answers.
  bool send_close(int code = async::ws_close_normal, slice<char> reason = slice<char>());
  // Largest frame or message accepted; a longer one fails the session with 1009. A
  // client's messages are held whole until they end, so the default is far below the
  // client connection's: 16 MB.
  static constexpr uint64_t default_message_limit = 16 << 20;
  void set_message_limit(uint64_t bytes) { frames_.limit = bytes; }
  // The most that may wait unsent when a message is sent (see send_message).
  static constexpr uint64_t default_output_limit = 16 << 20;
  void set_output_limit(uint64_t bytes) { output_limit_ = bytes; }
  // Bytes sent that wait to be handed to the socket.
  uint64_t waiting() const { return out_ ? out_->unsent() : 0; }

  error_kind error = NO_ERROR;
  int close_code = 0;
  string close_reason;

 private:
  friend class session_takeover;
  void received(slice<unsigned char> bytes);
  bool act(int opcode, slice<unsigned char> payload);
  void fail(error_kind kind, const char* why, int code);
  bool ping_idle();

  channel* out_ = nullptr;
  async::websocket_frame_reader frames_{async::websocket_role::server};
  bool close_sent_ = false;
  uint64_t output_limit_ = default_output_limit;
};

struct websocket_options {
  // Origins accepted besides the server's own, as browsers send them
  // ("http://example.com:8080"); "*" accepts every origin.
  std::vector<std::string> allowed_origins;
  // make and the sessions it makes may run on any of the server's threads (a session
  // stays on the thread of its connection); by default they run on the owner's thread.
  bool any_thread = false;
};

// Makes the session for an accepted upgrade of request; null refuses it (403).
using session_maker = std::function<std::unique_ptr<websocket_session>(const request&)>;

// Upgrades requests for the exact decoded path to WebSocket sessions made by make.
void serve_websocket(server& web, std::string path, session_maker make, websocket_options options = {});

}  // namespace tool::http
