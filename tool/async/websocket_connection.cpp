#include "tool/async/websocket_connection.h"

#include <cstring>

#include "tool/utf.h"

namespace tool::async {

namespace {

// The port as the URL text writes it: 0 when it writes none, -1 when it is not a number
// from 1 to 65535 (the parsed URL reads ":0" and ":-1" as no port at all).
int written_port(const char* text) {
  const char* p = strstr(text, "://");
  if (!p) return 0;
  p += 3;
  const char* end = p + strcspn(p, "/?#");
  for (const char* q = p; q < end; ++q)
    if (*q == '@') p = q + 1;
  if (p < end && *p == '[') {
    while (p < end && *p != ']') ++p;
  }
  while (p < end && *p != ':') ++p;
  if (p == end || p + 1 == end) return 0;
  long port = 0;
  for (const char* q = p + 1; q < end; ++q) {
    if (*q < '0' || *q > '9') return -1;
    port = port * 10 + (*q - '0');
    if (port > 65535) return -1;
  }
  return port == 0 ? -1 : int(port);
}

}  // namespace

websocket_connection::~websocket_connection() { stop_handshake_timer(); }

bool websocket_connection::open(const char* url_text) {
  address.parse(url_text);
  if (!(address.protocol == "ws") || address.hostname.empty()) return false;
  mask_frames = true;
  int written = written_port(address.src.c_str());
  int port = written < 0 ? -1 : address.port ? address.port : 80;
  if (handshake_timeout_ms && !handshake_timer && state == NONE) {
    // A server that takes the connection and never answers would hold it for good.
    handshake_timer = new uv_timer_t;
    uv_timer_init(loop(), handshake_timer);
    handshake_timer->data = this;
    uv_timer_start(
        handshake_timer,
        [](uv_timer_t* t) {
          auto* c = static_cast<websocket_connection*>(t->data);
          c->stop_handshake_timer();
          if (c->handshake_done) return;
          c->fail(HANDSHAKE_ERROR, string::format("no handshake answer from %s within %llu ms", c->address.src.c_str(),
                                                  (unsigned long long)c->handshake_timeout_ms));
          c->close();  // fail leaves a connection that is not up yet to libuv's errors
        },
        handshake_timeout_ms, 0);
  }
  return connect(address.hostname, port, false);
}

void websocket_connection::stop_handshake_timer() {
  if (!handshake_timer) return;
  uv_timer_stop(handshake_timer);
  uv_close(reinterpret_cast<uv_handle_t*>(handshake_timer), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
  handshake_timer = nullptr;
}

void websocket_connection::fail(error_kind kind, const string& message, int code) {
  if (state == CLOSING || state == CLOSED) return;
  error = kind;
  on_error(message.chars());
  if (state != CONNECTED) return;
  // Failing an open connection tells the server why, in a close frame, before TCP
  // closes; but it does not wait for a server that may not read.
  array<unsigned char> frame;
  if (code && handshake_done && !close_sent && put_websocket_close(code, slice<char>(), websocket_role::client, frame)) {
    close_sent = true;
    return close_after(frame.view());
  }
  close();
}

void websocket_connection::handle_connect() {
  key = websocket_new_key();
  if (key.empty()) return fail(TRANSPORT_ERROR, string("no random bytes for the handshake key"));
  answer = websocket_answer_reader(key);
  string request = websocket_request(address, key);
  send(slice<unsigned char>(reinterpret_cast<const unsigned char*>(request.c_str()), request.length()));
}

void websocket_connection::handle_read(slice<unsigned char> bytes) {
  // After a failure or the server's close frame, nothing more is read.
  if (error != NO_ERROR || close_code != 0) return;
  if (!handshake_done) {
    switch (answer.feed(bytes)) {
      case websocket_answer_reader::more:
        return;
      case websocket_answer_reader::bad_status:
        return fail(HANDSHAKE_ERROR, string::format("got bad status connecting to %s: %s", address.src.c_str(),
                                                    answer.status_line().c_str()));
      case websocket_answer_reader::bad_answer:
        return fail(HANDSHAKE_ERROR,
                    string::format("bad handshake answer from %s: %s", address.src.c_str(), answer.reason()));
      case websocket_answer_reader::accepted:
        break;
    }
    handshake_done = true;
    stop_handshake_timer();
    handle_write();  // the frames held until now go first
    on_connect();
    if (state != CONNECTED) return;
    bytes = answer.rest();
    if (bytes.empty()) return answer.clear();
  }
  int rc = frames.feed(bytes, [this](int opcode, slice<unsigned char> payload) { return act(opcode, payload); });
  answer.clear();
  // Pongs and answers pile up behind a server that does not read: hear no more of it
  // until they have left.
  if (rc == 0 && state == CONNECTED && unsent() > read_pause_output) pause_reading();
  if (rc == 0) return;
  error_kind kind = rc == ws_close_too_big         ? LIMIT_ERROR
                    : rc == ws_close_invalid_data  ? UTF8_ERROR
                    : rc == ws_close_protocol_error ? PROTOCOL_ERROR
                                                    : TRANSPORT_ERROR;
  fail(kind, string(frames.failure()), rc);
}

// One whole message or control frame, already checked by the reader; false once the
// connection is closing.
bool websocket_connection::act(int opcode, slice<unsigned char> payload) {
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
    case CLOSE: {
      close_code = websocket_close_code_of(payload);
      close_reason = string(websocket_close_reason_of(payload));
      if (close_sent) {  // the answer to ours: the handshake is complete
        close();
        return false;
      }
      // Echo the code, then close TCP once the echo has left.
      array<unsigned char> frame;
      close_sent = true;
      if (put_websocket_close(close_code, slice<char>(), websocket_role::client, frame)) send(frame.view());
      close_when_sent();
      return false;
    }
    case PING:
      if (!close_sent) send_message(payload, PONG);
      break;
    default:  // PONG
      break;
  }
  return state == CONNECTED && !close_sent;
}

bool websocket_connection::send_message(slice<unsigned char> payload, opcode_t opcode) {
  // NONE: never opened, or open() refused the URL; nothing would ever leave.
  if (state == NONE || state == CLOSING || state == CLOSED || state == LISTENING || close_sent) return false;
  if (waiting() > output_limit) {
    fail(LIMIT_ERROR, string::format("%llu bytes wait unsent: the server does not read", (unsigned long long)waiting()));
    return false;
  }
  if (!put_websocket_frame(payload, opcode, mask_frames, outgoing)) return false;
  handle_write();
  return true;
}

bool websocket_connection::send_text(slice<char> text) {
  slice<unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.start), text.length);
  return u8::is_well_formed(bytes) && send_message(bytes, TEXT);
}

