// The UTF-8 and UTF-16 conversions on arbitrary bytes: the decoder gives at most one
// unit per byte, strict decoding is a prefix of lenient decoding, and any sequence of
// UTF-16 units survives encoding and decoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tool/utf.h"

using namespace tool;

namespace {

bool same(slice<char16_t> a, slice<char16_t> b) { return a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes as UTF-8.
  const slice<unsigned char> bytes(data, size);
  array<char16_t> lenient, strict;
  const bool well_formed = u8::to_utf16(bytes, lenient, false);
  const bool strict_ok = u8::to_utf16(bytes, strict, true);
  if (well_formed != strict_ok) abort();
  if (strict.length() > lenient.length() || !same(strict.view(), lenient.view().sub(0, strict.length()))) abort();
  if (lenient.length() > size) abort();

  // RFC 3629 form: what strict decoding takes, less lone surrogates (the decoder keeps
  // them) and less what does not encode back to the same bytes (overlong forms, values
  // past U+10FFFF).
  bool lone = false;
  for (uint64_t i = 0; i < lenient.length(); ++i) {
    char16_t u = lenient[i];
    bool high = (u & 0xFC00) == 0xD800, low = (u & 0xFC00) == 0xDC00;
    if (high && i + 1 < lenient.length() && (lenient[i + 1] & 0xFC00) == 0xDC00) ++i;
    else if (high || low) lone = true;
  }
  array<unsigned char> back;
  to_utf8(lenient.view(), back, size >= 3 && memcmp(data, UTF8_BOM, 3) == 0);
  const bool rfc = strict_ok && !lone && back.length() == size && (size == 0 || memcmp(back.elements(), data, size) == 0);
  if (u8::is_well_formed(bytes) != rfc) abort();

  char16_t room[64];
  const uint64_t copied = utf8_to_wstr(reinterpret_cast<const char*>(data), size, room, 64);
  if (copied != (lenient.length() < 64 ? lenient.length() : 64) ||
      (copied && memcmp(room, lenient.elements(), size_t(copied) * 2)))
    abort();

  // Well-formed text also survives the trip back; the mark keeps a leading U+FEFF.
  if (well_formed) {
    array<unsigned char> again;
    to_utf8(lenient.view(), again, true);
    array<char16_t> decoded;
    u8::to_utf16(again.view(), decoded, false);
    if (!same(decoded.view(), lenient.view())) abort();
  }

  // The character reader walks the same input to its end, one byte at least per call.
  slice<unsigned char> rest = bytes;
  while (!rest.empty()) {
    const uint64_t before = rest.length;
    (void)u8::getc(rest);
    if (rest.length >= before) abort();
  }

  // Bytes as UTF-16 units: encoding then decoding gives them back, lone surrogates
  // included. A leading U+FEFF is read back as a byte order mark and dropped.
  array<char16_t> aligned;
  for (uint64_t i = 0; i < size / 2; ++i) aligned.push(char16_t(data[2 * i] | data[2 * i + 1] << 8));
  array<unsigned char> encoded;
  to_utf8(aligned.view(), encoded, false);
  array<char16_t> round;
  if (!u8::to_utf16(encoded.view(), round, true)) abort();
  const slice<char16_t> expected =
      !aligned.empty() && aligned[0] == 0xFEFF ? aligned.view().sub(1) : aligned.view();
  if (!same(round.view(), expected)) abort();
  array<unsigned char> with_bom;
  to_utf8(aligned.view(), with_bom, true);
  array<char16_t> round_bom;
  u8::to_utf16(with_bom.view(), round_bom, false);
  if (!same(round_bom.view(), aligned.view())) abort();

  // The strings convert the same way.
  const ustring wide(slice<char>(reinterpret_cast<const char*>(data), size));
  if (!same(wide.chars(), lenient.view())) abort();
  const string narrow(aligned.view());
  if (narrow.length() != encoded.length() ||
      (encoded.length() && memcmp(narrow.c_str(), encoded.elements(), size_t(encoded.length()))))
    abort();
  return 0;
}
