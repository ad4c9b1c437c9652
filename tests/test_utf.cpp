#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/utf.h"

using tool::array;
using tool::slice;

namespace {
std::vector<char16_t> decode(const std::string& bytes, bool strict, bool* ok = nullptr) {
  array<char16_t> out;
  bool r = tool::u8::to_utf16(slice<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), out, strict);
  if (ok) *ok = r;
  return std::vector<char16_t>(out.begin(), out.end());
}
std::string encode(const std::u16string& units) {
  array<unsigned char> out;
  tool::to_utf8(slice<char16_t>(units.data(), units.size()), out, false);
  return std::string(out.begin(), out.end());
}
}  // namespace

TEST(Utf8Decoder, Cases) {
  struct Case {
    std::string in;
    bool strict;
    std::vector<char16_t> units;
    bool ok;
  } cases[] = {
      {"", false, {}, true},
      {"\xEF\xBB\xBF" "A", false, {0x41}, true},         // leading mark dropped
      {"A\xEF\xBB\xBF", false, {0x41, 0xFEFF}, true},    // kept elsewhere
      {"\xEF\xBB\xBF\xEF\xBB\xBF", false, {0xFEFF}, true},  // only the first is a mark
      {"\xC3\x41", false, {0xC0}, false},                // bad continuation consumed
      {"a\x80" "b", false, {'a', 'b'}, false},           // lone continuation dropped
      {"a\x80" "b", true, {'a'}, false},                 // strict stops there
      {"\xE2\x82", false, {0x2080}, false},              // truncated at the end
      {"\xF0\x9F\x98\x80", false, {0xD83D, 0xDE00}, true},
      {"\xF4\x80\x80\x80", false, {0xDBC0, 0xDC00}, true},
      {"\xF1\x80\x80\x80", false, {0xD8C0, 0xDC00}, true},
      {std::string("\xC0\x80", 2), false, {0x0000}, true},  // overlong accepted
      {"\xED\xA0\x80", false, {0xD800}, true},           // encoded surrogate accepted
      {"\xFF" "x", false, {'x'}, false},
      {"\xF0\x80\x80\x80", false, {0x0000}, true},       // overlong four-byte form: one unit
      // Four-byte sequences cut short by the end: one U+FFFD, never a pair.
      {"\xF1", false, {0xFFFD}, false},
      {"\xF4", false, {0xFFFD}, false},
      {"a\xF2\x80", false, {'a', 0xFFFD}, false},
      {"\xF0\x9F\x98", false, {0xFFFD}, false},
      {"\xF0\x9F\x98" "x", false, {0xD83D, 0xDE00}, false},  // a bad last byte still counts
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(decode(c.in, c.strict, &ok), c.units) << testing::PrintToString(c.in);
    EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.in);
  }
}

// What RFC 3629 calls UTF-8: the boundaries of every range, and the three forms the
// lenient decoder takes on purpose (overlong, surrogate, past U+10FFFF).
TEST(Utf8WellFormed, Boundaries) {
  struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain", true},
      {std::string("\0", 1), true},
      {"\x7F\xC2\x80\xDF\xBF", true},                       // U+007F, U+0080, U+07FF
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true},  // U+0800, U+D7FF, U+E000, U+FFFF
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},           // U+10000, U+10FFFF
      {"\xEF\xBB\xBF", true},                                 // a byte order mark is a character
      {"\xC0\x80", false},                                     // overlong U+0000
      {"\xC1\xBF", false},                                     // overlong U+007F
      {"\xE0\x9F\xBF", false},                                // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},                           // overlong U+FFFF
      {"\xED\xA0\x80", false},                                // U+D800
      {"\xED\xBF\xBF", false},                                // U+DFFF
      {"\xED\xA0\xBD\xED\xB8\x80", false},                 // a pair spelt as two surrogates
      {"\xF4\x90\x80\x80", false},                           // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},                                          // continuation without a lead
      {"\xE2\x82", false},                                     // cut short by the end
      {"\xE2\x82" "A", false},
      {"\xF0\x9F\x98\x80" "\xC3", false},
  };
  for (const auto& c : cases) {
    slice<unsigned char> bytes(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size());
    EXPECT_EQ(tool::u8::is_well_formed(bytes), c.ok) << testing::PrintToString(c.in);
  }
}

// Callers (and the decoder itself) reserve one unit per input byte.
TEST(Utf8Decoder, NeverMoreUnitsThanBytes) {
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead)
    for (size_t tail = 0; tail <= 3; ++tail) {
      std::string bytes(1, char(lead));
      bytes.append(tail, '\x80');
      EXPECT_LE(decode(bytes, false).size(), bytes.size()) << testing::PrintToString(bytes);
      EXPECT_LE(decode("ab" + bytes, false).size(), bytes.size() + 2) << testing::PrintToString(bytes);
    }
}

