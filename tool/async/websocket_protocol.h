// The WebSocket wire format (RFC 6455, version 13): the client's opening handshake,
// and the frames for either end. Everything here works on bytes alone, without a socket.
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

// Which end a frame reader or writer serves. A client masks every frame it sends and
// refuses masked frames; a server sends unmasked frames and refuses unmasked ones.
enum class websocket_role { client, server };

// Close codes (RFC 6455 7.4.1) that the readers fail with or that a peer may send.
constexpr int ws_close_normal = 1000;
constexpr int ws_close_protocol_error = 1002;
constexpr int ws_close_no_code = 1005;  // a close frame without a code; never sent
constexpr int ws_close_invalid_data = 1007;
constexpr int ws_close_too_big = 1009;
constexpr int ws_close_internal_error = 1011;

// A code a close frame may carry on the wire.
bool websocket_close_code_allowed(int code);

// Splits received bytes into messages and checks them as RFC 6455 asks of either end:
// masking by role, reserved bits (no extension is ever agreed), known opcodes, control
// frames of at most 125 bytes and never fragmented, fragments that continue a message
// and only one, UTF-8 text (RFC 3629) and well-formed close frames. Control frames are
// delivered on their own, even between the fragments of a message, which they leave
// intact.
class websocket_frame_reader {
 public:
  explicit websocket_frame_reader(websocket_role role = websocket_role::client) : role(role) {}

  websocket_role role;
  uint64_t limit = default_message_limit;  // largest frame and message accepted

  // deliver(opcode, payload) for each whole message or control frame, in order; it
  // returns false to stop (the rest is dropped). A payload lives until deliver returns.
  // Returns 0, or the close code to fail the connection with: ws_close_protocol_error,
  // ws_close_invalid_data (text or a close reason that is not UTF-8),
  // ws_close_too_big (past limit, checked before the payload is waited for) or
  // ws_close_internal_error (no memory); failure() then says why.
  int feed(slice<unsigned char> bytes, const std::function<bool(int, slice<unsigned char>)>& deliver);
  const char* failure() const { return failure_; }
  // Part of a frame or of a fragmented message is held.
  bool partial() const { return !frame_buffer.empty() || !message.empty() || message_opcode != 0; }
  void clear();

 private:
  int refuse(int code, const char* why);
  // 0 when a frame with these bits may come now, else the close code.
  int check_header(bool fin, int opcode, unsigned rsv, bool masked, uint64_t length);
  int check_payload(int opcode, slice<unsigned char> payload);
  byte_buffer frame_buffer;  // received bytes not yet taken as frames
  byte_buffer message;       // unmasked payload of the message being assembled
  int message_opcode = 0;
  const char* failure_ = "";
  char failure_text[64];
};

// The code and reason of a close payload the reader delivered: ws_close_no_code and an
// empty reason for an empty payload.
int websocket_close_code_of(slice<unsigned char> payload);
slice<char> websocket_close_reason_of(slice<unsigned char> payload);

// Appends one final frame; masked with a fresh key when mask is set. False (nothing
// appended) when the payload is above 2^31 - 1 bytes or no key could be drawn.
bool put_websocket_frame(slice<unsigned char> payload, int opcode, bool mask, array<unsigned char>& out);
// The same, masked as role sends.
bool put_websocket_frame(slice<unsigned char> payload, int opcode, websocket_role role, array<unsigned char>& out);
// Appends a close frame: no payload for ws_close_no_code (or 0), else the code and as
// much of reason as fits in 123 bytes, cut at a character boundary. The answer to a
// peer's close echoes its code: put_websocket_close(websocket_close_code_of(payload), ...).
bool put_websocket_close(int code, slice<char> reason, websocket_role role, array<unsigned char>& out);

}  // namespace tool::async