bool websocket_connection::send_text(slice<char16_t> text) {
  array<unsigned char> bytes;
  to_utf8(text, bytes, false);
  return u8::is_well_formed(bytes.view()) && send_message(bytes.view(), TEXT);
}

bool websocket_connection::send_close(int code, slice<char> reason) {
  if (!websocket_close_code_allowed(code) || !handshake_done || state != CONNECTED || close_sent) return false;
  if (!u8::is_well_formed(slice<unsigned char>(reinterpret_cast<const unsigned char*>(reason.start), reason.length)))
    return false;
  array<unsigned char> frame;
  if (!put_websocket_close(code, reason, websocket_role::client, frame)) return false;
  close_sent = true;
  send(frame.view());
  return true;
}

void websocket_connection::handle_write() {
  // Nothing but the handshake leaves before the server has accepted it.
  if (!outgoing.empty() && handshake_done && state == CONNECTED) {
    sending = true;
    send(outgoing.view());
    outgoing.resize(0);
  } else {
    sending = false;
  }
  // Blocks have left: a server that held reading up by not reading is heard again.
  if (reading_paused() && unsent() <= read_pause_output) resume_reading();
}

void websocket_connection::handle_close() {
  stop_handshake_timer();
  if (peer_ended && error == NO_ERROR) {
    if (!handshake_done) {
      error = HANDSHAKE_ERROR;
      on_error(string("data reading error").chars());
    } else if (frames.partial()) {
      handle_error(UV_EOF);
    }
  }
  frames.clear();
  answer.clear();
  outgoing.resize(0);
  on_close();
}

void websocket_connection::handle_error(int code) {
  if (error == NO_ERROR) error = TRANSPORT_ERROR;
  on_error(code < 0 ? slice<char>(uv_strerror(code)) : slice<char>());
}

}  // namespace tool::async