TEST(Utf8Encoder, SurrogatePairsBecomeOneSequenceLoneOnesStayThreeBytes) {
  EXPECT_EQ(encode(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(encode(u"a\u00E9\u20AC"), "a\xC3\xA9\xE2\x82\xAC");
  std::u16string lone_high = {0xD83D, u'x'};
  std::u16string lone_low = {0xDE00};
  std::u16string reversed = {0xDE00, 0xD83D};
  EXPECT_EQ(encode(lone_high), "\xED\xA0\xBDx");
  EXPECT_EQ(encode(lone_low), "\xED\xB8\x80");
  // Every unit sequence survives a round trip, paired or not.
  for (const std::u16string& s : {std::u16string(u"\U0001F600z"), lone_high, lone_low, reversed}) {
    std::string bytes = encode(s);
    EXPECT_EQ(decode(bytes, false), std::vector<char16_t>(s.begin(), s.end()));
  }
  array<unsigned char> out;
  tool::put_utf8(0x200000, out);
  EXPECT_EQ(out.length(), 0u);
  EXPECT_EQ(tool::to_narrow(tool::ustring(), true).length(), 3u);
  EXPECT_EQ(tool::to_narrow(tool::ustring(), false).length(), 0u);
}

TEST(SingleCharacterReaders, Utf8) {
  std::string bytes = "A\xC3\xA9\xF0\x9F\x98\x80\xC3";
  slice<unsigned char> in(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(tool::u8::getc(in), 0x41u);
  EXPECT_EQ(tool::u8::getc(in), 0xE9u);
  EXPECT_EQ(tool::u8::getc(in), 0x1F600u);
  EXPECT_EQ(tool::u8::getc(in), 0x3Fu);  // truncated
  EXPECT_EQ(tool::u8::getc(in), 0u);     // end

  slice<unsigned char> whole(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  int pos = 1;
  EXPECT_EQ(tool::u8::getc(whole, pos), 0xE9u);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(tool::u8::getc(whole, pos), 0x3Fu);  // the indexed reader stops at three bytes

  struct bytes_stream : tool::stream {
    std::string s;
    size_t i = 0;
    int get() override { return i < s.size() ? (unsigned char)s[i++] : -1; }
  } st;
  st.s = "\xE2\x82\xAC";
  EXPECT_EQ(tool::u8::getc(&st), 0x20AC);
  EXPECT_EQ(tool::u8::getc(&st), -1);
}

TEST(SingleCharacterReaders, Utf16) {
  std::u16string s = u"a\U0001F600";
  slice<char16_t> in(s.data(), s.size());
  EXPECT_EQ(tool::u16::getc(in), 0x61u);
  EXPECT_EQ(tool::u16::getc(in), 0x1F600u);
  EXPECT_EQ(tool::u16::getc(in), 0u);
  char16_t hi = 0xD800;
  slice<char16_t> lone(&hi, 1);
  EXPECT_EQ(tool::u16::getc(lone), 0u);
  EXPECT_TRUE(lone.empty());

  char16_t out[2] = {0, 0};
  EXPECT_EQ(tool::u16::putc(0x10FFFF, out), 0);
  EXPECT_EQ(tool::u16::putc(0x10FFFE, out), 2);
  EXPECT_EQ(tool::u16::putc(0x10000, out), 2);
  EXPECT_EQ(out[0], 0xD800);
  EXPECT_EQ(out[1], 0xDC00);
  EXPECT_EQ(tool::u16::putc(0x41, out), 1);

  std::u16string t = u"x\U0001F600y";
  slice<char16_t> text(t.data(), t.size());
  int pos = 1;
  EXPECT_TRUE(tool::u16::advance(text, 1, pos));
  EXPECT_EQ(pos, 3);
  EXPECT_TRUE(tool::u16::advance(text, -1, pos));
  EXPECT_EQ(pos, 1);
  EXPECT_TRUE(tool::u16::advance(text, 2, pos));
  EXPECT_EQ(pos, 4);
  EXPECT_FALSE(tool::u16::advance(text, 1, pos));
  EXPECT_EQ(pos, 4);
  pos = 0;
  EXPECT_FALSE(tool::u16::advance(text, -1, pos));
  EXPECT_EQ(pos, 0);
  EXPECT_TRUE(tool::u16::advance(text, 0, pos));
}

TEST(Conversions, BufferAndCvtForms) {
  char16_t buf[3];
  EXPECT_EQ(tool::utf8_to_wstr("h\xC3\xA9llo", 6, buf, 3), 3u);
  EXPECT_EQ(buf[1], 0xE9);
  EXPECT_EQ(tool::utf8_to_wstr("abc", 3, nullptr, 10), 3u);
  std::u16string u = u"\u00E9";
  EXPECT_STREQ(tool::u16::cvt(0, slice<char16_t>(u.data(), u.size())).c_str(), "\xC3\xA9");
  const unsigned char b[] = {0xC3, 0xA9};
  EXPECT_EQ(tool::u16::cvt(0, slice<unsigned char>(b, 2)).c_str()[0], 0xE9);
}
