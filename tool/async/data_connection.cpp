/*
 * Turns messages into prefixed writes and incoming bytes back into on_data calls, with the reader
 * holding a message that is still incomplete.
 */
#include "tool/async/data_connection.h"

namespace tool::async {

bool data_connection::send_data(slice<unsigned char> message) {
  if (state == CLOSING || state == CLOSED) return false;
  // One block per message, prefix and payload in one write, without a copy in outbox.
  uint64_t n = message.length;
  unsigned char prefix[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                             (unsigned char)n};
  send_parts(slice<unsigned char>(prefix, 4), message);
  flushed = true;
  unsent = false;
  return true;
}

void data_connection::handle_read(slice<unsigned char> bytes) {
  // If on_data leaves the connection no longer CONNECTED, deliver returns false and feed() drops
  // the messages left in the same read.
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
  if (state == CONNECTED) on_sent();
}

void data_connection::handle_close() {
  // Held bytes here mean a message cut short, which must be tested before clear() empties the
  // reader.
  if (peer_ended && reader.partial()) on_error(UV_EOF);
  reader.clear();
  receiving = false;
  on_close();
}

}  // namespace tool::async
