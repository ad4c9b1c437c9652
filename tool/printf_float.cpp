// Digits of floating values for the formatter. The integer part is converted exactly
// (with a small big-number routine above 2^64), so every finite double, up to the
// largest, prints its true integer digits and never outgrows the work areas.
#include <cmath>
#include <cstdint>

#include "tool/printf.h"

namespace tool::detail {

namespace {

constexpr double two_to_64 = 18446744073709551616.0;

const uint64_t powers_of_ten[17] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull};

// Integer part and fraction of a finite x >= 0, both exact.
void split_double(double x, double& whole, double& fraction) {
  fraction = std::modf(x, &whole);
}

int put_decimal(uint64_t v, char* out, int room) {
  int n = 0;
  do {
    if (n == room) break;
    out[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  return n;
}

// whole is an integer-valued double of 2^64 or more: mantissa * 2^shift, expanded in
// base 10^9 limbs. The largest double needs 35 limbs.
int put_big_decimal(double whole, char* out, int room) {
  constexpr uint32_t limb_base = 1000000000u;
  constexpr int max_limbs = 40;
  uint32_t limbs[max_limbs];
  int exponent = 0;
  double m = std::frexp(whole, &exponent);  // whole = m * 2^exponent, 0.5 <= m < 1
  uint64_t mantissa = uint64_t(std::ldexp(m, 53));
  int shift = exponent - 53;
  int count = 0;
  while (mantissa) {
    limbs[count++] = uint32_t(mantissa % limb_base);
    mantissa /= limb_base;
  }
  while (shift > 0) {
    int step = shift < 28 ? shift : 28;  // limb * 2^28 + carry stays below 2^64
    shift -= step;
    uint64_t carry = 0;
    for (int i = 0; i < count; ++i) {
      uint64_t v = (uint64_t(limbs[i]) << step) + carry;
      limbs[i] = uint32_t(v % limb_base);
      carry = v / limb_base;
    }
    while (carry && count < max_limbs) {
      limbs[count++] = uint32_t(carry % limb_base);
      carry /= limb_base;
    }
  }
  int n = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t v = limbs[i];
    bool top = i == count - 1;
    for (int d = 0; d < 9 && n < room; ++d) {
      if (top && v == 0 && d > 0) break;
      out[n++] = char('0' + v % 10);
      v /= 10;
    }
  }
  return n;
}

}  // namespace

void make_float_digits(double magnitude, int fraction_count, float_digits& out) {
  if (fraction_count < 0) fraction_count = 0;
  if (fraction_count > 16) fraction_count = 16;
  double whole = 0, fraction = 0;
  split_double(magnitude, whole, fraction);

  // Rounded half up, as the fraction is held: 0.125 with two digits gives 13.
  double scaled = double(powers_of_ten[fraction_count]) * fraction;
  uint64_t f = uint64_t(scaled);
  if (scaled - double(f) >= 0.5) ++f;
  if (f >= powers_of_ten[fraction_count]) {
    whole += 1;  // a fraction exists only below 2^52, where this is exact
    f -= powers_of_ten[fraction_count];
  }

  if (whole < two_to_64)
    out.whole_count = put_decimal(uint64_t(whole), out.whole, float_digits::room);
  else
    out.whole_count = put_big_decimal(whole, out.whole, float_digits::room);

  int n = 0;
  if (f) n = put_decimal(f, out.fraction, fraction_count);
  while (n < fraction_count) out.fraction[n++] = '0';
  out.fraction_count = fraction_count;
}

}  // namespace tool::detail
