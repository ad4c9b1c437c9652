// The output forms and the byte sinks that turn archive bytes into the output file.
#pragma once

#include "tool/array.h"
#include "tool/slice.h"

namespace treebake {

enum class output_form { cpp, csharp, dlang, go, binary };

// What surrounds the archive bytes in one form; both texts are null for the binary form.
// The opening text has one %s, the variable name.
struct form_texts {
  const char* option;
  const char* opening;
  const char* closing;
};

const form_texts& texts_of(output_form form);

// Formats with the C library's vsnprintf and appends the result without its NUL.
// A piece too long for the 2048-byte buffer is formatted in full on the heap.
void append_formatted(tool::array<unsigned char>& buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Appends every byte as "0x%02x," with 41 values to a line. The counter is shared by all
// calls of one run, so line breaks depend only on a byte's position in the archive.
struct text_sink {
  tool::array<unsigned char>& buffer;
  int& line_counter;
  unsigned operator()(tool::slice<unsigned char> bytes) const;
};

// Appends the archive bytes as they are.
struct binary_sink {
  tool::array<unsigned char>& buffer;
  unsigned operator()(tool::slice<unsigned char> bytes) const;
};

}  // namespace treebake
