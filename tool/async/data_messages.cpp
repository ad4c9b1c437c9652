/*
 * Cuts a byte stream into messages, with at most one unfinished message, prefix included, kept in
 * inbox between calls. feed() takes bytes from elsewhere and checks the announced length against
 * limit. Once inbox holds a prefix, room() can lend space behind the held bytes, and commit()
 * counts what was read there without checking limit again.
 */
#include "tool/async/data_messages.h"

#include <uv.h>

namespace tool::async {

void put_data_message(slice<unsigned char> payload, array<unsigned char>& out) {
  uint64_t n = payload.length;
  unsigned char prefix[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                             (unsigned char)n};
  out.append(prefix, 4);
  out.append(payload);
}

namespace {
uint32_t read_length(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

uint64_t data_message_reader::missing() const {
  if (inbox.length() < 4) return 0;
  slice<unsigned char> v = inbox.view();
  // With 10 bytes held of a message announcing 100, 4 + 100 - 10 = 94 are missing.
  return 4 + uint64_t(read_length(v.start)) - v.length;
}

slice<unsigned char> data_message_reader::room(uint64_t at_least) {
  room_given = nullptr;
  uint64_t need = missing();
  if (need < at_least || need == 0) return slice<unsigned char>();
  // Memory grows with the bytes that came, not with the length announced: at most
  // doubling what is held, or the room already there.
  uint64_t grant = inbox.length() > at_least ? inbox.length() : at_least;
  // Asking for 0 bytes grows nothing and shows the capacity already free.
  uint64_t spare = inbox.room(0).length;
  if (grant < spare) grant = spare;
  if (grant > need) grant = need;  // never past this message
  slice<unsigned char> r = inbox.room(grant).sub(0, grant);
  room_given = r.start;
  return r;
}

int data_message_reader::commit(slice<unsigned char> bytes,
                                const std::function<bool(slice<unsigned char>)>& deliver) {
  room_given = nullptr;
  inbox.commit(bytes.length);
  if (missing() == 0) {
    // room() never reaches past this message, so nothing is left to drop and deliver's result does
    // not matter.
    deliver(inbox.view().sub(4));
    inbox.empty_out();
  }
  return 0;
}

int data_message_reader::feed(slice<unsigned char> bytes,
                              const std::function<bool(slice<unsigned char>)>& deliver) {
  // Whole messages are delivered straight from bytes; only an unfinished one is copied.
  while (!bytes.empty()) {
    if (!inbox.empty()) {
      if (inbox.length() < 4) {
        uint64_t take = 4 - inbox.length();
        if (!inbox.append(bytes.sub(0, take))) return UV_ENOMEM;
        bytes = bytes.sub(take);
        if (inbox.length() < 4) return 0;
      }
      uint32_t n = read_length(inbox.data());
      // The refused prefix stays in inbox, so the caller has to clear() the reader after this
      // error.
      if (n > limit) return UV_EMSGSIZE;
      uint64_t want = 4 + uint64_t(n) - inbox.length();
      if (!inbox.append(bytes.sub(0, want))) return UV_ENOMEM;
      bytes = bytes.sub(want);
      if (inbox.length() < 4 + uint64_t(n)) return 0;
      bool go_on = deliver(inbox.view().sub(4));
      inbox.empty_out();
      if (!go_on) return 0;
      continue;
    }
    if (bytes.length < 4) {
      return inbox.append(bytes) ? 0 : UV_ENOMEM;
    }
    // For 00 00 00 02 61 62 00, n is 2: 61 62 is delivered in place, and the last 00 goes to inbox
    // as the start of the next prefix.
    uint32_t n = read_length(bytes.start);
    if (n > limit) return UV_EMSGSIZE;
    if (bytes.length - 4 < n) {
      return inbox.append(bytes) ? 0 : UV_ENOMEM;
    }
    if (!deliver(bytes.sub(4, n))) return 0;
    bytes = bytes.sub(4 + uint64_t(n));
  }
  return 0;
}

}  // namespace tool::async
