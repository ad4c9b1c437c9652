// The output forms and the byte sinks that turn archive bytes into the output file.
#pragma once

#include <cstddef>
#include <memory>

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

// Collects output bytes and hands them on in large pieces, so that the whole output is
// never held in memory. Nothing is handed on before the collected bytes fill the buffer
// or flush() is called.
class byte_output {
 public:
  byte_output() = default;
  virtual ~byte_output() = default;
  byte_output(const byte_output&) = delete;
  byte_output& operator=(const byte_output&) = delete;

  // At least n writable bytes after those collected; used(k) then keeps the first k.
  // Null when no memory could be had.
  unsigned char* room(size_t n);
  void used(size_t n) { filled_ += n; }
  void append(tool::slice<unsigned char> bytes);
  // Hands on everything collected so far.
  void flush();

 protected:
  // Receives the output in order, in pieces of any length.
  virtual void take(tool::slice<unsigned char> bytes) = 0;

 private:
  static constexpr size_t piece = 1u << 20;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t capacity_ = 0, filled_ = 0;
};

// Formats with the C library's vsnprintf and appends the result without its NUL.
// A piece too long for the 2048-byte buffer is formatted in full.
void append_formatted(byte_output& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends every byte as "0x%02x," with 41 values to a line. The counter is shared by all
// calls of one run, so line breaks depend only on a byte's position in the archive.
struct text_sink {
  byte_output& out;
  int& line_counter;
  unsigned operator()(tool::slice<unsigned char> bytes) const;
};

// Appends the archive bytes as they are.
struct binary_sink {
  byte_output& out;
  unsigned operator()(tool::slice<unsigned char> bytes) const;
};

}  // namespace treebake
