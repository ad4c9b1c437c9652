// A WebSocket client (RFC 6455, version 13) over a TCP pipe connection: the opening
// handshake, then text and binary messages in frames, and the closing handshake.
//
//   struct echo : tool::async::websocket_connection {
//     void on_connect() override { send_message(bytes, TEXT); }
//     void on_text(tool::slice<char16_t> text) override { ... }
//   };
//   auto* ws = new echo;           // on the thread that runs the dispatcher
//   ws->open("ws://127.0.0.1:8080/chat?room=1");
#pragma once

#include "tool/async/pipe_connection.h"
#include "tool/async/websocket_protocol.h"
#include "tool/url.h"

namespace tool::async {

class websocket_connection : public pipe_connection {
 public:
  enum opcode_t { CONTINUATION = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };
  // Why the connection failed, beside the text given to on_error.
  enum error_kind {
    NO_ERROR = 0,
    LIMIT_ERROR,      // a frame or message above set_message_limit (closed with 1009)
    UTF8_ERROR,       // text or a close reason that is not UTF-8 (closed with 1007)
    PROTOCOL_ERROR,   // a frame RFC 6455 forbids (closed with 1002)
    TRANSPORT_ERROR,  // the connection itself: lookup, connect, read, write, end of stream
    HANDSHAKE_ERROR,  // the server's answer to the opening handshake was refused
  };

  explicit websocket_connection(dispatch* d = dispatch::current(true)) : pipe_connection(d) {}
  ~websocket_connection() override;

  // Connects to a "ws://host[:port]/path?query" URL (port 80 when none is given), with
  // masked frames. False for another scheme or a missing host (nothing else happens),
  // and for a port outside 1-65535 or a lookup that could not start (on_error and
  // on_close follow).
  bool open(const char* url_text);
  // Sends one final frame. Frames sent before the handshake is answered are held and
  // leave, in order, once it is. False, with nothing sent, before open() or after it
  // returned false, once the connection is closed or closing (a close frame sent or
  // received), and when more than the output limit already waits unsent: the server
  // does not read, and the connection fails with LIMIT_ERROR.
  bool send_message(slice<unsigned char> payload, opcode_t opcode);
  // One text message, from UTF-8 (false when it is not UTF-8) or from UTF-16 (false for
  // a lone surrogate).
  bool send_text(slice<char> text);
  bool send_text(slice<char16_t> text);
  // Starts the closing handshake: a close frame with code (1000-4999 as RFC 6455 allows)
  // and up to 123 bytes of reason. The connection closes when the server's close frame
  // answers or the server ends it; close() ends it at once. False when no close frame
  // can be sent (a bad code, not yet open, already closing).
  bool send_close(int code = ws_close_normal, slice<char> reason = slice<char>());
  // How long open() may take to an accepted handshake (the lookup, the connection and
  // the server's answer); past it the connection fails with HANDSHAKE_ERROR. 0: no
  // limit. Set before open().
  static constexpr uint64_t default_handshake_timeout_ms = 10000;
  void set_handshake_timeout(uint64_t ms) { handshake_timeout_ms = ms; }
  // Largest frame or message accepted from the server; a longer one is an error and closes.
  void set_message_limit(uint64_t bytes) { frames.limit = bytes; }
  // Output bounds, so that a server which sends but does not read cannot make the
  // client hold without end what it sends and the pongs it answers with: reading stops
  // while more than read_pause_output bytes wait unsent, and starts again once they
  // are under it; a send while more than the output limit waits fails the connection.
  static constexpr uint64_t read_pause_output = 64 * 1024;
  static constexpr uint64_t default_output_limit = 16 << 20;
  void set_output_limit(uint64_t bytes) { output_limit = bytes; }
  // Frames composed and not yet handed to the system.
  uint64_t waiting() const { return outgoing.length() + unsent(); }

  // The handshake was accepted.
  virtual void on_connect() {}
  // Payloads live until the callback returns.
  virtual void on_text(slice<char16_t> text) { (void)text; }
  virtual void on_data(slice<unsigned char> data) { (void)data; }
  // close_code and close_reason tell what the server's close frame said.
  virtual void on_close() {}
  // Every error closes the connection; error says which kind, and on_close follows.
  virtual void on_error(slice<char> message) { (void)message; }

  void handle_connect() override;
  void handle_read(slice<unsigned char> bytes) override;
  void handle_write() override;
  void handle_close() override;
  // libuv's text for the code.
  void handle_error(int code) override;

  url address;
  bool handshake_done = false;
  bool mask_frames = true;
  bool sending = false;
  error_kind error = NO_ERROR;
  // The server's close frame: its code (ws_close_no_code when it carried none) and
  // reason; 0 and empty when none came.
  int close_code = 0;
  string close_reason;

 protected:
  string key;
  websocket_answer_reader answer;
  websocket_frame_reader frames{websocket_role::client};
  array<unsigned char> outgoing;  // frames composed and not yet handed to the pipe
  bool close_sent = false;
  uint64_t output_limit = default_output_limit;
  uint64_t handshake_timeout_ms = default_handshake_timeout_ms;

 private:
  void fail(error_kind kind, const string& message, int code = 0);
  bool act(int opcode, slice<unsigned char> payload);
  void stop_handshake_timer();
  uv_timer_t* handshake_timer = nullptr;  // from open() to the accepted handshake
};

}  // namespace tool::async
