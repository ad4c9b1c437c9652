/*
 * Pins down the formatting engine's own printf dialect, which differs from the standard one in
 * many places, for char and char16_t output. Directives that mean the same in both widths run
 * through one helper that formats them twice and compares text and count; string and character
 * directives, whose arguments depend on the width, are checked for each width apart. Further tests
 * cover the ways out of the engine: bounded and unbounded buffers, streams that may refuse units,
 * allocated results and the library's string classes. The expected texts are the contract, so a
 * change towards standard behaviour will fail here.
 */
#include "tool/printf.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/ustring.h"

namespace {

// Copies unit by unit without decoding, so it is right for ASCII only.
std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Goes through the va_list entry point and checks that the returned count equals the stored
// length. Output must therefore stay under 2048 units and hold no zero byte.
std::string narrow_format(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = tool::do_vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  EXPECT_EQ(size_t(n), strlen(buffer)) << format;
  return buffer;
}

std::u16string wide_format(const char16_t* format, ...) {
  char16_t buffer[2048];
  va_list args;
  va_start(args, format);
  int n = tool::do_w_vsnprintf(buffer, 2048, format, args);
  va_end(args);
  std::u16string out(buffer);
  EXPECT_EQ(size_t(n), out.size());
  return out;
}

// Formats the same ASCII directive in both widths and expects the same text.
template <typename... A>
void expect_both(const std::string& want, const char* format, A... args) {
  SCOPED_TRACE(format);
  char narrow[2048];
  // The same arguments are passed again to the wide call below, so %s cannot be tested here: each
  // width needs its own pointer type.
  int n = tool::do_snprintf(narrow, sizeof narrow, format, args...);
  EXPECT_EQ(narrow, want);
  EXPECT_EQ(n, int(want.size()));

  std::u16string wide_fmt = widen(format);
  char16_t wide[2048];
  int w = tool::do_w_snprintf(wide, 2048, wide_fmt.c_str(), args...);
  EXPECT_TRUE(std::u16string(wide) == widen(want));
  EXPECT_EQ(w, int(want.size()));
}

// Keeps every unit the engine hands over; refuses those the filter rejects.
struct recording_stream : tool::printf_output_stream {
  // Kept as int, so a test can see whether a unit arrived signed or unsigned.
  std::vector<int> units;
  bool (*accept)(size_t index) = nullptr;
  // Counts refused units too, so the filter sees a unit's place in the output, not in the stored
  // list. It advances only while a filter is set.
  size_t offered = 0;
  bool put(int unit) override {
    if (accept && !accept(offered++)) return false;
    units.push_back(unit);
    return true;
  }
};

int narrow_to_stream(recording_stream& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = tool::do_vsprintf_os(&s, format, args);
  va_end(args);
  return n;
}

int wide_to_stream(recording_stream& s, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = tool::do_w_vsprintf_os(&s, format, args);
  va_end(args);
  return n;
}

TEST(PrintfIntegers, FlagsWidthPrecisionAndModifiers) {
  expect_both("-00042", "%06d", -42);
  expect_both("000042", "%-06d", 42);  // zero wins over left
  // Precision first makes 007, then the width adds spaces.
  expect_both("  007", "%5.3d", 7);
  expect_both("000007", "%08.3d", 7);  // zeros take the larger padding, not both
  expect_both("42   |", "%-5d|", 42);
  expect_both("+5| 5|+5", "%+d|% d|%+ d", 5, 5, 5);
  expect_both("-5", "% d", -5);
  // The # flag is accepted but adds no 0x prefix.
  expect_both("ff FF ff 10", "%x %X %#x %o", 255, 255, 255, 8);
  // Zero with precision 0 still prints its digit, where standard printf prints nothing.
  expect_both("0", "%.0d", 0);
  // h cuts only the unsigned conversion: 65537 is 0x10001, whose low 16 bits are 1, while %hd
  // prints the whole value.
  expect_both("1 65537", "%hu %hd", 65537, 65537);
  expect_both("4294967295 -1", "%u %d", -1, -1);
  expect_both("-9223372036854775808", "%lld", INT64_MIN);
  expect_both("-9223372036854775808", "%ld", INT64_MIN);
  expect_both("18446744073709551615", "%llu", UINT64_MAX);
  expect_both("1777777777777777777777", "%llo", UINT64_MAX);
  expect_both("FFFFFFFFFFFFFFFF", "%llX", UINT64_MAX);
  expect_both("ffffffffff", "%lx", 0xffffffffffull);  // l reads 64 bits on every conversion
  expect_both("1", "%Lu", 1u);
  // A negative width taken from an argument gives no padding at all; it does not turn into left
  // alignment.
  expect_both("   42|42|0042", "%*d|%*d|%.*d", 5, 42, -5, 42, 4, 42);
  expect_both("7", "%.*d", -3, 7);
}

TEST(PrintfIntegers, PointersAreSignedHexadecimal) {
  expect_both("ff", "%p", reinterpret_cast<void*>(uintptr_t(0xff)));
  expect_both("+0010", "%+05p", reinterpret_cast<void*>(uintptr_t(0x10)));
  // All bits set reads as -1, since the pointer is treated as a signed number.
  expect_both("-1", "%p", reinterpret_cast<void*>(~uintptr_t(0)));
}

TEST(PrintfDirectives, UnknownUnfinishedAndSpecial) {
  expect_both("u7", "%zu%d", 7);  // z is no modifier: "u" is text and 7 goes to %d
  // The second h is an unknown conversion: it is dropped, takes no argument, and the d after it is
  // plain text.
  expect_both("d", "%hhd", 1);
  expect_both("3", "%y%d", 3);
  expect_both("%|%", "%%|%5%");
  expect_both("ab", "a%wxb");
  expect_both("a", "a%w");
  // A directive cut off by the end of the format prints nothing, however far it got.
  expect_both("abc", "abc%");
  expect_both("abc", "abc%5");
  expect_both("abc", "abc%-0.");
  expect_both("abc", "abc%ll");
  expect_both("dx", "%5-dx", 1);  // a flag after the width is an unknown conversion
  expect_both("", "");
}

TEST(PrintfDirectives, OverlongNumbersSaturate) {
  // Accumulating past INT_MAX must not wrap to a negative precision that prints nothing.
  char buffer[8];
  int n = tool::do_snprintf(buffer, sizeof buffer, "%.99999999999999999999s", "abc");
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(buffer, "abc");
}

TEST(PrintfFloats, FixedNotationRules) {
  expect_both("3.141590", "%f", 3.14159);
  // 0.125 is held exactly, so this is a true tie; rounding to even would give 0.12.
  expect_both("0.13", "%.2f", 0.125);  // half up as the fraction is held
  expect_both("3", "%.0f", 2.5);
  // The width is 5 but only four characters come out, because one place is reserved for the point
  // that is not printed.
  expect_both("   3", "%5.0f", 3.0);  // the point is counted even when absent
  // %e and %E print in fixed notation, without an exponent.
  expect_both("1234.500000", "%e", 1234.5);
  expect_both("1234.500000", "%E", 1234.5);
  // %g drops trailing zeros, and the point with them.
  expect_both("100", "%g", 100.0);
  expect_both("0.0001", "%g", 0.0001);
  expect_both("0.5", "%g", 0.5);
  expect_both("0", "%g", 0.0);
  expect_both("2.25", "%G", 2.25);
  // Twenty decimals are asked for, but the fraction stops at 16.
  expect_both("0.5000000000000000", "%.20f", 0.5);
  // Negative zero prints without its sign.
  expect_both("0.000000", "%f", -0.0);
  expect_both("+1.000000", "%+f", 1.0);
  expect_both(" 1.000000", "% f", 1.0);
  expect_both("-0001.50", "%08.2f", -1.5);
  expect_both("-1.50   |", "%-08.2f|", -1.5);  // left wins over zero for floats
  // Rounding the fraction carries into the integer part.
  expect_both("1.000", "%.3f", 0.9996);
  expect_both("10", "%.0f", 9.5);
  expect_both("12.000000", "%Lf", 12.0);
}

TEST(PrintfFloats, NanInfinityAndHugeMagnitudes) {
  // NaN ignores width, sign and flags.
  expect_both("#NAN", "%10f", std::nan(""));
  expect_both("#NAN", "%-+10f", -std::nan(""));
  expect_both("inf|-inf|+inf", "%f|%f|%+f", HUGE_VAL, -HUGE_VAL, HUGE_VAL);
  // Infinity does honour the width, and is padded with spaces even when the zero flag is set.
  expect_both("  -inf|inf   |", "%6f|%-06f|", -HUGE_VAL, HUGE_VAL);

  // Integer digits are exact for every finite double, far past 2^63 and 9.2e118.
  for (double v : {1152921504606846976.0, 1e19, 1.8446744073709552e19, 1e22, 1e23, 9.3e118, 1e200, 1e300,
                   DBL_MAX, -DBL_MAX}) {
    char host[400];
    // The host's printf serves as the reference. These values are whole numbers, so its %.0f has
    // nothing to round and the expected fraction is just zeros.
    snprintf(host, sizeof host, "%.0f", v);
    expect_both(std::string(host) + ".00", "%.2f", v);
  }
  std::string widest = narrow_format("%g", DBL_MAX);
  EXPECT_EQ(widest.size(), 309u);
  // The sign, 309 digits, the point and 16 decimals make 327 characters, so the width adds 73
  // spaces.
  std::string padded = narrow_format("%400.16f", -DBL_MAX);
  EXPECT_EQ(padded.size(), 400u);
  EXPECT_EQ(padded.substr(padded.size() - 17), ".0000000000000000");
}

TEST(PrintfFloats, IntegerValuedDoublesMatchTheirExactDecimal) {
  // Across the whole exponent range, so both the 64-bit and the long-number paths run.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // The generator starts from a fixed state, so each run tests the same values and a failure can
  // be repeated.
  for (int i = 0; i < 3000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    int exponent = int(state % 1024);
    // The top 53 bits over 2^53 give a fraction below 1; adding 0.5 keeps it in [0.5, 1.5) before
    // scaling by 2^exponent. trunc removes any fraction, since the two printers break ties
    // differently.
    double v = std::trunc(std::ldexp(double(state >> 11) / 9007199254740992.0 + 0.5, exponent));
    if (!std::isfinite(v)) continue;
    char host[400];
    snprintf(host, sizeof host, "%.0f", v);
    ASSERT_EQ(narrow_format("%.0f", v), host) << exponent;
  }
}

TEST(PrintfFloats, SmallValuesRoundIntoDigits) {
  expect_both("0.000000", "%f", 1e-300);
  expect_both("0.0000000000000001", "%.16f", 1e-16);
  expect_both("1.0000000000000000", "%.16f", 0.99999999999999999);
  // Just below 2^52 doubles are half a unit apart, so both the integer digits and the .5 are
  // exact.
  expect_both("4503599627370495.500000", "%f", 4503599627370495.5);
}

TEST(PrintfStrings, NarrowRules) {
  const char* null_text = nullptr;
  // A null pointer prints as <NULL>, and width and precision apply to that text. With both given,
  // the text is cut at the larger: %5.2s keeps five characters of abcdefgh. An empty precision or
  // -1 means no limit, while -2 prints nothing. A negative width from an argument does not pad,
  // the zero flag pads with spaces, and %c ignores its width and keeps the low 8 bits, so 0x141
  // prints A.
  std::vector<std::pair<std::string, std::string>> cases = {
      {narrow_format("%s", null_text), "<NULL>"},
      {narrow_format("%8s|%.2s", null_text, null_text), "  <NULL>|<N"},
      {narrow_format("%.2s", "abcdef"), "ab"},
      {narrow_format("%5.2s", "abc"), "  abc"},
      {narrow_format("%5.2s", "abcdefgh"), "abcde"},
      {narrow_format("%-5s|", "ab"), "ab   |"},
      {narrow_format("%.s", "abc"), "abc"},
      {narrow_format("%2s", "abcd"), "abcd"},
      {narrow_format("%.*s|", -1, "abc"), "abc|"},
      {narrow_format("%.*s|", -2, "abc"), "|"},
      {narrow_format("%*s|", -4, "abc"), "abc|"},
      {narrow_format("%05s", "ab"), "   ab"},
      {narrow_format("%c%c%5c", 'a', 0x141, 'b'), "aAb"},
  };
  for (auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(PrintfStrings, WideRules) {
  const char16_t* null_text = nullptr;
  EXPECT_TRUE(wide_format(u"%s|%7s", null_text, null_text) == u"<NULL>| <NULL>");
  EXPECT_TRUE(wide_format(u"%5.2s", u"abc") == u"  abc");
  // Width and precision count UTF-16 units here: three units in a width of 4 get one space.
  EXPECT_TRUE(wide_format(u"%-4s|%.1s", u"\u00e9t\u00e9", u"\u00e9t\u00e9") == u"\u00e9t\u00e9 |\u00e9");
  // Only the low 16 bits are kept; no surrogate pair is made.
  EXPECT_TRUE(wide_format(u"%c", 0x1d11e) == u"\xd11e");
}

TEST(PrintfStrings, OtherWidthConvertsFirst) {
  // Narrow %S: UTF-16 becomes UTF-8; the precision counts bytes but never cuts a character.
  const char16_t* word = u"d\u00e9j\u00e0 \U0001F600";
  EXPECT_EQ(narrow_format("%S", word), "d\xc3\xa9j\xc3\xa0 \xf0\x9f\x98\x80");
  // The character that crosses the limit is finished: d is one byte and the next character two, so
  // a precision of 2 gives three bytes.
  EXPECT_EQ(narrow_format("%.2S|", word), "d\xc3\xa9|");
  EXPECT_EQ(narrow_format("%.1S|", u"\u20ac"), "\xe2\x82\xac|");
  // Seven bytes come before the last character, so it starts inside the limit of 8 and is written
  // whole, 11 bytes in all.
  EXPECT_EQ(narrow_format("%.8S|", word), "d\xc3\xa9j\xc3\xa0 \xf0\x9f\x98\x80|");
  // Padding counts bytes as well: two for the character leave ten spaces.
  EXPECT_EQ(narrow_format("%12S|", u"\u00e9"), "          \xc3\xa9|");
  EXPECT_EQ(narrow_format("%S", static_cast<const char16_t*>(nullptr)), "<NULL>");

  // Wide %S: UTF-8 becomes UTF-16 before padding.
  EXPECT_TRUE(wide_format(u"%5S", "ab") == u"   ab");
  // Padding is counted after conversion, so the two input bytes are one unit and get two spaces.
  EXPECT_TRUE(wide_format(u"%-3S|", "\xc3\xa9") == u"\u00e9  |");
  EXPECT_TRUE(wide_format(u"%S", "\xf0\x9f\x98\x80") == u"\U0001F600");
  EXPECT_TRUE(wide_format(u"%S", static_cast<const char*>(nullptr)) == u"<NULL>");
}

TEST(PrintfStrings, OtherWidthCharacters) {
  EXPECT_EQ(narrow_format("%C", 0xE9), "\xc3\xa9");
  EXPECT_EQ(narrow_format("%C%C", 'A', 0x7F), "A\x7f");
  EXPECT_EQ(narrow_format("%C", 0x120AC), "\xe2\x82\xac");  // only the low 16 bits count
  EXPECT_EQ(narrow_format("%5C", 0xD800), "\xed\xa0\x80");  // a lone surrogate, unpadded
  // Wide %C takes a narrow character: the low 8 bits are kept, and a value outside ASCII becomes a
  // question mark.
  EXPECT_TRUE(wide_format(u"%C%C%C", 0xE9, 'A', 0x141) == u"?AA");
}

TEST(PrintfCount, StoresThroughPointerOfModifierWidth) {
  // The neighbours of h would change if %hn stored more than 16 bits.
  struct {
    int16_t before;
    int16_t h;
    int16_t after;
  } small{-1, -1, -1};
  int32_t plain = -1;
  int64_t wide[2] = {-1, -1};
  // Each %n stores the count so far: 2 after ab, 4 after cd, 5 after e. The null pointer at the
  // end is skipped.
  EXPECT_EQ(narrow_format("ab%hncd%ne%lln%n", &small.h, &plain, &wide[0], static_cast<int*>(nullptr)), "abcde");
  EXPECT_EQ(small.h, 2);
  EXPECT_EQ(small.before, -1);
  EXPECT_EQ(small.after, -1);
  EXPECT_EQ(plain, 4);
  EXPECT_EQ(wide[0], 5);
  EXPECT_EQ(wide[1], -1);

  int64_t in_wide = 0;
  EXPECT_TRUE(wide_format(u"\u00e9\u00e9%ln", &in_wide) == u"\u00e9\u00e9");
  // Counts UTF-16 units, not the four bytes the text takes in UTF-8.
  EXPECT_EQ(in_wide, 2);
}

TEST(PrintfBuffers, CapacityAndTerminator) {
  struct row {
    // Includes the terminator, so 5 leaves room for four characters of hello.
    size_t capacity;
    const char* stored;  // nullptr: the buffer is not touched
  };
  for (row r : {row{0, nullptr}, row{1, ""}, row{4, "hel"}, row{5, "hell"}, row{6, "hello"}, row{9, "hello"}}) {
    SCOPED_TRACE(r.capacity);
    char narrow[12];
    memset(narrow, '#', sizeof narrow);
    // The result is the full length of the text, whatever was stored.
    EXPECT_EQ(tool::do_snprintf(narrow, r.capacity, "%s", "hello"), 5);
    char16_t wide[12];
    for (auto& u : wide) u = u'#';
    // The text is split between format and argument, so at capacity 4 the cut falls exactly where
    // the argument begins.
    EXPECT_EQ(tool::do_w_snprintf(wide, r.capacity, u"hel%s", u"lo"), 5);
    if (!r.stored) {
      EXPECT_EQ(narrow[0], '#');
      EXPECT_EQ(wide[0], u'#');
      continue;
    }
    EXPECT_STREQ(narrow, r.stored);
    EXPECT_TRUE(std::u16string(wide) == widen(r.stored));
    // Everything past the terminator must still hold the filler.
    size_t end = strlen(r.stored) + 1;
    for (size_t i = end; i < 12; ++i) {
      EXPECT_EQ(narrow[i], '#') << i;
      EXPECT_EQ(wide[i], u'#') << i;
    }
  }
  // With capacity 0 a null buffer is allowed, which lets a caller measure the text first.
  EXPECT_EQ(tool::do_snprintf(nullptr, 0, "%d-%s", 123, "xy"), 6);
}

TEST(PrintfBuffers, UnboundedForms) {
  char narrow[32];
  EXPECT_EQ(tool::do_sprintf(narrow, "%s=%d", "x", -7), 4);
  EXPECT_STREQ(narrow, "x=-7");
  char16_t wide[32];
  EXPECT_EQ(tool::do_w_sprintf(wide, u"%S=%.1f", "\xc3\xa9", 0.25), 5);
  EXPECT_TRUE(std::u16string(wide) == u"\u00e9=0.3");
}

TEST(PrintfStreams, UnitsCountsAndRefusals) {
  recording_stream narrow;
  EXPECT_EQ(narrow_to_stream(narrow, "a%c%s", 0xE9, "\xff"), 3);
  EXPECT_EQ(narrow.units, (std::vector<int>{'a', -23, -1}));  // bytes arrive as signed char, no terminator

  recording_stream wide;
  EXPECT_EQ(wide_to_stream(wide, u"a%c%C", 0xFFFF, 0xE9), 3);
  // Wide units arrive unsigned: 0xFFFF stays 65535 and is not taken for -1.
  EXPECT_EQ(wide.units, (std::vector<int>{'a', 0xFFFF, '?'}));

  recording_stream refusing;
  // Accepts a, c and e, at places 0, 2 and 4; refused units are skipped and formatting goes on.
  refusing.accept = [](size_t i) { return i % 2 == 0; };
  int32_t seen = -1;
  EXPECT_EQ(narrow_to_stream(refusing, "abcd%nef", &seen), 3);
  EXPECT_EQ(refusing.units, (std::vector<int>{'a', 'c', 'e'}));
  EXPECT_EQ(seen, 2);  // the running count holds only accepted units
}

TEST(PrintfAllocating, ExactBuffersAndEmptyResults) {
  char* narrow = nullptr;
  EXPECT_EQ(tool::do_asprintf(&narrow, "%s/%s %5.1f", "folder", "entry", 2.25), 18);
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, "folder/entry   2.3");
  // The caller owns the result and releases it with free().
  free(narrow);

  char16_t* wide = nullptr;
  EXPECT_EQ(tool::do_w_asprintf(&wide, u"%S|%d", "\xe2\x82\xac", 42), 4);
  ASSERT_NE(wide, nullptr);
  EXPECT_TRUE(std::u16string(wide) == u"\u20ac|42");
  free(wide);

  char marker = 0;
  // An empty result allocates nothing and leaves the caller's pointer as it was, so the pointer
  // must not be freed after a return of 0.
  char* untouched = &marker;
  EXPECT_EQ(tool::do_asprintf(&untouched, "%s", ""), 0);
  EXPECT_EQ(untouched, &marker);
  char16_t wmarker = 0;
  char16_t* wuntouched = &wmarker;
  // An unknown conversion yields no text, so it ends in the same empty case.
  EXPECT_EQ(tool::do_w_asprintf(&wuntouched, u"%y"), 0);
  EXPECT_EQ(wuntouched, &wmarker);
}

TEST(PrintfAllocating, LongOutput) {
  char* text = nullptr;
  int n = tool::do_asprintf(&text, "%5000d|%-3000s|", 1, "x");
  // 5000 + 1 + 3000 + 1 units, far more than the fixed buffers of the helpers above could hold.
  ASSERT_EQ(n, 8002);
  EXPECT_EQ(strlen(text), 8002u);
  EXPECT_EQ(text[4999], '1');
  EXPECT_EQ(text[5000], '|');
  EXPECT_EQ(text[8001], '|');
  free(text);
}

TEST(PrintfStrings, FormatBuildsLibraryStrings) {
  tool::string joined = tool::string::format("%s/%s", "folder", "sub\xc3\xa9");
  EXPECT_TRUE(joined == "folder/sub\xc3\xa9");
  // Length is in bytes: the last character takes two.
  EXPECT_EQ(joined.length(), 12u);
  EXPECT_TRUE(tool::string::format("%s", "").empty());

  tool::ustring wide = tool::ustring::format(u"%s %d %S", u"\u00e9", -3, "\xc3\xa0");
  EXPECT_TRUE(wide == u"\u00e9 -3 \u00e0");
  // Here it is in UTF-16 units, so each accented letter counts once.
  EXPECT_EQ(wide.length(), 6u);
}

}  // namespace
