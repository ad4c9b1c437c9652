// The client side of the WebSocket wire format (RFC 6455, version 13): the opening
// handshake and the frames. Everything here works on bytes alone, without a socket.
#pragma once

#include <cstdint>
#include <functional>

#include "tool/array.h"
#include "tool/async/byte_buffer.h"
#include "tool/async/data_messages.h"
#include "tool/slice.h"
#include "tool/url.h"
#include "tool/ustring.h"

namespace tool::async {

// Fills out with bytes from the system's strong source; false when it fails.
bool random_bytes(unsigned char* out, size_t n);

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64; empty when randomness failed.
string websocket_new_key();
// The Sec-WebSocket-Accept a server must answer to key.
string websocket_accept_for(slice<char> key);
// The GET request that opens a connection to address.
string websocket_request(const url& address, const string& key);

// Reads the server's answer to the handshake, in any pieces.
class websocket_answer_reader {
 public:
  enum result { more, accepted, bad_status, bad_answer };

  explicit websocket_answer_reader(string key = string()) : key_(std::move(key)) {}
  // After accepted, rest() holds the bytes after the header block (the first frames).
  result feed(slice<unsigned char> bytes);
  // The status line once it is complete.
  const string& status_line() const { return status_; }
  // Why a bad_answer was refused.
  const char* reason() const { return reason_; }
  slice<unsigned char> rest() const { return head_.view().sub(rest_at_); }
  void clear() { head_.clear(); }

 private:
  result check_headers(slice<char> block);
  string key_;
  string status_;
  bool have_status_ = false;
  const char* reason_ = "";
  array<unsigned char> head_;
  uint64_t scanned_ = 0;
  uint64_t rest_at_ = 0;
};

// Splits received bytes into messages. Control frames (opcode 8 and above) are delivered
// on their own, even between the fragments of a message, which they leave intact.
class websocket_frame_reader {
 public:
  uint64_t limit = default_message_limit;  // largest frame and message accepted

  // deliver(opcode, payload) for each whole message or control frame, in order; it
  // returns false to stop (the rest is dropped). A payload lives until deliver returns.
  // Returns 0, or UV_EMSGSIZE for a frame or message longer than limit, or UV_ENOMEM.
  int feed(slice<unsigned char> bytes, const std::function<bool(int, slice<unsigned char>)>& deliver);
  // Part of a frame or of a fragmented message is held.
  bool partial() const { return !frame_buffer.empty() || !message.empty() || message_opcode != 0; }
  void clear();

 private:
  byte_buffer frame_buffer;  // received bytes not yet taken as frames
  byte_buffer message;       // unmasked payload of the message being assembled
  int message_opcode = 0;
};

// Appends one final frame; masked with a fresh key when mask is set. False (nothing
// appended) when the payload is above 2^31 - 1 bytes or no key could be drawn.
bool put_websocket_frame(slice<unsigned char> payload, int opcode, bool mask, array<unsigned char>& out);

}  // namespace tool::async
