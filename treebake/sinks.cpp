#include "treebake/sinks.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace treebake {

namespace {

const form_texts forms[] = {
    {"-cpp", "const unsigned char %s[] = {\n\t", "\n};\n"},
    {"-csharp",
     "#if !KORVAN_APP_RESOURCE_SKIP\nnamespace KorvanAppResource\n{\n#if KORVAN_APP_RESOURCE_PUBLIC\n"
     "\tpublic\n#endif\n\tstatic class ArchiveResource\n\t{\n"
     "\t\tpublic static readonly byte[] %s = new byte[] {\n\t",
     "\n\t\t};\n\t}\n}\n#endif\n"},
    {"-dlang", "ubyte[] %s = [\n\t", "\n];\n"},
    {"-go", "package main\n\nvar %s []byte = []byte {\n\t", "\n}\n"},
    {"-binary", nullptr, nullptr},
};

constexpr int values_per_line = 41;
constexpr size_t value_length = 5;  // "0x%02x,"

// "0x%02x," of every byte value, each padded to eight bytes so that one store writes it.
constexpr std::array<uint64_t, 256> value_texts = [] {
  std::array<uint64_t, 256> t{};
  const char digits[] = "0123456789abcdef";
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned char text[8] = {'0', 'x', (unsigned char)digits[b >> 4], (unsigned char)digits[b & 15], ','};
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | text[i];  // little-endian: text[0] first in memory
    t[b] = v;
  }
  return t;
}();

// Writes the values of n bytes; the caller leaves three bytes of room past them.
inline unsigned char* put_values(unsigned char* to, const unsigned char* from, size_t n) {
  for (size_t i = 0; i < n; ++i, to += value_length) memcpy(to, &value_texts[from[i]], 8);
  return to;
}

}  // namespace

const form_texts& texts_of(output_form form) { return forms[int(form)]; }

unsigned char* byte_output::room(size_t n) {
  if (filled_ + n > capacity_) {
    flush();
    if (n > capacity_) {
      // Only an opening text with a very long name or a first piece can need more.
      const size_t size = std::max(n, piece);
      unsigned char* block = new (std::nothrow) unsigned char[size];
      if (!block) return nullptr;
      buffer_.reset(block);
      capacity_ = size;
    }
  }
  return buffer_.get() + filled_;
}

void byte_output::append(tool::slice<unsigned char> bytes) {
  if (bytes.length >= piece) {  // large pieces go on as they are, without a copy
    flush();
    take(bytes);
    return;
  }
  if (unsigned char* to = room(size_t(bytes.length))) {
    if (bytes.length) memcpy(to, bytes.start, size_t(bytes.length));
    used(size_t(bytes.length));
  }
}

void byte_output::flush() {
  if (filled_) take(tool::slice<unsigned char>(buffer_.get(), filled_));
  filled_ = 0;
}

void append_formatted(byte_output& out, const char* format, ...) {
  char local[2048];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (n >= 0 && size_t(n) < sizeof local) {
    out.append(tool::slice<unsigned char>(reinterpret_cast<unsigned char*>(local), size_t(n)));
  } else if (n > 0) {
    unsigned char* to = out.room(size_t(n) + 1);
    if (to && vsnprintf(reinterpret_cast<char*>(to), size_t(n) + 1, format, again) == n) out.used(size_t(n));
  }
  va_end(again);
}

unsigned text_sink::operator()(tool::slice<unsigned char> bytes) const {
  // Each value comes from a table, a line at a time; the archive goes through in blocks
  // so that the text of a block fits the output's buffer.
  constexpr size_t block = 64 * 1024;
  const unsigned char* from = bytes.start;
  uint64_t left = bytes.length;
  while (left) {
    const size_t n = size_t(std::min<uint64_t>(left, block));
    unsigned char* const start = out.room(n * value_length + (n / values_per_line + 1) * 2 + 8);
    if (!start) break;
    unsigned char* to = start;
    size_t done = 0;
    while (done < n) {
      // The value that follows a counter of 40 or more ends the line.
      const size_t to_break = line_counter >= values_per_line - 1 ? 1 : size_t(values_per_line - line_counter);
      const size_t run = std::min(n - done, to_break);
      to = put_values(to, from + done, run);
      done += run;
      if (run == to_break) {
        line_counter = 0;
        memcpy(to, "\n\t", 2);
        to += 2;
      } else {
        line_counter += int(run);
      }
    }
    out.used(size_t(to - start));
    from += n;
    left -= n;
  }
  return unsigned(bytes.length);
}

unsigned binary_sink::operator()(tool::slice<unsigned char> bytes) const {
  out.append(bytes);
  return unsigned(bytes.length);
}

}  // namespace treebake
