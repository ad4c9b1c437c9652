// The library's own printf-style formatter. One engine writes narrow (UTF-8 in char)
// and wide (UTF-16 in char16_t) text by the same rules; %S and %C print text of the
// other width. Every entry point returns the number of units produced (for buffers,
// including those that did not fit), or -1 when that number does not fit an int or
// an allocation failed.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace tool {

// Destination of the stream forms; put returns false when it refused the unit.
class printf_output_stream {
 public:
  virtual ~printf_output_stream() = default;
  virtual bool put(int unit) = 0;
};

// Takes one output unit for the destination; count is the running count.
using output_fn = void (*)(void* destination, size_t* count, size_t capacity, int unit);

// char buffer / char16_t buffer: store while count < capacity, always count.
void buffer_out(void* destination, size_t* count, size_t capacity, int unit);
void w_buffer_out(void* destination, size_t* count, size_t capacity, int unit);
// printf_output_stream: count only what the stream took.
void stream_out(void* destination, size_t* count, size_t capacity, int unit);
void w_stream_out(void* destination, size_t* count, size_t capacity, int unit);

// Walks the format (char with buffer_out or stream_out, char16_t with any other
// callback) and returns the running count. With capacity > 0 a terminating 0 is put at
// index min(count, capacity - 1). The caller's args are left untouched.
size_t printf_core(output_fn callback, void* destination, size_t capacity, const void* format, va_list args);

int do_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int do_w_vsnprintf(char16_t* buffer, size_t size, const char16_t* format, va_list args);
int do_snprintf(char* buffer, size_t size, const char* format, ...);
int do_w_snprintf(char16_t* buffer, size_t size, const char16_t* format, ...);
// Unbounded: the buffer must be large enough.
int do_sprintf(char* buffer, const char* format, ...);
int do_w_sprintf(char16_t* buffer, const char16_t* format, ...);

// No terminator is sent to the stream.
int do_vsprintf_os(printf_output_stream* stream, const char* format, va_list args);
int do_w_vsprintf_os(printf_output_stream* stream, const char16_t* format, va_list args);

// Allocate exactly count + 1 units with malloc; the caller frees *result. An empty
// result makes no buffer and leaves *result as it was.
int do_vasprintf(char** result, const char* format, va_list args);
int do_w_vasprintf(char16_t** result, const char16_t* format, va_list args);
int do_asprintf(char** result, const char* format, ...);
int do_w_asprintf(char16_t** result, const char16_t* format, ...);

namespace detail {
// Decimal digits of a floating magnitude, each part least significant digit first.
// 311 digits hold the integer part of the largest double (309 digits).
struct float_digits {
  static constexpr int room = 311;
  char whole[room];
  int whole_count;
  char fraction[room];
  int fraction_count;  // always the requested count, zero-filled
};
// For a finite magnitude >= 0 and 0 <= fraction_count <= 16; the fraction is rounded
// half up, carrying into the integer part.
void make_float_digits(double magnitude, int fraction_count, float_digits& out);
}  // namespace detail

}  // namespace tool
