#include "tool/printable.h"

namespace tool {

namespace {

// Length of the valid UTF-8 sequence at the front of bytes; 0 when it starts none.
unsigned sequence_length(slice<unsigned char> bytes) {
  const unsigned c = bytes[0];
  if (c < 0x80) return 1;
  unsigned length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (bytes.length < length || bytes[1] < low || bytes[1] > high) return 0;
  for (unsigned i = 2; i < length; ++i)
    if ((bytes[i] & 0xC0) != 0x80) return 0;
  return length;
}

// C0 controls and DEL; C1 controls (U+0080..U+009F), which some terminals obey too.
bool is_control(slice<unsigned char> sequence) {
  if (sequence.length == 1) return sequence[0] < 0x20 || sequence[0] == 0x7F;
  return sequence.length == 2 && sequence[0] == 0xC2 && sequence[1] < 0xA0;
}

}  // namespace

string printable(slice<char> path) {
  static const char digits[] = "0123456789abcdef";
  slice<unsigned char> rest(reinterpret_cast<const unsigned char*>(path.start), path.length);
  string shown;
  while (!rest.empty()) {
    // Runs of printable ASCII, the bulk of any name, go in one piece.
    uint64_t run = 0;
    while (run < rest.length && rest[run] >= 0x20 && rest[run] < 0x7F) ++run;
    if (run) {
      shown.append(slice<char>(reinterpret_cast<const char*>(rest.start), run));
      rest = rest.sub(run);
      continue;
    }
    unsigned n = sequence_length(rest);
    // A line feed in a name would split the message, an escape sequence take over the terminal.
    if (n != 0 && !is_control(rest.sub(0, n))) {
      shown.append(slice<char>(reinterpret_cast<const char*>(rest.start), n));
    } else {
      if (n == 0) n = 1;
      for (unsigned i = 0; i < n; ++i) {
        const char escaped[] = {'\\', 'x', digits[rest[i] >> 4], digits[rest[i] & 15]};
        shown.append(slice<char>(escaped, 4));
      }
    }
    rest = rest.sub(n);
  }
  return shown;
}

string printable(slice<char16_t> name) {
  const string utf8(name);
  return printable(utf8.chars());
}

}  // namespace tool
