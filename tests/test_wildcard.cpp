#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tool/wildcard.h"

namespace {

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Both slice matchers share the full syntax, so every case runs through both.
bool full_match(const std::string& text, const std::string& pattern) {
  std::u16string wtext = widen(text), wpattern = widen(pattern);
  bool wide = tool::wmatch(tool::slice<char16_t>(wtext.data(), wtext.size()), wpattern.c_str()) >= 0;
  bool narrow = tool::match(tool::slice<char>(text.data(), text.size()), pattern.c_str()) >= 0;
  EXPECT_EQ(wide, narrow) << "wide and narrow disagree on \"" << text << "\" ~ \"" << pattern << "\"";
  return wide;
}

bool nul_match(const char* text, const char* pattern) {
  const char* r = tool::match(text, pattern);
  EXPECT_TRUE(r == nullptr || r == text) << "result must be the text itself";
  return r != nullptr;
}

struct match_case {
  const char* pattern;
  const char* text;
  bool matches;
};

}  // namespace

TEST(Wildcard, FullSyntax) {
  const match_case cases[] = {
      {"*.ex1", "a.ex1", true},
      {"*.ex1", "dir/b.ex1", true},  // "*" also covers "/"
      {"*.ex1", "a.ex1x", false},
      {"*.ex1", "A.EX1", false},  // case-sensitive
      {"foo/*", "foo/", true},
      {"foo/*", "foo/a/b", true},
      {"foo/*", "foo", false},
      {"####-##-##*", "2021-03-04 notes", true},
      {"####-##-##*", "2021-03-04", true},
      {"####-##-##*", "2021-3-04", false},
      {"#", "#", true},  // "#" also matches itself
      {"#", "a", false},
      {"*.min.js", "lib/a.min.js", true},
      {"*.min.js", "a.js", false},
      {"*/test/*", "src/test/a.c", true},
      {"*/test/*", "test/a.c", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
      {"*a", "bba", true},
      {"a*", "a", true},
      {"*", "", true},
      {"**\\*", "", true},
      {"?", "", false},
      {"", "", true},
      {"", "a", false},
      {"a", "ab", false},
      {"\\?", "x", true},  // the backslash is dropped, "?" keeps its meaning
      {"ab\\", "ab", true},
      // Sets.
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[z-a]", "m", false},  // a reversed range adds nothing
      {"[abc", "b", true},    // unclosed: ends at the end of the pattern
      {"[-a]", "-", true},
      {"[^-a]", "-", false},
      {"[a-]x", "x", true},  // "]" after "-" ends a range, so "x" is still a member
      {"[a-]x", "ax", false},
      {"[\\]]", "]", true},
      {"[\\-z]", "a", true},  // the range test comes first: "\" to "z"
      {"[\\-z]", "-", false},
      {"[^]", "q", true},
      {"[]", "[", false},  // "[" then a literal "]"
      {"[]", "[]", true},
      {"[]]", "[]]", true},
      // A failed set falls back to the last "*" like any other mismatch.
      {"*.[ch]", "main.c", true},
      {"*.[ch]", "x.y.h", true},
      {"*.[ch]", "lib.v2/main.c", true},
      {"*.[ch]", "main.o", false},
      {"*.[ch]", "main.cc", false},
      {"*[0-9]x", "a1b2x", true},
      {"*[^/]/z", "a/b/z", true},
  };
  for (const match_case& c : cases)
    EXPECT_EQ(full_match(c.text, c.pattern), c.matches) << "\"" << c.text << "\" ~ \"" << c.pattern << "\"";
}

TEST(Wildcard, TextEndsAtItsCountOrAtNul) {
  EXPECT_EQ(tool::wmatch(tool::slice<char16_t>(u"abcdef", 3), u"abc"), 0);
  EXPECT_EQ(tool::wmatch(tool::slice<char16_t>(u"abcdef", 3), u"abc*"), 0);
  EXPECT_EQ(tool::wmatch(tool::slice<char16_t>(u"abcdef", 3), u"abcd"), -1);
  EXPECT_EQ(tool::wmatch(tool::slice<char16_t>(u"ab\0cd", 5), u"ab"), 0);
  EXPECT_EQ(tool::match(tool::slice<char>("abcdef", 3), "abc"), 0);
  EXPECT_EQ(tool::match(tool::slice<char>("ab\0cd", 5), "ab?d"), -1);
  EXPECT_EQ(tool::wmatch(tool::slice<char16_t>(), u"*"), 0);
  EXPECT_EQ(tool::wmatch(tool::slice<char16_t>(u"a"), nullptr), -1);
}

TEST(Wildcard, WideUnitsCompareAsSixteenBitValues) {
  auto w = [](const char16_t* text, const char16_t* pattern) {
    return tool::wmatch(tool::slice<char16_t>(text), pattern) >= 0;
  };
  EXPECT_TRUE(w(u"é", u"?"));
  EXPECT_TRUE(w(u"\U0001F600", u"??"));  // a surrogate pair is two units
  EXPECT_FALSE(w(u"\U0001F600", u"?"));
  EXPECT_TRUE(w(u"β.txt", u"[α-ω]*"));
  EXPECT_TRUE(w(u"Ā", u"[^a]"));
  EXPECT_FALSE(w(u"\uFF15", u"#"));     // a fullwidth digit is not an ASCII digit
  EXPECT_FALSE(w(u"\u0135", u"[5]"));  // no truncation to a byte
  EXPECT_FALSE(w(u"\u0135", u"5"));
}

TEST(Wildcard, NarrowBytesCompareUnsigned) {
  std::string e_acute = "\xc3\xa9";
  EXPECT_TRUE(full_match(e_acute, "[\xc0-\xff]?"));
  EXPECT_TRUE(full_match(e_acute, "[a-\xff][\x80-\xbf]"));
  EXPECT_FALSE(full_match(e_acute, "[\x01-z]?"));
  EXPECT_TRUE(nul_match(e_acute.c_str(), "[\xc0-\xff]?"));
}

TEST(Wildcard, NulTerminatedMatchHasTheReducedSyntax) {
  const match_case cases[] = {
      {"#", "5", false},  // "#" is an ordinary character
      {"#", "#", true},
      {"\\*", "\\abc", true},  // "\" is an ordinary character
      {"\\*", "x", false},
      {"[\\]", "\\", true},  // and an ordinary member of a set
      {"[]", "[", false},    // an empty set never matches
      {"[]", "]", false},
      {"[^]", "z", true},
      {"*.[ch]", "x.y.h", true},
      {"*.[ch]", "main.o", false},
      {"*.ex1", "dir/b.ex1", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      // Stars left when the text is used up match nothing, as in the slice matchers.
      {"abc*", "abc", true},
      {"*", "", true},
      {"", "", true},
      {"?", "", false},
      {"abc*d", "abc", false},
  };
  for (const match_case& c : cases)
    EXPECT_EQ(nul_match(c.text, c.pattern), c.matches) << "\"" << c.text << "\" ~ \"" << c.pattern << "\"";
  EXPECT_EQ(tool::match(nullptr, "*"), nullptr);
  EXPECT_NE(tool::match("", nullptr), nullptr);
}

TEST(Wildcard, ManyStarsOverALongTextStayPolynomial) {
  std::string text(20000, 'a');
  EXPECT_FALSE(full_match(text, "*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(full_match(text + "b", "*a*a*a*a*a*a*a*a*b"));
  EXPECT_FALSE(nul_match(text.c_str(), "*a*a*a*a*a*a*a*a*b"));
}

namespace {

// Every element other than "*" matches exactly one unit, so a plain backtracking
// search over the elements is the reference.
struct element {
  const char* source;
  bool (*accepts)(char);
};
const element elements[] = {
    {"a", [](char c) { return c == 'a'; }},
    {"b", [](char c) { return c == 'b'; }},
    {"?", [](char) { return true; }},
    {"[ab]", [](char c) { return c == 'a' || c == 'b'; }},
    {"[^a]", [](char c) { return c != 'a'; }},
    {"[0-9]", [](char c) { return c >= '0' && c <= '9'; }},
    {"*", nullptr},
};

bool reference(const std::vector<int>& pattern, size_t at, const std::string& text, size_t t) {
  if (at == pattern.size()) return t == text.size();
  const element& e = elements[pattern[at]];
  if (!e.accepts) {
    for (size_t skip = t; skip <= text.size(); ++skip)
      if (reference(pattern, at + 1, text, skip)) return true;
    return false;
  }
  return t < text.size() && e.accepts(text[t]) && reference(pattern, at + 1, text, t + 1);
}

}  // namespace

TEST(Wildcard, AgreesWithABacktrackingReference) {
  std::mt19937 rng(12345);
  const char alphabet[] = "ab1";
  for (int round = 0; round < 20000; ++round) {
    std::vector<int> pattern(rng() % 7);
    std::string source;
    for (int& e : pattern) {
      e = int(rng() % std::size(elements));
      source += elements[e].source;
    }
    std::string text(rng() % 7, 'a');
    for (char& c : text) c = alphabet[rng() % 3];
    bool expected = reference(pattern, 0, text, 0);
    ASSERT_EQ(full_match(text, source), expected) << "\"" << text << "\" ~ \"" << source << "\"";
    ASSERT_EQ(nul_match(text.c_str(), source.c_str()), expected) << "\"" << text << "\" ~ \"" << source << "\"";
  }
}
