#include "tool/async/websocket_connection.h"

#include "tool/utf.h"

namespace tool::async {

bool websocket_connection::open(const char* url_text) {
  address.parse(url_text);
  if (!(address.protocol == "ws") || address.hostname.empty()) return false;
  mask_frames = true;
  return connect(address.hostname, address.port ? address.port : 80, false);
}

void websocket_connection::fail(const string& message) {
  on_error(message.chars());
  close();
}

void websocket_connection::handle_connect() {
  key = websocket_new_key();
  if (key.empty()) return fail(string("no random bytes for the handshake key"));
  answer = websocket_answer_reader(key);
  string request = websocket_request(address, key);
  outgoing.append(reinterpret_cast<const unsigned char*>(request.c_str()), size_t(request.length()));
  handle_write();
}

void websocket_connection::handle_read(slice<unsigned char> bytes) {
  if (!handshake_done) {
    switch (answer.feed(bytes)) {
      case websocket_answer_reader::more:
        return;
      case websocket_answer_reader::bad_status:
        return fail(string::format("got bad status connecting to %s: %s", address.src.c_str(),
                                   answer.status_line().c_str()));
      case websocket_answer_reader::bad_answer:
        return fail(string::format("bad handshake answer from %s: %s", address.src.c_str(), answer.reason()));
      case websocket_answer_reader::accepted:
        break;
    }
    handshake_done = true;
    on_connect();
    if (state != CONNECTED) return;
    bytes = answer.rest();
    if (bytes.empty()) return answer.clear();
  }
  int rc = frames.feed(bytes, [this](int opcode, slice<unsigned char> payload) { return act(opcode, payload); });
  answer.clear();
  if (rc < 0) {
    handle_error(rc);
    close();
  }
}

// One whole message or control frame; false once the connection is closing.
bool websocket_connection::act(int opcode, slice<unsigned char> payload) {
  switch (opcode) {
    case TEXT: {
      array<char16_t> text;
      if (!u8::to_utf16(payload, text, true)) {
        fail(string("invalid utf-8 sequence"));
        break;
      }
      on_text(text.view());
      break;
    }
    case BINARY:
      on_data(payload);
      break;
    case CLOSE:
      close();
      break;
    case PING:
      send_message(payload, PONG);
      break;
    case PONG:
      break;
    default:
      fail(string::format("unexpected websocket message, opcode %d (0x%x)", opcode, opcode));
  }
  return state == CONNECTED;
}

bool websocket_connection::send_message(slice<unsigned char> payload, opcode_t opcode) {
  if (!is_active()) return false;
  if (!put_websocket_frame(payload, opcode, mask_frames, outgoing)) return false;
  handle_write();
  return true;
}

void websocket_connection::handle_write() {
  if (outgoing.empty()) {
    sending = false;
    return;
  }
  sending = true;
  send(outgoing.view());
  outgoing.resize(0);
}

void websocket_connection::handle_close() {
  if (peer_ended) {
    if (!handshake_done) on_error(string("data reading error").chars());
    else if (frames.partial()) handle_error(UV_EOF);
  }
  frames.clear();
  answer.clear();
  on_close();
}

void websocket_connection::handle_error(int code) {
  on_error(code < 0 ? slice<char>(uv_strerror(code)) : slice<char>());
}

}  // namespace tool::async
