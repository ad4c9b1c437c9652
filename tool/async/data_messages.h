// The message form of a data connection: a 4-byte big-endian payload length, then the
// payload. The reader takes bytes in any pieces and needs no socket.
#pragma once

#include <cstdint>
#include <functional>

#include "tool/array.h"
#include "tool/async/byte_buffer.h"
#include "tool/slice.h"

namespace tool::async {

// The largest message either side handles unless the owner says otherwise.
constexpr uint64_t default_message_limit = 0x7FFFFFFF;

// Appends the wire form of one message to out.
void put_data_message(slice<unsigned char> payload, array<unsigned char>& out);

class data_message_reader {
 public:
  uint64_t limit = default_message_limit;

  // Delivers every message completed by bytes, in order; deliver returns false to stop
  // (the rest is dropped). A payload lives until deliver returns. Returns 0, or
  // UV_EMSGSIZE once a message announces more than limit bytes (nothing more is read).
  int feed(slice<unsigned char> bytes, const std::function<bool(slice<unsigned char>)>& deliver);
  // Where the next read may go instead of through feed(): room for more of an unfinished
  // message, when at least at_least bytes of it are missing; empty otherwise. The room
  // grows with the bytes held, never to the length announced at once.
  slice<unsigned char> room(uint64_t at_least);
  // bytes were read into room(): takes them as feed() would.
  bool is_room(slice<unsigned char> bytes) const { return bytes.start && bytes.start == room_given; }
  int commit(slice<unsigned char> bytes, const std::function<bool(slice<unsigned char>)>& deliver);
  // Bytes of an unfinished message are held.
  bool partial() const { return !inbox.empty(); }
  void clear() {
    inbox.release();
    room_given = nullptr;
  }

 private:
  byte_buffer inbox;
  const unsigned char* room_given = nullptr;
  uint64_t missing() const;  // bytes the unfinished message still needs, once its length is known
};

}  // namespace tool::async
