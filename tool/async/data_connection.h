// Length-prefixed messages over a pipe connection: every message is a 4-byte big-endian
// payload length followed by the payload.
#pragma once

#include "tool/async/data_messages.h"
#include "tool/async/pipe_connection.h"

namespace tool::async {

class data_connection : public pipe_connection {
 public:
  explicit data_connection(dispatch* d = dispatch::current(true)) : pipe_connection(d) {}

  // Sends one message; before the connection is up it leaves once it is. False, with
  // nothing sent, once the connection is closing or closed.
  virtual bool send_data(slice<unsigned char> message);

  virtual void on_connect() {}
  // message lives until on_data returns.
  virtual void on_data(slice<unsigned char> message) { (void)message; }
  // One message has been handed to the system: once per send_data, in call order.
  virtual void on_sent() {}
  virtual void on_close() {}
  // code is libuv's negative error code; UV_EMSGSIZE for a message above the limit,
  // UV_EOF for a peer that ended in the middle of a message.
  virtual void on_error(int code) { (void)code; }

  void handle_read(slice<unsigned char> bytes) override;
  // The rest of a long message is read in place, not copied out of the read buffer.
  slice<unsigned char> read_room(uint64_t suggested) override { return reader.room(suggested); }
  void handle_write() override;
  void handle_connect() override { on_connect(); }
  void handle_close() override;
  void handle_error(int code) override { on_error(code); }

  // Largest message accepted from the peer; a longer one is an error and closes.
  void set_message_limit(uint64_t bytes) { reader.limit = bytes; }

  bool receiving = false;  // bytes of an unfinished message are held
  bool unsent = false;     // the outbox holds bytes
  bool flushed = false;    // a whole block has been handed to the pipe

 protected:
  data_message_reader reader;  // the inbox
  array<unsigned char> outbox;  // unused: messages go to the pipe without a copy here
};

}  // namespace tool::async
