// UTF-8 <-> UTF-16 transcoding: lenient in both directions, and lossless for any
// sequence of UTF-16 units (lone surrogates survive a round trip).
#pragma once

#include <cstdint>

#include "tool/array.h"
#include "tool/slice.h"
#include "tool/ustring.h"

namespace tool {

extern const unsigned char UTF8_BOM[3];
extern const unsigned char UTF16LE_BOM[2];

// A byte source for the stream reader: get() yields a byte value, or -1 at the end.
class stream {
 public:
  virtual ~stream() = default;
  virtual int get() = 0;
};

// Signals a malformed sequence inside the single-character readers; never escapes them.
struct bad_utf8_sequence {};

// Appends the UTF-8 form of one code point (nothing above 0x1FFFFF).
void put_utf8(uint32_t cp, array<unsigned char>& out);
// Appends the UTF-8 form of the units; a surrogate pair becomes one four-byte sequence,
// a lone surrogate its own three-byte sequence.
void to_utf8(slice<char16_t> units, array<unsigned char>& out, bool with_bom);
string to_narrow(const ustring& s, bool with_bom);

// Decodes as to_utf16 with strict false; copies what fits, returns min(decoded, room).
uint64_t utf8_to_wstr(const char* utf8, unsigned long length, char16_t* out, unsigned long room);

namespace u8 {
// Appends the units of the UTF-8 input to out; false when a sequence was malformed.
// strict stops right after the first malformed sequence.
bool to_utf16(slice<unsigned char> in, array<char16_t>& out, bool strict);
uint32_t getc(slice<unsigned char>& in);
uint32_t getc(const slice<unsigned char>& in, int& position);
int getc(stream* in);
// True when in is well-formed UTF-8 as RFC 3629 has it: no overlong form, no encoded
// surrogate, nothing past U+10FFFF, no sequence cut short. Unlike to_utf16's strict
// mode, which takes all three of the first so that any UTF-16 survives a round trip.
bool is_well_formed(slice<unsigned char> in);
}  // namespace u8

namespace u16 {
string cvt(unsigned int, slice<char16_t> units);
ustring cvt(unsigned int, slice<unsigned char> bytes);
uint32_t getc(slice<char16_t>& in);
// Writes one or two units at out; 0 for a code point above 0x10FFFE.
int putc(unsigned int cp, char16_t* out);
bool advance(const slice<char16_t>& text, int count, int& position);
}  // namespace u16

}  // namespace tool
