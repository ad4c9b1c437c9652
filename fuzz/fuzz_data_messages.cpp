// The data-connection reader on arbitrary bytes. Input: one byte giving the piece size,
// then the stream. Any split delivers the same messages as the whole stream at once, no
// message is above the limit, and each survives being written again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/async/data_messages.h"

using namespace tool;
using namespace tool::async;

namespace {

constexpr uint64_t limit = 1 << 20;

struct outcome {
  int rc = 0;
  std::vector<std::string> messages;
  bool partial = false;
  bool operator==(const outcome&) const = default;
};

// in_place: as a connection reads, into the reader's room whenever it offers some.
outcome read_all(const uint8_t* data, size_t size, size_t piece, bool in_place = false) {
  outcome o;
  data_message_reader reader;
  reader.limit = limit;
  auto keep = [&](slice<unsigned char> m) {
    if (m.length > limit) abort();
    o.messages.emplace_back(reinterpret_cast<const char*>(m.start), m.length);
    return true;
  };
  for (size_t at = 0; at < size && o.rc == 0;) {
    size_t n = size - at < piece ? size - at : piece;
    slice<unsigned char> room = in_place ? reader.room(1) : slice<unsigned char>();
    if (!room.empty()) {
      if (n > room.length) n = size_t(room.length);
      memcpy(const_cast<unsigned char*>(room.start), data + at, n);
      o.rc = reader.commit(slice<unsigned char>(room.start, n), keep);
    } else {
      o.rc = reader.feed(slice<unsigned char>(data + at, n), keep);
    }
    at += n;
  }
  o.partial = o.rc == 0 && reader.partial();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] % 8 + 1;
  outcome whole = read_all(data + 1, size - 1, size);
  outcome split = read_all(data + 1, size - 1, piece);
  if (!(whole == split)) abort();
  if (!(read_all(data + 1, size - 1, piece, true) == whole)) abort();
  array<unsigned char> wire;
  for (auto& m : whole.messages)
    put_data_message(slice<unsigned char>(reinterpret_cast<const unsigned char*>(m.data()), m.size()), wire);
  outcome again = read_all(wire.elements(), wire.length(), wire.length() + 1);
  if (again.messages != whole.messages || again.partial || again.rc) abort();
  return 0;
}
