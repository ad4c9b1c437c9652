// The formatting engine: one walk over the format for both widths, feeding the callback
// one unit at a time.
#include "tool/printf.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "tool/array.h"
#include "tool/utf.h"

namespace tool {

// Turns a format and its arguments into units passed to a callback, which stores or forwards them
// and keeps the count. The entry points all end in printf_core, which picks the char or char16_t
// walk from the callback. The walk parses a directive into flags, width, precision and modifier,
// then hands the argument to an integer, string or float helper writing through output. Buffer
// callbacks count units they do not store, so the allocating forms can measure with a null
// destination and format again into a buffer of the right size.
void buffer_out(void* destination, size_t* count, size_t capacity, int unit) {
  if (destination && *count < capacity) static_cast<char*>(destination)[*count] = char(unit);
  ++*count;
}

void w_buffer_out(void* destination, size_t* count, size_t capacity, int unit) {
  if (destination && *count < capacity) static_cast<char16_t*>(destination)[*count] = char16_t(unit);
  ++*count;
}

// The unit arrives sign-extended: byte 0xC3 reaches put as -61. A refused unit is not counted, but
// formatting goes on with the next one.
void stream_out(void* destination, size_t* count, size_t, int unit) {
  if (static_cast<printf_output_stream*>(destination)->put(int(static_cast<signed char>(unit)))) ++*count;
}

// Here the unit arrives zero-extended, from 0 to 65535.
void w_stream_out(void* destination, size_t* count, size_t, int unit) {
  if (static_cast<printf_output_stream*>(destination)->put(int(static_cast<uint16_t>(unit)))) ++*count;
}

namespace {

// The first five come from the directive's flag characters; the last three are set by the
// conversion letter.
enum : unsigned {
  flag_left = 1,
  flag_plus = 2,
  flag_space = 4,
  flag_alternate = 8,
  flag_zero = 16,
  flag_upper = 32,
  flag_unsigned = 64,
  flag_strip = 128,
};

enum class length_modifier { none, h, l, L, ll };

const char lower_digits[] = "0123456789abcdef";
const char upper_digits[] = "0123456789ABCDEF";

struct output {
  output_fn fn;
  void* destination;
  size_t capacity;
  size_t count;

