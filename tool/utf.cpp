/*
 * Converts between UTF-8 and UTF-16, in whole blocks and one character at a time. The block
 * converters append to an array the caller owns, and the string classes reach them through the two
 * detail functions at the end. Malformed UTF-8 does not stop a lenient block decode, which fills
 * in zero bits or skips a byte, while the single-character readers answer '?' instead. The strict
 * validity check stands apart and shares no code with the decoders.
 */
#include "tool/utf.h"

namespace tool {

const unsigned char UTF8_BOM[3] = {0xEF, 0xBB, 0xBF};
const unsigned char UTF16LE_BOM[2] = {0xFF, 0xFE};

namespace {
// The mask keeps the top six bits, which are the same for all of D800..DBFF; is_low does the same
// for DC00..DFFF.
bool is_high(uint32_t u) { return (u & 0xFC00) == 0xD800; }
bool is_low(uint32_t u) { return (u & 0xFC00) == 0xDC00; }
}  // namespace

// Each continuation byte carries six bits, highest first: U+20AC becomes E2 82 AC. Surrogate
// values are not refused but take the three-byte form, which lets lone ones survive a round trip.
void put_utf8(uint32_t cp, array<unsigned char>& out) {
  if (cp <= 0x7F) {
    out.push((unsigned char)cp);
  } else if (cp <= 0x7FF) {
    out.push((unsigned char)(0xC0 | (cp >> 6)));
    out.push((unsigned char)(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push((unsigned char)(0xE0 | (cp >> 12)));
    out.push((unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
    out.push((unsigned char)(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x1FFFFF) {
    out.push((unsigned char)(0xF0 | (cp >> 18)));
    out.push((unsigned char)(0x80 | ((cp >> 12) & 0x3F)));
    out.push((unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
    out.push((unsigned char)(0x80 | (cp & 0x3F)));
  }
}

void to_utf8(slice<char16_t> units, array<unsigned char>& out, bool with_bom) {
  if (with_bom) out.append(UTF8_BOM, 3);
  for (uint64_t i = 0; i < units.length; ++i) {
    uint32_t u = units[i];
    // A real pair is one character: its four-byte form is what names it on disk.
    if (is_high(u) && i + 1 < units.length && is_low(units[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      put_utf8(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u), out);
      ++i;
    } else {
      put_utf8(u, out);
    }
  }
}

string to_narrow(const ustring& s, bool with_bom) {
  array<unsigned char> bytes;
  to_utf8(s.chars(), bytes, with_bom);
  return string(slice<char>(reinterpret_cast<const char*>(bytes.elements()), bytes.length()));
}

namespace u8 {

// Each sequence advances by the length its lead byte names, even when a continuation byte is bad.
// A leading byte order mark is dropped only if out was empty on entry. After a strict failure out
// still holds what was decoded so far, including the zero-filled unit of the bad sequence.
bool to_utf16(slice<unsigned char> in, array<char16_t>& out, bool strict) {
  if (in.empty()) return true;
  // No sequence gives more units than it has bytes: one to three bytes give one unit, four give at
  // most two.
  out.reserve(size_t(out.length() + in.length));
  bool malformed = false;
  uint64_t i = 0, n = in.length;
  // The six low bits of the continuation byte at position k; a missing or bad one is 0.
  auto cont = [&](uint64_t k) -> uint32_t {
    if (k >= n || (in[k] & 0xC0) != 0x80) {
      malformed = true;
      return 0;
    }
    return in[k] & 0x3F;
  };
  while (i < n) {
    uint32_t b0 = in[i];
    if (b0 < 0x80) {
      out.push(char16_t(b0));
      i += 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      uint32_t c1 = cont(i + 1);
      out.push(char16_t(((b0 & 0x1F) << 6) | c1));
      i += 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      uint32_t c1 = cont(i + 1), c2 = cont(i + 2);
      out.push(char16_t(((b0 & 0x0F) << 12) | (c1 << 6) | c2));
      // Only the input's first character can be a byte order mark; a second U+FEFF is text.
      if (i == 0 && out.length() == 1 && out[0] == 0xFEFF) out.resize(0);
      i += 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      uint32_t c1 = cont(i + 1), c2 = cont(i + 2), c3 = cont(i + 3);
      uint32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      // Values below U+10000 (overlong forms) would underflow the pair formula:
      // they are kept as the one unit they spell. Lead bytes F5..F7 spell values past
      // U+10FFFF, which have no UTF-16 form, so they become U+FFFD. So does a sequence
      // cut short by the end: its zero-filled value could be a pair from fewer than
      // four bytes, past the one unit per input byte reserved above.
      if (i + 3 >= n) {
        out.push(char16_t(0xFFFD));
      } else if (cp < 0x10000) {
        out.push(char16_t(cp));
      } else if (cp > 0x10FFFF) {
        out.push(char16_t(0xFFFD));
      } else {
        // The reverse of the pairing in to_utf8: U+1F600 less 0x10000 is 0xF600, whose upper bits
        // give D83D and lower ten DE00.
        out.push(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
        out.push(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      }
      i += 4;
    } else {
      // A stray continuation byte or a lead of F8 and above is skipped and leaves no unit behind.
      malformed = true;
      i += 1;
    }
    if (strict && malformed) return false;
  }
  return !malformed;
}

namespace {
// Shared by the three getc readers. next yields one byte, or a negative value at the end; both the
// end and a zero byte return 0. A bad sequence returns 0x3F ('?'), and the bytes read up to then
// stay consumed. With four_bytes false a four-byte lead is answered at once, so F0 9F 98 80 reads
// as four '?' in a row.
template <typename Next>
uint32_t read_char(Next next, bool four_bytes) {
  int b = next();
  if (b <= 0) return 0;
  uint32_t b0 = uint32_t(b);
  if (b0 < 0x80) return b0;
  int count;
  if ((b0 & 0xE0) == 0xC0) count = 1;
  else if ((b0 & 0xF0) == 0xE0) count = 2;
  else if ((b0 & 0xF8) == 0xF0 && four_bytes) count = 3;
  else return 0x3F;
  uint32_t c[3] = {0, 0, 0};
  try {
    for (int k = 0; k < count; ++k) {
      int x = next();
      if (x < 0 || (x & 0xC0) != 0x80) throw bad_utf8_sequence();
      c[k] = uint32_t(x) & 0x3F;
    }
  } catch (const bad_utf8_sequence&) {
    return 0x3F;
  }
  if (count == 1) return ((b0 & 0x1F) << 6) | c[0];
  if (count == 2) return ((b0 & 0x0F) << 12) | (c[0] << 6) | c[1];
  return ((b0 & 0x07) << 18) | (c[0] << 12) | (c[1] << 6) | c[2];
}
}  // namespace

uint32_t getc(slice<unsigned char>& in) {
  if (in.empty()) return 0;
  return read_char(
      [&]() -> int {
        if (in.empty()) return -1;
        int b = in[0];
        in = slice<unsigned char>(in.start + 1, in.length - 1);
        return b;
      },
      true);
}

// Leaves the slice alone and moves position past the bytes read; a position outside the input
// returns 0 and is not moved.
uint32_t getc(const slice<unsigned char>& in, int& position) {
  if (position < 0 || uint64_t(position) >= in.length) return 0;
  return read_char(
      [&]() -> int {
        if (uint64_t(position) >= in.length) return -1;
        return in[uint64_t(position++)];
      },
      false);
}

int getc(stream* in) {
  if (!in) return -1;
  // The first byte is read here so that the end of the stream (-1) can be told from a zero byte
  // (0), which read_char does not distinguish. The lambda then hands it over as the first byte.
  int first = in->get();
  if (first < 0) return -1;
  bool used = false;
  return int(read_char(
      [&]() -> int {
        if (!used) {
          used = true;
          return first == 0 ? 0 : first;
        }
        return in->get();
      },
      false));
}

bool is_well_formed(slice<unsigned char> in) {
  const unsigned char* p = in.start;
  const unsigned char* end = p + in.length;
  while (p < end) {
    unsigned b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    // The second byte's range depends on the lead (the Unicode standard's table of
    // well-formed sequences); the others are plain continuation bytes.
    unsigned lo = 0x80, hi = 0xBF;
    int count;
    if (b0 >= 0xC2 && b0 <= 0xDF) count = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) count = 2, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    else if (b0 >= 0xF0 && b0 <= 0xF4) count = 3, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    else return false;
    // count leaves out the lead byte, so count + 1 bytes must remain before p[1] and those after
    // it are read.
    if (end - p <= count) return false;
    // The narrowed range is what refuses ED A0 80, an encoded surrogate, and E0 80 80, an overlong
    // form.
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= count; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += count + 1;
  }
  return true;
}

}  // namespace u8

// A null utf8 counts as empty input. No terminator is written, and a small room may cut between
// the two units of a pair.
uint64_t utf8_to_wstr(const char* utf8, unsigned long length, char16_t* out, unsigned long room) {
  array<char16_t> units;
  u8::to_utf16(slice<unsigned char>(reinterpret_cast<const unsigned char*>(utf8), utf8 ? length : 0), units, false);
  uint64_t n = units.length() < room ? units.length() : room;
  if (out && n) memcpy(out, units.elements(), size_t(n) * sizeof(char16_t));
  return n;
}

namespace u16 {

// The first argument of both overloads is ignored; the narrow side is always UTF-8.
string cvt(unsigned int, slice<char16_t> units) { return string(units); }
ustring cvt(unsigned int, slice<unsigned char> bytes) {
  return ustring(slice<char>(reinterpret_cast<const char*>(bytes.start), bytes.length));
}

uint32_t getc(slice<char16_t>& in) {
  if (in.empty()) return 0;
  uint32_t high = in[0];
  in = slice<char16_t>(in.start + 1, in.length - 1);
  if (!is_high(high)) return high;
  if (in.empty()) return 0;
  uint32_t next = in[0];
  in = slice<char16_t>(in.start + 1, in.length - 1);
  // The constant gathers all three offsets: (0xD800 << 10) + 0xDC00 - 0x10000. For D83D DE00 the
  // result is 0x1F600. A high surrogate that ends the input returned 0 above.
  return (high << 10) + next - 0x35FDC00u;
}

int putc(unsigned int cp, char16_t* out) {
  if (cp > 0x10FFFE) return 0;
  if (cp <= 0xFFFF) {
    out[0] = char16_t(cp);
    return 1;
  }
  out[0] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
  // The low ten bits of 0x10000 are zero, so cp needs no subtraction here.
  out[1] = char16_t(0xDC00 | (cp & 0x3FF));
  return 2;
}

// Moves position by count characters, a pair being one, and returns false with position at the
// nearer end when the text runs out first. In the units a, D83D, DE00, b, two steps from 0 go to 1
// and then 3; one step back from 3 meets the low half at 2 and goes on to 1.
bool advance(const slice<char16_t>& text, int count, int& position) {
  int len = int(text.length);
  for (; count > 0; --count) {
    if (position >= len) {
      position = len;
      return false;
    }
    position += is_high(text[uint64_t(position)]) ? 2 : 1;
    if (position > len) position = len;
  }
  for (; count < 0; ++count) {
    if (--position < 0) {
      position = 0;
      return false;
    }
    if (position < len && is_low(text[uint64_t(position)])) {
      if (--position < 0) {
        position = 0;
        return false;
      }
    }
  }
  return true;
}

}  // namespace u16

namespace detail {
// Lenient, and the verdict is dropped: building a ustring from malformed bytes succeeds without
// any sign of it.
void utf8_to_units(slice<char> in, array<char16_t>& out) {
  u8::to_utf16(slice<unsigned char>(reinterpret_cast<const unsigned char*>(in.start), in.length), out, false);
}
void units_to_utf8(slice<char16_t> in, array<unsigned char>& out) { to_utf8(in, out, false); }
}  // namespace detail

}  // namespace tool
