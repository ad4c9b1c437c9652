#include "treebake/sinks.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

const form_texts& texts_of(output_form form) { return forms[int(form)]; }

void append_formatted(tool::array<unsigned char>& buffer, const char* format, ...) {
  char local[2048];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (n >= 0 && size_t(n) < sizeof local) {
    buffer.append(reinterpret_cast<unsigned char*>(local), size_t(n));
  } else if (n > 0) {
    char* whole = static_cast<char*>(malloc(size_t(n) + 1));
    if (whole && vsnprintf(whole, size_t(n) + 1, format, again) == n)
      buffer.append(reinterpret_cast<unsigned char*>(whole), size_t(n));
    free(whole);
  }
  va_end(again);
}

unsigned text_sink::operator()(tool::slice<unsigned char> bytes) const {
  // Written directly rather than through vsnprintf per byte: same text, a fraction of the time.
  static const char digits[] = "0123456789abcdef";
  buffer.reserve(size_t(buffer.length() + bytes.length * 5 + bytes.length / values_per_line * 2 + 2));
  for (unsigned char b : bytes) {
    unsigned char value[5] = {'0', 'x', (unsigned char)digits[b >> 4], (unsigned char)digits[b & 15], ','};
    buffer.append(value, sizeof value);
    int old = line_counter++;
    if (old >= values_per_line - 1) {
      line_counter = 0;
      buffer.append(reinterpret_cast<const unsigned char*>("\n\t"), 2);
    }
  }
  return unsigned(bytes.length);
}

unsigned binary_sink::operator()(tool::slice<unsigned char> bytes) const {
  buffer.append(bytes);
  return unsigned(bytes.length);
}

}  // namespace treebake