  void put(int unit) { fn(destination, &count, capacity, unit); }
  // Zero or negative times write nothing; the infinity case in format_float relies on this when
  // the text is wider than the width.
  void repeat(int unit, int64_t times) {
    for (; times > 0; --times) put(unit);
  }
  void text(const char* s) {
    while (*s) put(*s++);
  }
};

int sign_of(bool negative, unsigned flags) {
  // A minus wins over both flags, and '+' wins over ' '.
  if (negative) return '-';
  if (flags & flag_plus) return '+';
  if (flags & flag_space) return ' ';
  return 0;
}

// Writes spaces, sign, zeros, digits and trailing spaces in that order. For "%8.5d" and 42 there
// are 2 digits, 3 zeros and 3 spaces, giving "   00042".
void format_integer(output& out, uint64_t value, int base, int width, int precision, unsigned flags) {
  if (precision < 0) precision = 0;
  int sign = 0;
  if (!(flags & flag_unsigned)) {
    bool negative = int64_t(value) < 0;
    if (negative) value = 0 - value;  // unsigned negation: the lowest value has no positive twin
    sign = sign_of(negative, flags);
  }
  const char* table = (flags & flag_upper) ? upper_digits : lower_digits;
  char digits[22];  // 64 bits in octal
  int n = 0;
  // Runs at least once, so 0 still gives a digit. Digits are collected from the least significant
  // end and written out backwards below.
  do {
    digits[n++] = table[value % unsigned(base)];
    value /= unsigned(base);
  } while (value);

  int64_t zeros = int64_t(precision) - n;
  if (zeros < 0) zeros = 0;
  int64_t spaces = int64_t(width) - (precision > n ? precision : n) - (sign ? 1 : 0);
  if (spaces < 0) spaces = 0;
  // Zero padding turns the spaces into zeros, which follow the sign: "%08d" of -42 has 5 spaces to
  // fill and gives "-0000042".
  if (flags & flag_zero) {
    if (spaces > zeros) zeros = spaces;
    spaces = 0;
  }
  if (!(flags & flag_left)) out.repeat(' ', spaces);
  if (sign) out.put(sign);
  out.repeat('0', zeros);
  while (n) out.put(digits[--n]);
  if (flags & flag_left) out.repeat(' ', spaces);
}

// Length of the UTF-8 sequence that starts with lead, as the transcoder writes them.
uint64_t utf8_sequence_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // ASCII, and a byte that is not a lead byte, counts as one, so the caller's loop still advances.
  return 1;
}

// The width raises the precision, and the precision (in output units) then bounds
// padding and text alike. With whole_sequences (UTF-8 made from UTF-16) a character's
// bytes go out together once its first byte is within the precision.
template <typename U>
void format_string(output& out, const U* s, uint64_t length, int width, int precision, unsigned flags,
                   bool whole_sequences) {
  int64_t limit = precision == -1 ? int64_t(length) : int64_t(precision);
  // Padding uses up the limit too: without this step "%5s" of "ab" would stop at 2 units, both
  // spaces. With it, "%5.2s" of "abc" raises the limit from 2 to 5 and prints two spaces and all
  // of "abc".
  if (width > 0 && limit >= 0 && width > limit) limit = width;
  int64_t padding = int64_t(width) - int64_t(length);
  if (padding < 0) padding = 0;
  int64_t n = 0;
  if (!(flags & flag_left))
    for (; padding > 0 && n < limit; --padding, ++n) out.put(' ');
  for (uint64_t i = 0; i < length && n < limit;) {
    // With "%.1S", a two-byte character starts at n = 0, below the limit of 1, so both bytes go
    // out and the output is one unit over the precision.
    uint64_t run = whole_sequences ? utf8_sequence_length((unsigned char)s[i]) : 1;
    // A lead byte near the end must not make the loop read past length.
    if (run > length - i) run = length - i;
    for (uint64_t k = 0; k < run; ++k) out.put(s[i + k]);
    i += run;
    n += int64_t(run);
  }
  if (flags & flag_left)
    for (; padding > 0 && n < limit; --padding, ++n) out.put(' ');
}

// Searches for the terminator without regard to precision, so even "%.3s" needs a terminated
// string.
template <typename U>
uint64_t length_of(const U* s) {
  const U* p = s;
  while (*p) ++p;
  return uint64_t(p - s);
}

void format_null_string(output& out, int width, int precision, unsigned flags) {
  static const char text[] = "<NULL>";
  format_string(out, text, sizeof text - 1, width, precision, flags, false);
}

void format_float(output& out, double value, int width, int precision, unsigned flags) {
  // NaN is written without sign or padding, whatever the width.
  if (std::isnan(value)) {
    out.text("#NAN");
    return;
  }
  // Taken from the value before rounding: -0.001 with "%.1f" prints "-0.0", while negative zero,
  // which is not below 0, gets no minus.
  int sign = sign_of(value < 0, flags);
  double magnitude = std::fabs(value);
  bool left = flags & flag_left;
  if (std::isinf(magnitude)) {  // padded like a number, but never with zeros
    int64_t padding = int64_t(width) - 3 - (sign ? 1 : 0);
    if (!left) out.repeat(' ', padding);
    if (sign) out.put(sign);
    out.text("inf");
    if (left) out.repeat(' ', padding);
    return;
  }
  if (precision < 0) precision = 6;
  // make_float_digits delivers at most 16 fraction digits, so padding and loops below use p, not
  // the requested precision.
  int p = precision < 16 ? precision : 16;
  detail::float_digits digits;
  detail::make_float_digits(magnitude, p, digits);

  // The point is counted even when it is not written.
  int64_t padding = int64_t(width) - digits.whole_count - p - 1 - (sign ? 1 : 0);
  // With "%8.2f" and 3.14159, 8 - 1 - 2 - 1 leaves 4 spaces before "3.14"; with "%5.0f" and 3, the
  // uncounted point leaves 3 spaces and so 4 units in all.
  if (padding < 0) padding = 0;
  // The sign goes before zeros but after spaces: "%07.1f" of -1.5 gives "-0001.5".
  if ((flags & flag_zero) && padding > 0 && !left) {
    if (sign) out.put(sign);
    out.repeat('0', padding);
  } else {
    if (!left) out.repeat(' ', padding);
    if (sign) out.put(sign);
  }
  for (int i = digits.whole_count; i > 0;) out.put(digits.whole[--i]);

  int lowest = 0;  // least significant fraction digit that is written
  // fraction[0] is the last decimal, so trailing zeros are skipped from index 0. 2.5 at six digits
  // leaves lowest at 5 and prints "2.5"; 3.0 leaves it at p, which drops the point as well.
  if (flags & flag_strip)
    while (lowest < p && digits.fraction[lowest] == '0') ++lowest;
  bool point = (flags & flag_strip) ? lowest < p : precision > 0;
  if (point) out.put('.');
  for (int i = p; i > lowest;) out.put(digits.fraction[--i]);
  if (left) out.repeat(' ', padding);
}

// Tests before multiplying, so the signed arithmetic cannot overflow: 214748364 followed by 7
// gives INT_MAX exactly, followed by 8 it is clamped there.
int saturated_decimal(int value, int digit) {
  if (value > (INT_MAX - digit) / 10) return INT_MAX;
  return value * 10 + digit;
}

// Goes through signed char so that narrow units read the same whether plain char is signed or not;
// bytes above 0x7F come out negative.
template <typename F>
int unit_at(const F* p) {
  if constexpr (sizeof(F) == 1) return int(static_cast<signed char>(*p));
  else return int(*p);
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

template <typename F>
void walk(output& out, const F* p, va_list args) {
  constexpr bool narrow = sizeof(F) == 1;
  for (;;) {
    int c = unit_at(p);
    if (!c) return;
    ++p;
    if (c != '%') {
      out.put(c);
      continue;
    }

    unsigned flags = 0;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" has the zero
    // flag and width 5.
    for (;; ++p) {
      c = unit_at(p);
      if (c == '-') flags |= flag_left;
      else if (c == '+') flags |= flag_plus;
      else if (c == ' ') flags |= flag_space;
      else if (c == '#') flags |= flag_alternate;
      else if (c == '0') flags |= flag_zero;
      else break;
    }

    int width = 0;
    for (;; ++p) {
      c = unit_at(p);
      if (is_digit(c)) {
        width = saturated_decimal(width, c - '0');
      } else {
        if (c == '*') {
          width = va_arg(args, int);
          if (width < 0) width = 0;  // a negative width means no padding
          ++p;
        }
        break;
      }
    }

    // -1 marks a missing precision, which strings read as no limit and floats as 6 digits.
    int precision = -1;
    if (unit_at(p) == '.') {
      for (++p;; ++p) {
        c = unit_at(p);
        if (is_digit(c)) {
          // The first digit replaces the -1, so ".12" goes from -1 to 1 to 12.
          precision = saturated_decimal(precision < 0 ? 0 : precision, c - '0');
        } else {
          if (c == '*') {
            precision = va_arg(args, int);
            ++p;
          }
          break;
        }
      }
    }

    length_modifier modifier = length_modifier::none;
    c = unit_at(p);
    if (c == 'h') {
      modifier = length_modifier::h;
      ++p;
    } else if (c == 'L') {
      modifier = length_modifier::L;
      ++p;
    } else if (c == 'l') {
      modifier = length_modifier::l;
      ++p;
      if (unit_at(p) == 'l') {
        modifier = length_modifier::ll;
        ++p;
      }
    }

    c = unit_at(p);
    if (!c) return;  // an unfinished directive produces nothing
    ++p;
    // Both l and ll read a 64-bit long long, so the caller must pass one even for "%ld". L is
    // accepted but changes no conversion.
    bool wide_value = modifier == length_modifier::l || modifier == length_modifier::ll;
    switch (c) {
      case 'd':
      case 'i': {
        // An int is sign-extended to 64 bits, so the sign test in format_integer holds for both
        // sizes.
        int64_t v = wide_value ? int64_t(va_arg(args, long long)) : int64_t(va_arg(args, int));
        format_integer(out, uint64_t(v), 10, width, precision, flags);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v;
        // With h only the low 16 bits count: "%hx" of -1 prints "ffff".
        if (wide_value) v = uint64_t(va_arg(args, unsigned long long));
        else if (modifier == length_modifier::h) v = va_arg(args, unsigned int) & 0xFFFFu;
        else v = va_arg(args, unsigned int);
        flags |= flag_unsigned;
        if (c == 'X') flags |= flag_upper;
        int base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
        format_integer(out, v, base, width, precision, flags);
        break;
      }
      case 'p': {
        uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(va_arg(args, void*)));
        format_integer(out, v, 16, width, precision, flags);
        break;
      }
      case 'c': {
        int v = va_arg(args, int);
        // One unit goes out as it is; width and precision play no part in %c or %C.
        out.put(narrow ? (v & 0xFF) : (v & 0xFFFF));
        break;
      }
      case 'C': {
        int v = va_arg(args, int);
        if constexpr (narrow) {
          if (v <= 126) {
            out.put(v);
          } else {
            array<unsigned char> bytes;
            // The argument is a single UTF-16 unit: U+00E9 becomes the two bytes C3 A9, but a
            // character that needs a surrogate pair has to go through %S.
            char16_t unit = char16_t(v & 0xFFFF);
            to_utf8(slice<char16_t>(&unit, 1), bytes, false);
            for (unsigned char b : bytes) out.put(b);
          }
        } else {
          int b = v & 0xFF;
          out.put(b <= 126 ? b : '?');
        }
        break;
      }
      case 's': {
        const F* s = va_arg(args, const F*);
        if (!s) format_null_string(out, width, precision, flags);
        else format_string(out, s, length_of(s), width, precision, flags, false);
        break;
      }
      case 'S': {
        if constexpr (narrow) {
          const char16_t* s = va_arg(args, const char16_t*);
          if (!s) {
            format_null_string(out, width, precision, flags);
            break;
          }
          array<unsigned char> bytes;
          to_utf8(slice<char16_t>(s, length_of(s)), bytes, false);
          // Width and precision count UTF-8 bytes here, not characters; bytes owns the converted
          // text until it is written.
          format_string(out, bytes.elements(), bytes.length(), width, precision, flags, true);
        } else {
          const char* s = va_arg(args, const char*);
          if (!s) {
            format_null_string(out, width, precision, flags);
            break;
          }
          array<char16_t> units;
          u8::to_utf16(slice<unsigned char>(reinterpret_cast<const unsigned char*>(s), length_of(s)), units, false);
          // Width and precision count UTF-16 units of the converted text.
          format_string(out, units.elements(), units.length(), width, precision, flags, false);
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        // All five letters print plain decimal digits without an exponent; g and G differ in
        // dropping trailing fraction zeros.
        double v = va_arg(args, double);
        if (c == 'E' || c == 'G') flags |= flag_upper;
        if (c == 'g' || c == 'G') flags |= flag_strip;
        format_float(out, v, width, precision, flags);
        break;
      }
      case 'n': {
        void* target = va_arg(args, void*);
        if (!target) break;
        // The modifier sets the size of the store: 16 bits for h, 64 for l and ll, otherwise 32.
        // For buffers the count includes units that did not fit.
        if (modifier == length_modifier::h) *static_cast<int16_t*>(target) = int16_t(out.count);
        else if (wide_value) *static_cast<int64_t*>(target) = int64_t(out.count);
        else *static_cast<int32_t*>(target) = int32_t(out.count);
        break;
      }
      case '%':
        out.put('%');
        break;
      case 'w':
        // The unit after 'w' is swallowed with it and no argument is read: "a%wxb" prints "ab".
        if (unit_at(p)) ++p;  // never past the end of the format
        break;
      default:
        // An unknown letter prints nothing and takes no argument of its own, though a '*' before
        // it has already taken one.
        break;
    }
  }
}

// The callback alone tells the type of the format. A new char callback must be added here, or its
// format would be read as char16_t.
bool is_narrow(output_fn callback) { return callback == buffer_out || callback == stream_out; }

int as_result(size_t count) { return count > size_t(INT_MAX) ? -1 : int(count); }

}  // namespace

size_t printf_core(output_fn callback, void* destination, size_t capacity, const void* format, va_list args) {
  output out{callback, destination, capacity, 0};
  if (format) {
    va_list own;
    // Walking a copy lets the caller use args again, which allocate_and_format needs for its
    // second pass.
    va_copy(own, args);
    if (is_narrow(callback)) walk(out, static_cast<const char*>(format), own);
    else walk(out, static_cast<const char16_t*>(format), own);
    va_end(own);
  }
  if (capacity > 0) {
    // With capacity 4 and a count of 10 the 0 lands at index 3, over the last unit stored. at is a
    // separate variable, so the returned count leaves the terminator out.
    size_t at = out.count < capacity - 1 ? out.count : capacity - 1;
    callback(destination, &at, capacity, 0);
  }
  return out.count;
}

int do_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  return as_result(printf_core(buffer_out, buffer, size, format, args));
}

