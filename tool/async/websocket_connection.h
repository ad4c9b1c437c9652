// A WebSocket client (RFC 6455, version 13) over a TCP pipe connection: the opening
// handshake, then text and binary messages in frames.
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

  explicit websocket_connection(dispatch* d = dispatch::current(true)) : pipe_connection(d) {}

  // Connects to a "ws://host[:port]/path?query" URL (port 80 when none is given), with
  // masked frames. False for another scheme, a missing host, or a lookup that could not
  // start (the connection is then closed).
  bool open(const char* url_text);
  // Sends one final frame; false when the connection is not active (nothing is sent).
  bool send_message(slice<unsigned char> payload, opcode_t opcode);
  // Largest frame or message accepted from the server; a longer one is an error and closes.
  void set_message_limit(uint64_t bytes) { frames.limit = bytes; }

  // The handshake was accepted.
  virtual void on_connect() {}
  // Payloads live until the callback returns.
  virtual void on_text(slice<char16_t> text) { (void)text; }
  virtual void on_data(slice<unsigned char> data) { (void)data; }
  virtual void on_close() {}
  // Every error closes the connection; on_close follows.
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

 protected:
  string key;
  websocket_answer_reader answer;
  websocket_frame_reader frames;
  array<unsigned char> outgoing;

 private:
  void fail(const string& message);
  bool act(int opcode, slice<unsigned char> payload);
};

}  // namespace tool::async
