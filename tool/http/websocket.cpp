/*
 * Answers the upgrade requests for one path and runs the sessions that come of them. The handler
 * checks handshake and origin before it asks the owner for a session, then queues the 101 and
 * wraps the session in a takeover, which lends it the channel as out_. Incoming bytes go through
 * received() into the frame reader, which hands whole messages and control frames to act(). Sends,
 * pongs and closes go out through out_, which is null before the start and after the close. The
 * flags close_sent_, close_code and error decide what may still be read or sent.
 */
#include "tool/http/websocket.h"

#include <openssl/evp.h>

#include <algorithm>

#include "tool/utf.h"

namespace tool::http {

using async::websocket_role;

// What the HTTP connection holds after the 101: it hands the bytes to the session and
// deletes it once the connection has closed.
class session_takeover : public takeover {
 public:
  void on_bytes(slice<unsigned char> bytes) override { session_->received(bytes); }
  void on_close() override {
    // Cleared before the callbacks, so a send from on_error or on_close returns false instead of
    // reaching a closed channel.
    session_->out_ = nullptr;
    if (session_->error == websocket_session::NO_ERROR && session_->frames_.partial()) {
      session_->error = websocket_session::TRANSPORT_ERROR;
      session_->on_error(slice<char>("the connection ended inside a message"));
    }
    session_->on_close();
  }
  explicit session_takeover(std::unique_ptr<websocket_session> s, channel& out) : session_(std::move(s)), out_(out) {}
  // The 101 is queued: sends from here on follow it.
  void on_start() override {
    // Set before on_open, so the owner can already send from there.
    session_->out_ = &out_;
    session_->on_open();
  }
  bool on_idle() override { return session_->ping_idle(); }