int do_w_vsnprintf(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
  return as_result(printf_core(w_buffer_out, buffer, size, format, args));
}

int do_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = do_vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

int do_w_snprintf(char16_t* buffer, size_t size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = do_w_vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

int do_sprintf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // With this capacity the bound does not cut the text, and the terminator lands right after the
  // last unit.
  int n = do_vsnprintf(buffer, SIZE_MAX, format, args);
  va_end(args);
  return n;
}

int do_w_sprintf(char16_t* buffer, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = do_w_vsnprintf(buffer, SIZE_MAX, format, args);
  va_end(args);
  return n;
}

int do_vsprintf_os(printf_output_stream* stream, const char* format, va_list args) {
  if (!stream) return -1;
  // Capacity 0 is what keeps printf_core from sending a terminator.
  return as_result(printf_core(stream_out, stream, 0, format, args));
}

int do_w_vsprintf_os(printf_output_stream* stream, const char16_t* format, va_list args) {
  if (!stream) return -1;
  return as_result(printf_core(w_stream_out, stream, 0, format, args));
}

namespace {

// Measures, then formats the same arguments into an exact heap buffer.
template <typename U>
int allocate_and_format(output_fn callback, U** result, const U* format, va_list args) {
  if (!result) return -1;
  // A null destination and capacity 0 make the buffer callbacks count without storing.
  size_t count = printf_core(callback, nullptr, 0, format, args);
  if (count == 0) return 0;
  // Checked before allocating, so the count fits the int result; on this and other failures
  // *result is left alone.
  if (count > size_t(INT_MAX)) return -1;
  U* buffer = static_cast<U*>(malloc((count + 1) * sizeof(U)));
  if (!buffer) return -1;
  *result = buffer;
  // The extra unit of capacity puts the terminator at index count, behind the complete text.
  printf_core(callback, buffer, count + 1, format, args);
  return int(count);
}

}  // namespace

