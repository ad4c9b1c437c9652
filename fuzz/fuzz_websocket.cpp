// The WebSocket client's readers on arbitrary server bytes: the handshake answer, then
// frames. Input: one byte giving the piece size, then the bytes as the server sends
// them. Whatever the split, the reader ends in the same result and delivers the same
// messages; no message is above the limit, and each survives being framed again by a
// client and read by a server, the checks both roles share included.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tool/async/websocket_protocol.h"

using namespace tool;
using namespace tool::async;

namespace {

// The key of the seeds' answers.
const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr uint64_t limit = 1 << 20;

struct outcome {
  int answer = -1;  // websocket_answer_reader::result once not "more"
  int frames = 0;   // the frame reader's return
  std::vector<std::pair<int, std::string>> messages;
  bool operator==(const outcome&) const = default;
};

outcome read_all(const uint8_t* data, size_t size, size_t piece) {
  outcome o;
  websocket_answer_reader answer{string(key)};
  websocket_frame_reader frames;
  frames.limit = limit;
  auto keep = [&](int opcode, slice<unsigned char> payload) {
    if (payload.length > limit || opcode < 0 || opcode > 15) abort();
    o.messages.push_back({opcode, std::string(reinterpret_cast<const char*>(payload.start), payload.length)});
    return true;
  };
  for (size_t at = 0; at < size && o.frames == 0; at += piece) {
    slice<unsigned char> bytes(data + at, size - at < piece ? size - at : piece);
    if (o.answer == -1) {
      auto r = answer.feed(bytes);
      if (r == websocket_answer_reader::more) continue;
      o.answer = r;
      if (r != websocket_answer_reader::accepted) break;
      bytes = answer.rest();
    }
    o.frames = frames.feed(bytes, keep);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] % 16 + 1;
  outcome whole = read_all(data + 1, size - 1, size);
  outcome split = read_all(data + 1, size - 1, piece);
  // A bad status is decided on the status line alone, so a split answer may stop
  // earlier than a whole one only in that case.
  if (!(whole == split) && split.answer != websocket_answer_reader::bad_status &&
      whole.answer != websocket_answer_reader::bad_status)
    abort();
  // What a client takes, a server takes too once a client has framed it again.
  for (auto& [opcode, payload] : whole.messages) {
    array<unsigned char> out;
    slice<unsigned char> p(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    if (!put_websocket_frame(p, opcode, websocket_role::client, out)) abort();
    websocket_frame_reader again(websocket_role::server);
    std::string back;
    if (again.feed(out.view(), [&](int, slice<unsigned char> q) {
          back.assign(reinterpret_cast<const char*>(q.start), q.length);
          return true;
        }) != 0)
      abort();
    if (back != payload) abort();
  }
  return 0;
}