 private:
  std::unique_ptr<websocket_session> session_;
  channel& out_;
};

namespace {

// 24 characters of Base64 that decode to 16 bytes.
bool valid_key(const std::string& key) {
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  unsigned char raw[18];
  // The decoder counts the two padding characters as zero bytes, so 24 characters give 24 / 4 * 3
  // = 18, not 16; raw has room for all 18.
  return EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18 &&
         key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string::npos;
}

bool origin_allowed(const request& r, const websocket_options& options) {
  const std::string* origin = r.header("Origin");
  if (!origin) return true;  // not a page: browsers always send it
  const std::string* host = r.header("Host");
  if (host && same_token(*origin, "http://" + *host)) return true;
  return std::any_of(options.allowed_origins.begin(), options.allowed_origins.end(),
                     [&](const std::string& o) { return o == "*" || same_token(o, *origin); });
}

// The refusal for a request that is no WebSocket handshake RFC 6455 accepts, or none.
bool refused(const request& r, response& answer) {
  const std::string* key = r.header("Sec-WebSocket-Key");
  if (r.method != "GET" || r.version_major != 1 || r.version_minor < 1 ||
      !has_token(r.header_list("Upgrade"), "websocket") || !has_token(r.header_list("Connection"), "upgrade") ||
      !key || !valid_key(*key)) {
    answer = status_response(400, "not a WebSocket handshake");
    return true;
  }
  const std::string* version = r.header("Sec-WebSocket-Version");
  if (!version || *version != "13") {
    answer = status_response(426, "WebSocket version 13 only");
    // Tells a client of another version which one to retry with.
    answer.set_header("Sec-WebSocket-Version", "13");
    return true;
  }
  return false;
}

}  // namespace

void serve_websocket(server& web, std::string path, session_maker make, websocket_options options) {
  const upgrade_options where{options.any_thread};
  web.upgrade(std::move(path), [make = std::move(make), options = std::move(options)](
                                   const request& r, channel& out, response& answer) -> std::unique_ptr<takeover> {
    if (refused(r, answer)) return nullptr;
    if (!origin_allowed(r, options)) {
      answer = status_response(403, "origin not allowed");
      return nullptr;
    }
    // Runs only for a valid handshake from an accepted origin, so the owner's code never sees the
    // others.
    std::unique_ptr<websocket_session> s = make(r);
    if (!s) {
      answer = status_response(403, "refused");
      return nullptr;
    }
    answer = response();
    answer.status = 101;
    answer.set_header("Upgrade", "websocket");
    answer.set_header("Connection", "Upgrade");
    // The key can be dereferenced without a test: refused() has already turned away requests that
    // lack it.
    answer.set_header("Sec-WebSocket-Accept", async::websocket_accept_for(r.header("Sec-WebSocket-Key")->c_str()).c_str());
    return std::make_unique<session_takeover>(std::move(s), out);
  }, where);
}

// Keeps the first error kind, and sets it before on_error so that send_message refuses from inside
// the callback. send_close still works there: an owner may close with a code of its own, and
// close_sent_ then holds back the frame built here. A code of 0 ends the connection without a
// close frame.
void websocket_session::fail(error_kind kind, const char* why, int code) {
  if (!out_) return;
  if (error == NO_ERROR) error = kind;
  on_error(slice<char>(why));
  if (!out_) return;
  array<unsigned char> frame;
  if (!close_sent_ && code && async::put_websocket_close(code, slice<char>(), websocket_role::server, frame))
    out_->send(frame.view());
  close_sent_ = true;
  out_->finish();
}

void websocket_session::received(slice<unsigned char> bytes) {
  // Input is dropped after a failure or once the client's close code is known, but not merely
  // because close_sent_ is set: the client's answer to our close must still reach act().
  if (!out_ || error != NO_ERROR || close_code != 0) return;
  // The reader's result doubles as the close code: ws_close_too_big becomes LIMIT_ERROR for the
  // owner and goes out unchanged in the close frame.
  const int rc = frames_.feed(bytes, [this](int opcode, slice<unsigned char> payload) { return act(opcode, payload); });
  if (rc == 0) return;
  const error_kind kind = rc == async::ws_close_too_big        ? LIMIT_ERROR
                          : rc == async::ws_close_invalid_data  ? UTF8_ERROR
                          : rc == async::ws_close_protocol_error ? PROTOCOL_ERROR
                                                                 : TRANSPORT_ERROR;
  fail(kind, frames_.failure(), rc);
}

// One whole message or control frame, already checked by the reader; false once closing.
bool websocket_session::act(int opcode, slice<unsigned char> payload) {
  if (out_) out_->heard();
  switch (opcode) {
    case TEXT: {
      array<char16_t> text;
      u8::to_utf16(payload, text, true);
      on_text(text.view());
      break;
    }
    case BINARY:
      on_data(payload);
      break;
    case 8: {  // close: answer it (unless it answers ours), then end the connection
      // Stored before anything can return, so on_close finds the client's code and reason. The
      // answer repeats the code without the reason.
      close_code = async::websocket_close_code_of(payload);
      close_reason = string(async::websocket_close_reason_of(payload));
      if (!out_) return false;
      array<unsigned char> frame;
      if (!close_sent_ && async::put_websocket_close(close_code, slice<char>(), websocket_role::server, frame))
        out_->send(frame.view());
      close_sent_ = true;
      out_->finish();
      return false;
    }
    case 9:  // ping
      // The pong carries the ping's payload back; after our close frame no further frame may
      // follow.
      if (out_ && !close_sent_) {
        array<unsigned char> frame;
        if (async::put_websocket_frame(payload, 10, websocket_role::server, frame)) out_->send(frame.view());
      }
      break;
    default:  // pong
      break;
  }
  // Tested after the callback, since on_text or on_data may have called send_close.
  return out_ && !close_sent_;
}

bool websocket_session::send_message(slice<unsigned char> payload, opcode_t opcode) {
  if (!out_ || close_sent_ || error != NO_ERROR) return false;
  // The new message is not counted: with a 16 MB limit and 10 MB waiting, a 20 MB message is still
  // accepted, and the next send fails unless the backlog has drained to the limit.
  if (out_->unsent() > output_limit_) {
    // Waiting on a client that does not read could last: no close frame, no finish.
    error = LIMIT_ERROR;
    const std::string why = std::to_string(out_->unsent()) + " bytes wait unsent: the client does not read";
    on_error(slice<char>(why.data(), why.size()));
    if (out_) out_->abandon();
    return false;
  }
  array<unsigned char> frame;
  if (!async::put_websocket_frame(payload, opcode, websocket_role::server, frame)) return false;
  out_->send(frame.view());
  return true;
}

// The client has sent nothing whole for the idle time: a ping it must answer.
bool websocket_session::ping_idle() {
  if (!out_ || close_sent_ || error != NO_ERROR) return false;
  array<unsigned char> frame;
  if (!async::put_websocket_frame(slice<unsigned char>(), 9, websocket_role::server, frame)) return false;
  out_->send(frame.view());
  return true;
}

bool websocket_session::send_text(slice<char> text) {
  slice<unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.start), text.length);
  // Malformed text is never sent and leaves the session open with error unchanged.
  return u8::is_well_formed(bytes) && send_message(bytes, TEXT);
}

bool websocket_session::send_text(slice<char16_t> text) {
  array<unsigned char> bytes;
  to_utf8(text, bytes, false);
  // A lone surrogate is caught here, in the converted bytes.
  return u8::is_well_formed(bytes.view()) && send_message(bytes.view(), TEXT);
}

// Does not finish the connection: act() does so when the client's close arrives. close_sent_ is
// set only once the frame is built, so a refused code or reason leaves the session able to send.
bool websocket_session::send_close(int code, slice<char> reason) {
  if (!out_ || close_sent_ || !async::websocket_close_code_allowed(code)) return false;
  if (!u8::is_well_formed(slice<unsigned char>(reinterpret_cast<const unsigned char*>(reason.start), reason.length)))
    return false;
  array<unsigned char> frame;
  if (!async::put_websocket_close(code, reason, websocket_role::server, frame)) return false;
  close_sent_ = true;
  out_->send(frame.view());
  return true;
}

}  // namespace tool::http