int do_vasprintf(char** result, const char* format, va_list args) {
  return allocate_and_format(buffer_out, result, format, args);
}

int do_w_vasprintf(char16_t** result, const char16_t* format, va_list args) {
  return allocate_and_format(w_buffer_out, result, format, args);
}

int do_asprintf(char** result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = do_vasprintf(result, format, args);
  va_end(args);
  return n;
}

int do_w_asprintf(char16_t** result, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = do_w_vasprintf(result, format, args);
  va_end(args);
  return n;
}

namespace {

// Collects the units the string classes are built from.
template <typename U>
class collecting_stream : public printf_output_stream {
 public:
  array<U> units;
  // The cast undoes the sign extension from stream_out; a failed push reports the unit as refused,
  // so it is not counted.
  bool put(int unit) override { return units.push(U(unit)); }
};

}  // namespace

namespace detail {

string format_narrow(const char* fmt, va_list args) {
  collecting_stream<char> stream;
  do_vsprintf_os(&stream, fmt, args);
  // The stream got no terminator, so the view holds the text alone.
  return string(stream.units.view());
}

ustring format_wide(const char16_t* fmt, va_list args) {
  collecting_stream<char16_t> stream;
  do_w_vsprintf_os(&stream, fmt, args);
  return ustring(stream.units.view());
}

}  // namespace detail

}  // namespace tool
