#include <gtest/gtest.h>

#include <string>

#include "tool/url.h"
#include "tool/utf.h"

using tool::slice;
using tool::string;
using tool::url;
using tool::ustring;

namespace {

std::string s(const string& t) { return std::string(t.c_str(), t.length()); }
std::string s(const ustring& t) { return s(tool::to_narrow(t, false)); }
slice<char> bytes(const char* t) { return slice<char>(t); }

}  // namespace

TEST(UrlEscape, CharacterClasses) {
  for (unsigned c = 0; c < 300; ++c) {
    bool alnum = c < 128 && isalnum(int(c));
    bool url_char = alnum || (c && c < 128 && strchr("/:$-_.!*';,?&=@#%[]", int(c)));
    bool safe = alnum || (c && c < 128 && strchr("-._~", int(c)));
    bool safe_file = alnum || (c && c < 128 && strchr("/:-._~()[]!,", int(c)));
    EXPECT_EQ(tool::is_url_char(c), url_char) << c;
    EXPECT_EQ(tool::is_safe_url_char(c), safe) << c;
    EXPECT_EQ(tool::is_safe_file_url_char(c), safe_file) << c;
  }
}

TEST(UrlEscape, NarrowForms) {
  EXPECT_EQ(s(url::escape(bytes("a/b c?d=\xC3\xA9"))), "a/b%20c?d=%C3%A9");
  EXPECT_EQ(s(url::escape(bytes("a\\b"), false, true)), "a/b");
  EXPECT_EQ(s(url::escape(bytes("a\\b"), true, false)), "a%5Cb");
  EXPECT_EQ(s(url::escape(bytes("1+1%"))), "1+1%");
  EXPECT_EQ(s(url::escape(slice<char>("\0\x7F\xFF", 3))), "%00%7F%FF");

  EXPECT_EQ(s(url::escape_param(bytes("1+1%"))), "1%2B1%25");
  EXPECT_EQ(s(url::escape_param(bytes("a b&c"))), "a%20b%26c");
  EXPECT_EQ(s(url::escape_param(bytes("a-b._~/"))), "a-b._~%2F");

  EXPECT_EQ(s(url::escape_file_path(bytes("/dir/my file(1).txt"))), "/dir/my%20file(1).txt");
  EXPECT_EQ(s(url::escape_file_path(bytes("c:/a#b?c%"))), "c:/a%23b%3Fc%25");
  EXPECT_EQ(s(url::escape(bytes(""))), "");
}

TEST(UrlEscape, WideFormsEscapeTheRealUtf8Bytes) {
  // An emoji is one four-byte character, not two encoded surrogates.
  EXPECT_EQ(s(url::escape(ustring(u"a \u00E9\U0001F600").chars())), "a%20%C3%A9%F0%9F%98%80");
  EXPECT_EQ(s(url::escape_param(ustring(u"\u20AC=1").chars())), "%E2%82%AC%3D1");
  EXPECT_EQ(s(url::escape_file_path(ustring(u"/tmp/\u00FC b.txt").chars())), "/tmp/%C3%BC%20b.txt");
  EXPECT_EQ(s(url::escape(ustring(u"x\\y").chars(), false, true)), "x/y");
  // A lone surrogate still escapes as its own three bytes.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(s(url::escape(slice<char16_t>(lone, 3))), "a%ED%A0%80b");
}

TEST(UrlEscape, Unescape) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%20b", "a b"},   {"%C3%A9", "\xC3\xA9"}, {"%c3%a9", "\xC3\xA9"}, {"100%%", "100%"},
      {"%zz1", "%zz1"},   {"%4", "%4"},           {"a%", "a%"},           {"%", "%"},
      {"%4g%41", "%4gA"}, {"%%41", "%41"},        {"%x%41", "%x%41"},     {"a+b", "a+b"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s(url::unescape(bytes(c.in))), c.out) << c.in;
  // The decoded bytes may hold a NUL; it is kept, not a terminator.
  ustring nul = url::unescape(bytes("a%00b"));
  ASSERT_EQ(nul.length(), 3u);
  EXPECT_EQ(nul.c_str()[1], u'\0');
}

TEST(UrlEscape, UnescapeUndoesEveryEscaper) {
  const char* texts[] = {"plain", "a b&c=d/e?f#g", "100% + 1", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\\x\\"};
  for (const char* t : texts) {
    std::string expected = s(ustring(bytes(t)));
    // escape keeps "%" as it is, taking it for an escape already made.
    if (!strchr(t, '%')) {
      EXPECT_EQ(s(url::unescape(url::escape(bytes(t)).chars())), expected) << t;
    }
    EXPECT_EQ(s(url::unescape(url::escape_param(bytes(t)).chars())), expected) << t;
    EXPECT_EQ(s(url::unescape(url::escape_file_path(bytes(t)).chars())), expected) << t;
  }
}

TEST(UrlEscape, NeedEscapementAndLooksLikeEncoded) {
  EXPECT_FALSE(url::need_escapement(u"data:text/plain,a b"));
  EXPECT_TRUE(url::need_escapement(u"a b"));
  EXPECT_TRUE(url::need_escapement(u"\u00E9"));
  EXPECT_TRUE(url::need_escapement(u"a\\b"));
  EXPECT_FALSE(url::need_escapement(u""));
  EXPECT_FALSE(url::need_escapement(u"http://h/a?b=c#d"));
  EXPECT_FALSE(url::need_escapement(u"1+1"));  // escape leaves "+" as it is

  EXPECT_TRUE(url::looks_like_encoded("a%20b"));
  EXPECT_FALSE(url::looks_like_encoded("a b"));
  EXPECT_FALSE(url::looks_like_encoded("ab"));
  EXPECT_FALSE(url::looks_like_encoded("%C3%A9\xC3\xA9"));
  EXPECT_FALSE(url::looks_like_encoded(""));
}
