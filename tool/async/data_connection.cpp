#include "tool/async/data_connection.h"

namespace tool::async {

bool data_connection::send_data(slice<unsigned char> message) {
  bool alone = outbox.empty();
  if (alone) {
    // Nothing waits in the outbox, so the message goes to the pipe without a copy there.
    uint64_t n = message.length;
    unsigned char prefix[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                               (unsigned char)n};
    send_parts(slice<unsigned char>(prefix, 4), message);
  } else {
    put_data_message(message, outbox);
    send(outbox.view());
    outbox.resize(0);
  }
  flushed = alone;
  unsent = !outbox.empty();
  return true;
}

void data_connection::handle_read(slice<unsigned char> bytes) {
  auto deliver = [this](slice<unsigned char> message) {
    on_data(message);
    return state == CONNECTED;
  };
  int rc = reader.is_room(bytes) ? reader.commit(bytes, deliver) : reader.feed(bytes, deliver);
  receiving = reader.partial();
  if (rc < 0) {
    reader.clear();
    handle_error(rc);
    close();
  }
}

void data_connection::handle_write() {
  if (state != CONNECTED) {
    outbox.resize(0);
    unsent = false;
    return;
  }
  if (!outbox.empty()) {
    send(outbox.view());
    outbox.resize(0);
    unsent = false;
    flushed = true;
  } else {
    on_sent();
  }
}

void data_connection::handle_close() {
  if (peer_ended && reader.partial()) on_error(UV_EOF);
  reader.clear();
  receiving = false;
  on_close();
}

}  // namespace tool::async
