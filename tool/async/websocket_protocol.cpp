/*
 * Builds the client's handshake request, judges the server's answer, and turns messages into
 * frames and back for either end. The key placed in the request is hashed again by the answer
 * reader, which gathers the reply up to its blank line and compares that hash with the server's
 * header. Bytes behind the blank line belong to the frame reader, which buffers input, checks each
 * header before its payload, unmasks, joins fragments and hands whole messages to a callback. A
 * failed check there drops everything held, so the close code it returns ends the stream. Writers
 * append to the caller's array; handshake keys and masks draw on one random pool per thread.
 */
#include "tool/async/websocket_protocol.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <uv.h>

#include <cstdio>
#include <cstring>

#include "tool/utf.h"

namespace tool::async {

namespace {

// Refilled from uv_random; one per thread, as connections live on their own threads.
struct random_pool {
  unsigned char bytes[256];
  // Starts as used up, so the first request on a thread refills the pool before a byte is handed
  // out.
  size_t used = sizeof bytes;
};
thread_local random_pool pool;

// A forked child starts with a copy of its parent's pool: both would hand out the same
// keys. The child (the forking thread alone) drops its copy.
void drop_pool_in_child() {
  memset(pool.bytes, 0, sizeof pool.bytes);
  // Counts as used up, so the child's next request refills from the system instead of handing out
  // the zeros just written.
  pool.used = sizeof pool.bytes;
}
const int pool_fork_guard = pthread_atfork(nullptr, nullptr, drop_pool_in_child);

string base64(const unsigned char* p, size_t n) {
  unsigned char out[64];
  // 45 bytes encode to 60 characters, and EVP_EncodeBlock adds a NUL: 61 bytes fit in out. From 46
  // bytes on it would be 64 characters and the NUL would land past the end. The callers pass 16
  // and 20 bytes.
  if (n > 45) return string();
  int len = EVP_EncodeBlock(out, p, int(n));
  return string(reinterpret_cast<const char*>(out), size_t(len));
}

// ASCII letters only, whatever the locale, as header names and tokens need.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_text(slice<char> a, const char* b) {
  size_t n = strlen(b);
  // Compared first, so the loop can index both texts without passing either end.
  if (a.length != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

slice<char> trimmed(slice<char> s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s = s.sub(1);
  while (!s.empty() && (s[s.length - 1] == ' ' || s[s.length - 1] == '\t')) s = s.sub(0, s.length - 1);
  return s;
}

// value is a comma-separated list (RFC 7230 7) holding token, in any letter case.
bool has_token(slice<char> value, const char* token) {
  while (!value.empty()) {
    uint64_t comma = 0;
    while (comma < value.length && value[comma] != ',') ++comma;
    if (same_text(trimmed(value.sub(0, comma)), token)) return true;
    // Steps over the comma. The last item has none, and one step more would leave the slice. Items
    // are compared whole: "keep-alive, Upgrade" holds upgrade, "upgrades" does not.
    value = value.sub(comma < value.length ? comma + 1 : comma);
  }
  return false;
}

// The first "\r\n\r\n" in s at or after from, or s.length.
uint64_t find_blank_line(slice<unsigned char> s, uint64_t from) {
  // The bound is written as a sum because s.length - 3 would wrap round for input shorter than
  // three bytes.
  for (uint64_t i = from; i + 3 < s.length; ++i)
    if (s[i] == '\r' && s[i + 1] == '\n' && s[i + 2] == '\r' && s[i + 3] == '\n') return i;
  return s.length;
}

// Applied only while the status line or the blank line is still missing, so frames that arrive
// together with a complete header block do not count against it.
constexpr uint64_t max_answer_head = 16384;

}  // namespace

bool random_bytes(unsigned char* out, size_t n) {
  while (n) {
    if (pool.used == sizeof pool.bytes) {
      // With no loop and no callback uv_random runs synchronously. On failure used stays at the
      // end, so the next call tries again; out may already be partly filled.
      if (uv_random(nullptr, nullptr, pool.bytes, sizeof pool.bytes, 0, nullptr) != 0) return false;
      pool.used = 0;
    }
    size_t take = sizeof pool.bytes - pool.used;
    if (take > n) take = n;
    memcpy(out, pool.bytes + pool.used, take);
    memset(pool.bytes + pool.used, 0, take);  // a key is never handed out twice
    pool.used += take;
    out += take;
    n -= take;
  }
  return true;
}

string websocket_new_key() {
  unsigned char raw[16];
  if (!random_bytes(raw, sizeof raw)) return string();
  return base64(raw, sizeof raw);
}

string websocket_accept_for(slice<char> key) {
  static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  array<unsigned char> text;
  text.append(reinterpret_cast<const unsigned char*>(key.start), size_t(key.length));
  // sizeof counts the closing NUL, which must stay out of the hash or no server's answer would
  // match.
  text.append(reinterpret_cast<const unsigned char*>(guid), sizeof guid - 1);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(text.elements(), text.length(), digest);
  return base64(digest, sizeof digest);
}

string websocket_request(const url& address, const string& key) {
  string object = address.compose_object();
  // The request line needs a path, so a URL without one asks for the root.
  if (object.empty()) object = string("/");
  string r = string::format("GET %s HTTP/1.1\r\n", object.c_str());
  // An IPv6 literal in brackets, or its colons would read as a port.
  bool ipv6 = strchr(address.hostname.c_str(), ':') != nullptr;
  string host = ipv6 ? string::format("[%s]", address.hostname.c_str()) : address.hostname;
  if (address.port != 0) r += string::format("Host: %s:%d\r\n", host.c_str(), int(address.port));
  else r += string::format("Host: %s\r\n", host.c_str());
  r += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

websocket_answer_reader::result websocket_answer_reader::feed(slice<unsigned char> bytes) {
  head_.append(bytes);
  slice<unsigned char> all = head_.view();
  if (!have_status_) {
    uint64_t eol = 0;
    while (eol + 1 < all.length && !(all[eol] == '\r' && all[eol + 1] == '\n')) ++eol;
    // No CR LF yet. A CR as the last byte also ends up here, since its LF may come with the next
    // piece.
    if (eol + 1 >= all.length) {
      if (all.length > max_answer_head) {
        status_ = string(reinterpret_cast<const char*>(all.start), 200);
        reason_ = "answer too long";
        return bad_answer;
      }
      return more;
    }
    status_ = string(reinterpret_cast<const char*>(all.start), size_t(eol));
    have_status_ = true;
    int code = 0;
    // Stays 0 when the line ends right after the number. "101 Switching" leaves a space here and
    // passes; "101x" leaves an x and is refused.
    char after = 0;
    // "HTTP/1.1 101" then the end of the line or a reason phrase.
    if (sscanf(status_.c_str(), "HTTP/1.1 %d%c", &code, &after) < 1 || code != 101 ||
        (after && after != ' '))
      return bad_status;
  }
  // The blank line's four bytes may be split between pieces, so the search backs up three. With
  // 100 bytes scanned before, it resumes at 97 and does not reread the whole head.
  uint64_t from = scanned_ > 3 ? scanned_ - 3 : 0;
  uint64_t end = find_blank_line(all, from);
  scanned_ = all.length;
  if (end == all.length) {
    if (all.length > max_answer_head) {
      reason_ = "answer too long";
      return bad_answer;
    }
    return more;
  }
  rest_at_ = end + 4;
  // end + 2 keeps the CR LF of the last header line and leaves out the empty line, so each line in
  // the block has its own ending.
  return check_headers(slice<char>(reinterpret_cast<const char*>(all.start), end + 2));
}

// block: the header lines after the status line, each ending in CR LF.
websocket_answer_reader::result websocket_answer_reader::check_headers(slice<char> block) {
  // One flag per required header, so the headers may come in any order; all three must be set by
  // the end.
  bool upgrade = false;
  bool connection = false;
  bool accept = false;
  string expected = websocket_accept_for(key_.chars());
  uint64_t at = 0;
  while (at < block.length && block[at] != '\r') ++at;  // past the status line
  at += 2;
  while (at < block.length) {
    uint64_t eol = at;
    while (eol < block.length && block[eol] != '\r') ++eol;
    slice<char> line = block.sub(at, eol - at);
    at = eol + 2;
    uint64_t colon = 0;
    while (colon < line.length && line[colon] != ':') ++colon;
    // A line without a colon is passed over and does not refuse the answer.
    if (colon == line.length) continue;
    slice<char> name = trimmed(line.sub(0, colon));
    slice<char> value = trimmed(line.sub(colon + 1));
    if (same_text(name, "upgrade") && same_text(value, "websocket")) upgrade = true;
    if (same_text(name, "connection") && has_token(value, "upgrade")) connection = true;
    // The value is compared exactly, unlike the names, because letter case carries data in Base64.
    if (same_text(name, "sec-websocket-accept") && value == expected.chars()) accept = true;
  }
  if (!upgrade) reason_ = "no \"Upgrade: websocket\" header";
  else if (!connection) reason_ = "no \"Connection: Upgrade\" header";
  else if (!accept) reason_ = "wrong Sec-WebSocket-Accept";
  return upgrade && connection && accept ? accepted : bad_answer;
}

bool websocket_close_code_allowed(int code) {
  // The gaps are deliberate: 1004 to 1006 and 1015 are reserved and must not appear in a frame,
  // and 1016 to 2999 are not accepted either.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

int websocket_close_code_of(slice<unsigned char> payload) {
  // Big-endian: the bytes 0x03 0xE8 give 3 * 256 + 232 = 1000.
  return payload.length < 2 ? ws_close_no_code : int(payload[0]) << 8 | payload[1];
}

slice<char> websocket_close_reason_of(slice<unsigned char> payload) {
  if (payload.length < 2) return slice<char>();
  return slice<char>(reinterpret_cast<const char*>(payload.start) + 2, payload.length - 2);
}

void websocket_frame_reader::clear() {
  frame_buffer.release();
  message.release();
  message_opcode = 0;
}

int websocket_frame_reader::refuse(int code, const char* why) {
  // clear() leaves failure_ alone, so the reason can still be read after the buffers are gone. It
  // points to a literal or to failure_text in this same reader.
  failure_ = why;
  clear();
  return code;
}

// Changes no state unless it refuses, so feed() can run it again on the same header each time more
// of an unfinished payload arrives.
int websocket_frame_reader::check_header(bool fin, int opcode, unsigned rsv, bool masked, uint64_t length) {
  if (rsv) return refuse(ws_close_protocol_error, "reserved bits set with no extension agreed");
  if ((opcode > 2 && opcode < 8) || opcode > 10) {
    snprintf(failure_text, sizeof failure_text, "unexpected websocket message, opcode %d (0x%x)", opcode, opcode);
    return refuse(ws_close_protocol_error, failure_text);
  }
  if (role == websocket_role::client && masked)
    return refuse(ws_close_protocol_error, "masked frame from the server");
  if (role == websocket_role::server && !masked)
    return refuse(ws_close_protocol_error, "unmasked frame from the client");
  bool control = opcode & 8;
  if (control && !fin) return refuse(ws_close_protocol_error, "fragmented control frame");
  if (control && length > 125) return refuse(ws_close_protocol_error, "control frame longer than 125 bytes");
  if (opcode == 0 && message_opcode == 0)
    return refuse(ws_close_protocol_error, "continuation frame with no message to continue");
  if (!control && opcode != 0 && message_opcode != 0)
    return refuse(ws_close_protocol_error, "new message inside a fragmented one");
  // Comes before the limit test, so that such a length is reported as a protocol error and not as
  // a message too big.
  if (length >> 63) return refuse(ws_close_protocol_error, "frame length with its top bit set");
  // Checked before waiting for the payload, so that no peer makes us buffer past limit.
  if (length > limit || (!control && (message.length() > limit || length > limit - message.length())))
    return refuse(ws_close_too_big, "message too long");
  return 0;
}

// A whole text message or close frame.
int websocket_frame_reader::check_payload(int opcode, slice<unsigned char> payload) {
  // Runs on the joined message, never on a fragment, because a character may be split between two
  // fragments.
  if (opcode == 1 && !u8::is_well_formed(payload)) return refuse(ws_close_invalid_data, "invalid utf-8 sequence");
  if (opcode != 8 || payload.empty()) return 0;
  if (payload.length == 1) return refuse(ws_close_protocol_error, "close frame with a one-byte payload");
  int code = websocket_close_code_of(payload);
  if (!websocket_close_code_allowed(code)) {
    snprintf(failure_text, sizeof failure_text, "close code %d is not allowed", code);
    return refuse(ws_close_protocol_error, failure_text);
  }
  slice<char> reason = websocket_close_reason_of(payload);
  if (!u8::is_well_formed(slice<unsigned char>(reinterpret_cast<const unsigned char*>(reason.start), reason.length)))
    return refuse(ws_close_invalid_data, "invalid utf-8 sequence");
  return 0;
}

int websocket_frame_reader::feed(slice<unsigned char> bytes,
                                 const std::function<bool(int, slice<unsigned char>)>& deliver) {
  if (!frame_buffer.append(bytes)) return refuse(ws_close_internal_error, "out of memory");
  // buf and the payloads delivered from it point into frame_buffer, so deliver must not feed or
  // clear this reader.
  unsigned char* buf = frame_buffer.data();
  uint64_t total = frame_buffer.length();
  uint64_t at = 0;
  bool go_on = true;
  while (go_on && total - at >= 2) {
    unsigned char* f = buf + at;
    bool fin = f[0] & 0x80;
    unsigned rsv = f[0] & 0x70;
    int opcode = f[0] & 0x0F;
    bool masked = f[1] & 0x80;
    unsigned code = f[1] & 0x7F;
    // Between 2 and 14 bytes. A masked frame with length code 126 has 2 + 2 + 4 = 8.
    uint64_t header = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (total - at < header) break;
    uint64_t length = code;
    if (code == 126) length = uint64_t(f[2]) << 8 | f[3];
    if (code == 127) {
      length = 0;
      for (int i = 2; i < 10; ++i) length = length << 8 | f[i];
    }
    if (int rc = check_header(fin, opcode, rsv, masked, length)) return rc;
    // Subtracting cannot wrap, as the header is known to be present. Leaving before the unmasking
    // matters: the frame is parsed again on the next feed, and a second XOR would mask it again.
    if (total - at - header < length) break;
    unsigned char* payload = f + header;
    if (masked) {
      const unsigned char* key = payload - 4;
      for (uint64_t i = 0; i < length; ++i) payload[i] ^= key[i & 3];
    }
    at += header + length;
    slice<unsigned char> body(payload, length);
    if (opcode & 8 || (fin && message_opcode == 0)) {
      // A control frame, or a whole message in one frame: delivered without a copy.
      if (int rc = check_payload(opcode, body)) return rc;
      go_on = deliver(opcode, body);
      continue;
    }
    if (!message.append(body)) return refuse(ws_close_internal_error, "out of memory");
    // Only the first fragment carries an opcode; continuations have 0 and must not overwrite it.
    if (opcode != 0) message_opcode = opcode;
    if (fin) {
      int op = message_opcode;
      message_opcode = 0;
      if (int rc = check_payload(op, message.view())) return rc;
      go_on = deliver(op, message.view());
      message.empty_out();
    }
  }
  if (!go_on) {
    // Drops later frames from the same read as well, so nothing is delivered after deliver asked
    // to stop.
    clear();
    return 0;
  }
  // Taken frames go in one step after the loop, because at counts from the start of the buffer. An
  // unfinished frame moves to the front and waits.
  frame_buffer.remove_front(at);
  return 0;
}

bool put_websocket_frame(slice<unsigned char> payload, int opcode, websocket_role role, array<unsigned char>& out) {
  return put_websocket_frame(payload, opcode, role == websocket_role::client, out);
}

bool put_websocket_close(int code, slice<char> reason, websocket_role role, array<unsigned char>& out) {
  unsigned char payload[125];
  size_t n = 0;
  // Without a code the reason is dropped too, since a payload must begin with the code.
  if (code != 0 && code != ws_close_no_code) {
    payload[0] = (unsigned char)(code >> 8);
    payload[1] = (unsigned char)code;
    // A control frame holds 125 bytes and the code takes two. If a three-byte character fills
    // bytes 121 to 123 of a 124-byte reason, keep falls from 123 to 121 and the character is left
    // out whole.
    uint64_t keep = reason.length < 123 ? reason.length : 123;
    // Never half a character: back up over the continuation bytes of the cut one.
    if (keep < reason.length)
      while (keep > 0 && (reason[keep] & 0xC0) == 0x80) --keep;
    if (keep) memcpy(payload + 2, reason.start, size_t(keep));
    n = 2 + size_t(keep);
  }
  return put_websocket_frame(slice<unsigned char>(payload, n), 8, role, out);
}

bool put_websocket_frame(slice<unsigned char> payload, int opcode, bool mask, array<unsigned char>& out) {
  uint64_t n = payload.length;
  if (n > 0x7FFFFFFF) return false;
  // The longest header: 2 bytes, 8 of length and 4 of key.
  unsigned char header[14];
  size_t h = 0;
  header[h++] = (unsigned char)(0x80 | opcode);
  unsigned char mask_bit = mask ? 0x80 : 0;
  if (n < 126) {
    header[h++] = (unsigned char)(mask_bit | n);
  } else if (n < 65536) {
    // 126 announces a two-byte length: 300 is written as 126, 0x01, 0x2C.
    header[h++] = mask_bit | 126;
    header[h++] = (unsigned char)(n >> 8);
    header[h++] = (unsigned char)n;
  } else {
    header[h++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[h++] = (unsigned char)(n >> shift);
  }
  unsigned char key[4];
  if (mask) {
    // Drawn before anything is appended, so a failure leaves out as it was.
    if (!random_bytes(key, 4)) return false;
    memcpy(header + h, key, 4);
    h += 4;
  }
  // Kept as an index, not a pointer, because the appends may move the elements. The payload is
  // masked in its copy inside out, which leaves the caller's bytes untouched.
  uint64_t start = out.length() + h;
  out.append(header, h);
  out.append(payload);
  if (mask) {
    unsigned char* p = out.elements() + start;
    for (uint64_t i = 0; i < n; ++i) p[i] ^= key[i & 3];
  }
  return true;
}

}  // namespace tool::async
