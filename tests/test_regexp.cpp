#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tool/regexp.h"
#include "tool/rex/ast.h"
#include "tool/rex/find.h"
#include "tool/rex/program.h"
#include "tool/rex/rex.h"
#include "tool/uctype.h"
#include "regexp_spans.h"

using tool::slice;
using tool::ustring;
using tool::wregexp;

namespace {

std::u16string u(const char* s) { return std::u16string(s, s + strlen(s)); }
slice<char16_t> sl(const std::u16string& s) { return slice<char16_t>(s.data(), s.size()); }
ustring us(const std::u16string& s) { return ustring(sl(s)); }
std::string narrow(slice<char16_t> s) {
  std::string r;
  for (char16_t c : s) r += c < 128 ? char(c) : '?';
  return r;
}


std::string first(const std::u16string& pattern, const std::u16string& text, bool icase = false,
                  bool multiline = false) {
  wregexp re;
  if (!re.compile(us(pattern), icase, false, multiline)) return "error: " + narrow(re.get_error_string());
  return re.exec(sl(text)) ? spans(re) : "none";
}

// Hang guard only; speed is measured in bench/bench_regex.cpp.
struct hang_guard {
  double limit = 20.0;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  ~hang_guard() {
    auto s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, limit);
  }
};

}  // namespace

TEST(Regexp, CompileErrorsCarryTheTableMessages) {
  struct row {
    const char* pattern;
    int code;
  } rows[] = {
      {"a{1x}", 1},       {"a{2,x}", 1},  {"a{3", 1},      {"\\x4g", 2},   {"\\u12", 2},    {"[\\1]", 3},
      {"\\01", 3},        {"a\\", 4},     {"(?a)", 5},     {"(?<n>a)", 5}, {"a(", 6},       {"((a)", 6},
      {"a)", 7},          {"(a))", 7},    {"a{70000}", 8}, {"a{1,65535}", 8}, {"^*", 9},   {"a$+", 9},
      {"\\b{2}", 9},      {"[z-a]", 10},  {"[a", 11},      {"[\\", 11},    {"\\2(a)", 12},  {"(a)\\2", 12},
      {"*", 14},          {"a**", 14},    {"a{2,1}", 14},  {"(|+)", 14},   {"a?{2}", 14},
  };
  for (const row& r : rows) {
    tool::rex_prog* p = nullptr;
    std::u16string pat = u(r.pattern);
    EXPECT_EQ(tool::rex_compile(pat.data(), pat.size(), 0, &p, true), r.code) << r.pattern;
    EXPECT_EQ(p, nullptr);
    wregexp re;
    EXPECT_FALSE(re.compile(us(pat), false, false, false));
    EXPECT_EQ(narrow(re.get_error_string()), tool::rex_errmsg(r.code)) << r.pattern;
    EXPECT_EQ(re.program, nullptr);
  }
  std::string groups;
  for (int i = 0; i < 64; ++i) groups += "()";
  tool::rex_prog* p = nullptr;
  std::u16string g64 = u(groups.c_str());
  EXPECT_EQ(tool::rex_compile(g64.data(), g64.size(), 0, &p, true), tool::REX_ETOOMANYCAPTURES);
  EXPECT_EQ(tool::rex_compile(g64.data(), g64.size() - 2, 0, &p, true), tool::REX_OK);
  EXPECT_EQ(tool::rex_get_captures(p), 64);
  tool::rex_free(p);
  // Expanding repeated groups past the program bound is refused, never attempted.
  std::u16string big = u("((ab){1000}){1000}");
  EXPECT_EQ(tool::rex_compile(big.data(), big.size(), 0, &p, true), tool::REX_EOVERFLOW);
}

TEST(Regexp, ErrorMessagesAndTheirBounds) {
  EXPECT_STREQ(tool::rex_errmsg(0), "no error");
  EXPECT_STREQ(tool::rex_errmsg(15), "bad character after $");
  EXPECT_STREQ(tool::rex_errmsg(16), "invalid error code");
  EXPECT_STREQ(tool::rex_errmsg(-1), "invalid error code");
  // A failed compile keeps its message across a later success.
  wregexp re;
  EXPECT_FALSE(re.compile(us(u("a)")), false, false, false));
  EXPECT_TRUE(re.compile(us(u("a")), false, false, false));
  EXPECT_EQ(narrow(re.get_error_string()), "unmatched right parenthesis");
}

TEST(Regexp, PatternsNodeAcceptsCompile) {
  const char* ok[] = {"]", "}", "{", "a{", "a{,5}", "x{a}", "[]", "[^]", "[a-]", "[-a]", "[\\d-z]", "[a-\\w]",
                      "(?=a)*", "(?!a)+", "\\/", "\\.", "\\c", "\\cJ", "\\0", "a|", "|", "()", "(?:)",
                      "\\1(a)", "(a\\1)", "[\\b]", "\\k", "a{65534}", "(?:a{65534}){2}"};
  for (const char* p : ok) {
    wregexp re;
    EXPECT_TRUE(re.compile(us(u(p)), false, false, false)) << p << ": " << narrow(re.get_error_string());
  }
}

TEST(Regexp, GroupsAndSpans) {
  EXPECT_EQ(first(u("(a)(b)"), u("xab")), "1-3 1-2 2-3");
  // A group that took no part gets an empty span inside the subject.
  EXPECT_EQ(first(u("(a)|(b)"), u("xa")), "1-2 1-2 1-1");
  EXPECT_EQ(first(u("(a*)*"), u("b")), "0-0 0-0");
  EXPECT_EQ(first(u("(a*)+"), u("b")), "0-0 0-0");
  // Captures reset on every iteration.
  EXPECT_EQ(first(u("(?:(a)|b)+"), u("ab")), "0-2 0-0");
  EXPECT_EQ(first(u("(z)((a+)?(b+)?(c))*"), u("zaacbbbcac")), "0-10 0-1 8-10 8-9 0-0 9-10");
  EXPECT_EQ(first(u("(?=(a+))a*b\\1"), u("baaabac")), "3-6 3-4");
  EXPECT_EQ(first(u("(.*?)a(?!(a+)b\\2c)\\2(.*)"), u("baaabaac")), "0-8 0-2 0-0 3-8");
  EXPECT_EQ(first(u("a|ab"), u("abc")), "0-1");
  EXPECT_EQ(first(u"\u0434\u043e\u043c|\u043a\u043e\u0442|xy", u"x \u043a\u043e\u0442"), "2-5");
  EXPECT_EQ(first(u("a+?b"), u("aaab")), "0-4");
  EXPECT_EQ(first(u("a{2,3}?"), u("aaaa")), "0-2");
  EXPECT_EQ(first(u("\\bfoo\\B"), u("a foox")), "2-5");
  EXPECT_EQ(first(u("(a)\\1"), u("aA"), true), "0-2 0-1");
}

TEST(Regexp, GlobalExecStepsThroughMatches) {
  wregexp re;
  ASSERT_TRUE(re.compile(us(u("a\\d")), false, true, false));
  std::u16string t = u("a1a2");
  ASSERT_TRUE(re.exec(sl(t)));
  EXPECT_EQ(spans(re), "0-2");
  ASSERT_TRUE(re.exec(sl(t)));
  EXPECT_EQ(spans(re), "2-4");
  EXPECT_FALSE(re.exec(sl(t)));
  EXPECT_EQ(re.resume_index, 4u);
  EXPECT_EQ(re.get_number_of_matches(), 0);
  EXPECT_FALSE(re.exec(sl(t)));
  // Another text starts over.
  std::u16string t2 = u("xa3");
  ASSERT_TRUE(re.exec(sl(t2)));
  EXPECT_EQ(spans(re), "1-3");

  wregexp once;
  ASSERT_TRUE(once.compile(us(u("a\\d")), false, false, false));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(once.exec(sl(t)));
    EXPECT_EQ(spans(once), "0-2");
  }
}

// Passing the held subject back (same buffer) steps exactly as passing an equal copy;
// a different text of the same length still starts over.
TEST(Regexp, GlobalExecKnowsItsOwnSubject) {
  const std::u16string t = u("a1 a2 b3 a4 a5"), other = u("a9 a8 b7 a6 a5");
  for (bool own : {false, true}) {
    wregexp re;
    ASSERT_TRUE(re.compile(us(u("a(\\d)")), false, true, false));
    std::string walk;
    for (int i = 0; i < 6; ++i) {
      slice<char16_t> text = own && i ? re.subject.chars() : sl(t);
      walk += (re.exec(text) ? spans(re) : "none") + ";";
    }
    EXPECT_EQ(walk, "0-2 1-2;3-5 4-5;9-11 10-11;12-14 13-14;none;none;") << (own ? "own" : "copy");
    ASSERT_TRUE(re.exec(sl(other)));
    EXPECT_EQ(spans(re), "0-2 1-2");
    EXPECT_EQ(narrow(re.get_match(1)), "9");
  }
}

TEST(Regexp, GlobalSearchSeesTheTextBeforeItsStart) {
  wregexp re;
  ASSERT_TRUE(re.compile(us(u("^a")), false, true, false));
  std::u16string t = u("aaa");
  EXPECT_TRUE(re.exec(sl(t)));
  EXPECT_FALSE(re.exec(sl(t)));  // position 1 is not the start of the input
  ASSERT_TRUE(re.compile(us(u("\\bb")), false, true, false));
  std::u16string t2 = u("bb b");
  EXPECT_TRUE(re.exec(sl(t2)));
  EXPECT_EQ(spans(re), "0-1");
  EXPECT_TRUE(re.exec(sl(t2)));
  EXPECT_EQ(spans(re), "3-4");
}

TEST(Regexp, EmptyMatchesAndExecAll) {
  wregexp re;
  ASSERT_TRUE(re.compile(us(u("x*")), false, true, false));
  std::u16string t = u("ab");
  ASSERT_TRUE(re.exec(sl(t)));
  EXPECT_EQ(spans(re), "0-0");
  EXPECT_EQ(re.resume_index, 0u);
  ASSERT_TRUE(re.exec(sl(t)));  // the same empty match again: the caller moves on
  EXPECT_EQ(spans(re), "0-0");
  ASSERT_TRUE(re.exec_all(sl(t)));
  EXPECT_EQ(spans(re), "0-0 1-1");
  EXPECT_FALSE(re.exec(slice<char16_t>()));  // an empty subject never matches

  ASSERT_TRUE(re.compile(us(u("a\\d")), false, false, false));
  std::u16string t2 = u("a1a2");
  ASSERT_TRUE(re.exec_all(sl(t2)));
  EXPECT_EQ(spans(re), "0-2 2-4");
  EXPECT_EQ(re.resume_index, 0u);
  EXPECT_EQ(narrow(re.get_match(1)), "a2");
  EXPECT_FALSE(re.exec_all(sl(u("zz"))));
  EXPECT_EQ(re.get_number_of_matches(), 0);
}

TEST(Regexp, AccessorsOutOfRangeAndWithoutProgram) {
  wregexp re;
  std::u16string t = u("abc");
  EXPECT_FALSE(re.exec(sl(t)));
  EXPECT_FALSE(re.exec_all(sl(t)));
  EXPECT_EQ(re.get_number_of_matches(), 0);
  EXPECT_FALSE(re.compile(us(u("(")), false, false, false));
  EXPECT_FALSE(re.exec(sl(t)));
  ASSERT_TRUE(re.compile(us(u("b")), false, false, false));
  ASSERT_TRUE(re.exec(sl(t)));
  EXPECT_FALSE(re.is_matched(1));
  EXPECT_FALSE(re.is_matched(-1));
  EXPECT_EQ(re.get_match_start(5), 0);
  EXPECT_EQ(re.get_match_end(-1), 0);
  EXPECT_EQ(re.get_match(3).length, 0u);
  EXPECT_EQ(narrow(re.get_match(0)), "b");
}

TEST(Regexp, Substitute) {
  wregexp re;
  ASSERT_TRUE(re.compile(us(u("(\\w+)-(\\w+)")), false, false, false));
  std::u16string t = u("left-right");
  ASSERT_TRUE(re.exec(sl(t)));
  auto sub = [&](const char* tmpl) {
    std::u16string s = u(tmpl);
    return narrow(re.substitute(sl(s)).chars());
  };
  EXPECT_EQ(sub("$2 and $1, $$5, $&"), "right and left, $5, left-right");
  EXPECT_EQ(sub("<$9>"), "<>");
  EXPECT_EQ(sub("$12|$x|end$"), "left2|x|end");
  ASSERT_TRUE(re.exec_all(sl(u("a-b c-d"))));
  EXPECT_EQ(sub("$1;$0"), "c-d;a-b");  // after exec_all, span d is the d-th match
}

TEST(Regexp, IgnoreCaseAndMultiline) {
  EXPECT_EQ(first(u("ABC"), u("xabc"), true), "1-4");
  EXPECT_EQ(first(u("[a-c]+"), u("xABCd"), true), "1-4");
  EXPECT_EQ(first(u("[^a-c]"), u("ABCd"), true), "3-4");
  EXPECT_EQ(first(u("[^a]|-"), u("aA-"), true), "2-3");  // alternatives merged into one set
  EXPECT_EQ(first(u("^b"), u("a\nb")), "none");
  EXPECT_EQ(first(u("^b"), u("a\nb"), false, true), "2-3");
  EXPECT_EQ(first(u("a$"), u"a\u2028b", false, true), "0-1");
  EXPECT_EQ(first(u("a$"), u("a\rb"), false, false), "none");
  // Outside ASCII: Greek and Cyrillic pairs fold by the simple lower-case mapping.
  std::u16string sigma = u"\u03A3\u039F\u03A6", lower = u"x\u03C3\u03BF\u03C6";
  EXPECT_EQ(first(sigma, lower, true), "1-4");
  EXPECT_EQ(first(sigma, lower, false), "none");
  EXPECT_EQ(first(u"[\u0430-\u044F]+", u"\u0414\u0416", true), "0-2");
  EXPECT_EQ(first(u"\u0434", u"\u0414", true), "0-1");
  EXPECT_EQ(first(u"k", u"\u212A", true), "0-1");  // Kelvin sign lower-cases to k
}

// Under ignore case the word characters are those whose folded form is one: the Kelvin
// sign (to "k") and U+0130 (to "i") are word characters, so no class escape, negated set
// or boundary may treat "k", "K" or "i" as anything else.
TEST(Regexp, IgnoreCaseClassEscapesKeepFoldedLettersOnOneSide) {
  const std::u16string kelvin = u"\u212A", dotted_i = u"\u0130", long_s = u"\u017F";
  struct row {
    const char* pattern;
    std::u16string subject;
    const char* icase;
    const char* exact;
  } rows[] = {
      {"\\W", u("k"), "none", "none"},         {"\\W", u("K"), "none", "none"},
      {"\\W", kelvin, "none", "0-1"},           {"\\W", dotted_i, "none", "0-1"},
      {"\\W", long_s, "0-1", "0-1"},            {"\\W", u("-"), "0-1", "0-1"},
      {"[\\W]", u("k"), "none", "none"},       {"[\\W]", kelvin, "none", "0-1"},
      {"[^\\W]", u("k"), "0-1", "0-1"},        {"[^\\W]", u("K"), "0-1", "0-1"},
      {"[^\\W]", kelvin, "0-1", "none"},       {"[^\\W]", u("-"), "none", "none"},
      {"\\w", kelvin, "0-1", "none"},           {"\\w", dotted_i, "0-1", "none"},
      {"\\w", long_s, "none", "none"},          {"[^\\w]", kelvin, "none", "0-1"},
      {"[^\\w]", u("k"), "none", "none"},      {"[\\Wa]", u("A"), "0-1", "none"},
      {"[^\\Wa]", u("A"), "none", "0-1"},      {"[^\\Wa]", kelvin, "0-1", "none"},
      {"\\W|-", u("k"), "none", "none"},        {"(?:\\W|x)", kelvin, "none", "0-1"},
      {"\\W+", u"k\u212AK-", "3-4", "1-2"},
      {"\\b", kelvin, "0-0", "none"},           {"a\\B.", u"a\u212A", "0-2", "none"},
      {"a\\b.", u"a\u212A", "none", "0-2"},    {"\\B", u("k"), "none", "none"},
      {"\\D", u("5"), "none", "none"},          {"[^\\D]", u("5"), "0-1", "0-1"},
      {"\\S", u("k"), "0-1", "0-1"},            {"[^\\S]", u(" "), "0-1", "0-1"},
      {"[^\\s]", kelvin, "0-1", "0-1"},         {"[^\\d]", u("K"), "0-1", "0-1"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(first(u(r.pattern), r.subject, true), r.icase) << "/" << r.pattern << "/i on " << narrow(sl(r.subject));
    EXPECT_EQ(first(u(r.pattern), r.subject, false), r.exact) << "/" << r.pattern << "/ on " << narrow(sl(r.subject));
  }
}

// Every unit of the plane, against each class escape alone, inside a set and negated:
// with ignore case a unit is in \\d, \\s or \\w exactly when its folded form is.
TEST(Regexp, IgnoreCaseClassesFollowTheFoldedFormOverThePlane) {
  auto is_space = [](uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
  };
  auto is_word = [](uint32_t c) { return (c | 0x20) - 'a' < 26u || c - '0' < 10u || c == '_'; };
  struct row {
    const char* pattern;
    char base;  // d, s or w
    bool negated;
  } rows[] = {
      {"\\w", 'w', false}, {"\\W", 'w', true}, {"[\\W]", 'w', true}, {"[^\\W]", 'w', false}, {"[^\\w]", 'w', true},
      {"\\d", 'd', false}, {"\\D", 'd', true}, {"[^\\D]", 'd', false}, {"\\s", 's', false}, {"\\S", 's', true},
      {"[^\\S]", 's', false}, {"[^\\s]", 's', true},
  };
  for (const row& r : rows) {
    std::u16string pattern = u(r.pattern);
    tool::rex_prog* p = nullptr;
    ASSERT_EQ(tool::rex_compile(pattern.data(), pattern.size(), tool::REX_ICASE, &p, true), 0);
    int wrong = 0;
    for (uint32_t c = 0; c <= 0xFFFF; ++c) {
      uint32_t f = uint32_t(tool::uctolower(c));
      bool in = r.base == 'w' ? is_word(f) : r.base == 'd' ? f - '0' < 10u : is_space(f);
      char16_t unit = char16_t(c);
      bool matched = tool::rex_match(p, &unit, &unit + 1) == tool::REX_OK;
      if (matched != (in != r.negated) && ++wrong <= 5) ADD_FAILURE() << r.pattern << " U+" << std::hex << c;
    }
    tool::rex_free(p);
  }
}

// Each copy of a counted group once rebuilt its folded sets: the first pattern took
// seconds and gigabytes to compile with ignore case. Now there is at most one set per
// set written in the pattern.
TEST(Regexp, CountedGroupsShareTheirSets) {
  hang_guard guard;
  // A set of 500 separate members: each copy once worked out its units again.
  std::string wide_set;
  for (int c = 0x3400; c < 0x3400 + 1000; c += 2) {
    char escape[8];
    snprintf(escape, sizeof escape, "\\u%04X", c);
    wide_set += escape;
  }
  std::string many = "(?:[^" + wide_set + "]+\\W){65000}";
  const char* patterns[] = {"(?:\\W\\W\\W\\W\\W\\W\\W\\W\\W\\W){65000}", "(\\W]){9292}",
                            "(?:[^a]|\\W){1000}x", "(?:\\W+[\\w-]){20000}", many.c_str()};
  for (const char* pattern : patterns) {
    std::u16string text = u(pattern);
    for (bool icase : {false, true}) {
      tool::rex::tree t;
      ASSERT_EQ(tool::rex::parse(text.data(), text.size(), icase, t), 0) << pattern;
      tool::rex::program p;
      ASSERT_EQ(tool::rex::compile(t, icase ? tool::REX_ICASE : 0, p), 0) << pattern;
      EXPECT_LE(p.sets.size(), t.sets.size()) << pattern << (icase ? " /i" : "");
    }
  }
  wregexp re;
  ASSERT_TRUE(re.compile(us(u("^(\\W]){3}$")), true, false, false));
  EXPECT_TRUE(re.exec(sl(u("-]=]%]"))));
  EXPECT_FALSE(re.exec(sl(u"-]\u212A]%]")));
}

// The literal search reads eight units at a time: every start, length and place of the
// literal near the ends of the text must agree with a plain search.
TEST(Regexp, LiteralSearchAgreesWithAPlainSearch) {
  uint32_t state = 7;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int round = 0; round < 4000; ++round) {
    std::u16string text;
    for (uint32_t n = next() % 40; n > 0; --n) text += char16_t(u'a' + next() % 3);
    std::u16string lit;
    for (uint32_t n = 1 + next() % 6; n > 0; --n) lit += char16_t(u'a' + next() % 3);
    size_t from = text.empty() ? 0 : next() % (text.size() + 1);
    size_t want = text.find(lit, from);
    size_t got = tool::rex::find_literal(text.data(), from, text.size(), lit.data(), lit.size());
    EXPECT_EQ(got, want == std::u16string::npos ? text.size() + 1 : want)
        << narrow(sl(lit)) << " in " << narrow(sl(text)) << " from " << from;
  }
}

// Starts ruled out by the first two units: every start that can match must survive,
// next to the end of the text, beside characters above 255 and surrogate pairs.
TEST(Regexp, StartFiltersKeepEveryPossibleStart) {
  struct row {
    const char* pattern;
    std::u16string subject;
    bool icase;
    const char* expect;
  } rows[] = {
      {"[A-Z][a-z]+", u("xAB Cd"), false, "4-6"},      {"[a-z]\\u00E9", u"a\u00E9", false, "0-2"},
      {"a.", u"a\U0001F600", false, "0-3"},            {".b", u"\U0001F600b", false, "0-3"},
      {"x[^a]", u("xa x"), false, "none"},              {"x[^a]", u"xax\u0100", false, "2-4"},
      {"(a)(b)", u("xab"), false, "1-3 1-2 2-3"},       {"[a-z]k", u"A\u212A", true, "0-2"},
      {"[a-z][\\d]+", u("ab1"), false, "1-3"},        {"\\u0100[a-c]", u"\u0100\u0100b", false, "1-3"},
  };
  for (const row& r : rows) EXPECT_EQ(first(u(r.pattern), r.subject, r.icase), r.expect) << r.pattern;
}

TEST(Regexp, SurrogatePairsAreOneCharacter) {
  std::u16string face = u"\U0001F600";
  EXPECT_EQ(first(u("^.$"), face), "0-2");
  EXPECT_EQ(first(u("^..$"), face), "none");
  EXPECT_EQ(first(u"[\U0001F600-\U0001F64F]", u"a\U0001F610"), "1-3");
  EXPECT_EQ(first(u("\\uD83D\\uDE00+"), u"\U0001F600\U0001F600"), "0-4");
  EXPECT_EQ(first(u("[^a]"), face), "0-2");
  EXPECT_EQ(first(u("(.)\\1"), face + face), "0-4 0-2");
  // Ignore case beyond the BMP: Deseret capital and small letters.
  EXPECT_EQ(first(u"\U00010400", u"\U00010428", true), "0-2");
  // A lone surrogate is still one unit.
  EXPECT_EQ(first(u(".+"), u"a\xD800" "b"), "0-3");
}

TEST(Regexp, EngineExtrasMatchReplaceFlags) {
  tool::rex_prog* p = nullptr;
  std::u16string pat = u("a|ab");
  ASSERT_EQ(tool::rex_compile(pat.data(), pat.size(), tool::REX_ICASE | tool::REX_MULTILINE, &p, true), 0);
  EXPECT_EQ(tool::rex_get_flags(p), 6);
  std::u16string t = u("ab");
  EXPECT_EQ(tool::rex_match(p, t.data(), t.data() + 2), tool::REX_OK);  // a whole match needs "ab"
  EXPECT_EQ(tool::rex_match(p, t.data(), t.data() + 1), tool::REX_OK);
  std::u16string t2 = u("abc");
  EXPECT_EQ(tool::rex_match(p, t2.data(), t2.data() + 3), tool::REX_NOMATCH);
  tool::rex_free(p);

  std::u16string w = u("(\\w)(\\d)?");
  ASSERT_EQ(tool::rex_compile(w.data(), w.size(), 0, &p, true), 0);
  std::u16string text = u("a1 b c3"), tmpl = u("<$2$1$$>");
  char16_t* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(tool::rex_replace(p, text.data(), text.data() + text.size(), tmpl.data(), tmpl.size(), true, &out, &n), 3);
  EXPECT_EQ(narrow(slice<char16_t>(out, n)), "<1a$> <b$> <3c$>");
  free(out);
  EXPECT_EQ(tool::rex_replace(p, text.data(), text.data() + text.size(), tmpl.data(), tmpl.size(), false, &out, &n), 1);
  EXPECT_EQ(narrow(slice<char16_t>(out, n)), "<1a$> b c3");
  free(out);
  std::u16string bad = u("$x");
  EXPECT_EQ(tool::rex_replace(p, text.data(), text.data() + 3, bad.data(), bad.size(), true, &out, &n), -tool::REX_EDOLLAR);
  EXPECT_EQ(out, nullptr);
  tool::rex_free(p);

  std::u16string star = u("x*"), dash = u("-");
  ASSERT_EQ(tool::rex_compile(star.data(), star.size(), 0, &p, true), 0);
  std::u16string abc = u("abc");
  EXPECT_EQ(tool::rex_replace(p, abc.data(), abc.data() + 3, dash.data(), 1, true, &out, &n), 4);
  EXPECT_EQ(narrow(slice<char16_t>(out, n)), "-a-b-c-");
  free(out);
  tool::rex_free(p);

  // Plain-text patterns match literally.
  std::u16string lit = u("a.b*");
  ASSERT_EQ(tool::rex_compile(lit.data(), lit.size(), 0, &p, false), 0);
  tool::rex_loot loot{};
  std::u16string s1 = u("aXb a.b*");
  ASSERT_EQ(tool::rex_exec(p, 0, s1.data(), s1.data() + s1.size(), &loot), 0);
  EXPECT_EQ(loot.groups[0].start - s1.data(), 4);
  EXPECT_EQ(tool::rex_get_captures(p), 1);
  tool::rex_free(p);
  EXPECT_EQ(tool::rex_get_captures(nullptr), 0);
  EXPECT_EQ(tool::rex_exec(nullptr, 0, s1.data(), s1.data(), &loot), tool::REX_EINVAL);
}

TEST(Regexp, PathologicalPatternsStayPolynomial) {
  hang_guard guard;
  struct row {
    const char* pattern;
    char letter;
    const char* tail;
  } rows[] = {
      {"(a|a)*b", 'a', ""},  {"(a*)*b", 'a', ""},      {"(x+x+)+y", 'x', ""},     {"(x+x+)+y", 'a', ""},
      {"(a|aa)+$", 'a', "!"}, {"(?:a+)+b", 'a', ""},   {"(a?){30}a{30}", 'a', ""}, {"^(\\w+\\s?)*$", 'a', "!"},
      {"(?=(a|a)*b)", 'a', ""}, {"(?:a*?)*?c", 'a', ""}, {"(.*a){12}", 'a', ""},
  };
  for (const row& r : rows) {
    for (int n : {30, 10000}) {
      std::u16string text(size_t(n), char16_t(r.letter));
      text += u(r.tail);
      wregexp re;
      ASSERT_TRUE(re.compile(us(u(r.pattern)), false, false, false)) << r.pattern;
      bool expect = std::string(r.pattern) == "(a?){30}a{30}" ? n >= 30 : std::string(r.pattern) == "(.*a){12}";
      EXPECT_EQ(re.exec(sl(text)), expect) << r.pattern << " on " << n;
    }
  }
}

TEST(Regexp, BackReferencesGiveUpWithinTheStepBudget) {
  hang_guard guard;
  std::u16string text(40, u'a');
  wregexp re;
  ASSERT_TRUE(re.compile(us(u("(a*)*\\1b")), false, false, false));
  EXPECT_FALSE(re.exec(sl(text)));
}

TEST(Regexp, HugeSubjectsAndDeepPatternsUseNoDeepRecursion) {
  hang_guard guard{120.0};  // ten megabytes, several times, under the sanitizers too
  std::u16string big(10u << 20, u'a');
  big += u("b");
  struct row {
    const char* pattern;
    const char* expect;
  } rows[] = {{"a*b", "0-10485761"},        {"(?:a|b)*b", "0-10485761"}, {"(a|c)+b", "0-10485761 10485759-10485760"},
              {"(?:a|bc?)*$", "0-10485761"}, {"x", "none"},             {"a*?b", "0-10485761"}};
  for (const row& r : rows) EXPECT_EQ(first(u(r.pattern), big), r.expect) << r.pattern;

  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "(?:";
  deep += "a";
  for (int i = 0; i < 10000; ++i) deep += ")*";
  EXPECT_EQ(first(u(deep.c_str()), u("aaab")), "0-3");
  std::string look;
  for (int i = 0; i < 10000; ++i) look += "(?=";
  look += "a";
  for (int i = 0; i < 10000; ++i) look += ")";
  EXPECT_EQ(first(u(look.c_str()), u("ba")), "1-1");
  std::string alts;
  for (int i = 0; i < 10000; ++i) alts += "(?:b|";
  alts += "a";
  for (int i = 0; i < 10000; ++i) alts += ")";
  EXPECT_EQ(first(u(alts.c_str()), u("xa")), "1-2");
  std::string unclosed(10000, '(');
  EXPECT_EQ(first(u(unclosed.c_str()), u("a")), "error: too many captures");
  std::string nc;
  for (int i = 0; i < 10000; ++i) nc += "(?:";
  EXPECT_EQ(first(u(nc.c_str()), u("a")), "error: unmatched left parenthesis");
}

TEST(Regexp, ArbitraryPatternTextIsRejectedOrRunsSafely) {
  hang_guard guard{120.0};
  const char alphabet[] = "()[]{}|*+?^$\\.-,:=!<0123abcdDwWsSbBuxkc";
  const std::u16string subjects[] = {u(""), u("abc"), u("a1-b2 c3"), u"\U0001F600a\xD800", u("{}[]()\\")};
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  int compiled = 0;
  for (int i = 0; i < 20000; ++i) {
    std::u16string pattern;
    for (uint32_t n = next() % 14; n > 0; --n) pattern += char16_t(alphabet[next() % (sizeof alphabet - 1)]);
    tool::rex_prog* p = nullptr;
    int code = tool::rex_compile(pattern.data(), pattern.size(), int(next() % 8) & 6, &p, true);
    ASSERT_GE(code, 0);
    ASSERT_LE(code, 15);
    ASSERT_EQ(code == 0, p != nullptr);
    if (!p) continue;
    ++compiled;
    for (const std::u16string& s : subjects) {
      tool::rex_loot loot{};
      int r = tool::rex_exec(p, 0, s.data(), s.data() + s.size(), &loot);
      ASSERT_TRUE(r == tool::REX_OK || r == tool::REX_NOMATCH) << narrow(sl(pattern));
      if (r != tool::REX_OK) continue;
      for (int g = 0; g < loot.count; ++g) {
        if (!loot.groups[g].start) continue;
        EXPECT_LE(s.data(), loot.groups[g].start);
        EXPECT_LE(loot.groups[g].start, loot.groups[g].end);
        EXPECT_LE(loot.groups[g].end, s.data() + s.size());
      }
    }
    tool::rex_free(p);
  }
  EXPECT_GT(compiled, 2000);
}

// Found by fuzzing: a back reference turns memoising off, and a search that would take
// exponential time must end at the step budget as "no match", not run on.
TEST(RegexpLimits, BackReferenceSearchEndsAtTheStepBudget) {
  const std::u16string pattern = u"(a|aa)*\\1b", subject(40, u'a');
  tool::rex_prog* p = nullptr;
  ASSERT_EQ(tool::rex_compile(pattern.data(), pattern.size(), 0, &p, true), tool::REX_OK);
  for (int mode : {int(tool::REX_SEARCH), tool::REX_SEARCH | tool::REX_EAGER_MEMO}) {
    tool::rex_loot loot{};
    EXPECT_EQ(tool::rex_exec(p, mode, subject.data(), subject.data() + subject.size(), &loot), tool::REX_LIMIT);
  }
  tool::rex_free(p);
  wregexp re;
  ASSERT_TRUE(re.compile(ustring(slice<char16_t>(pattern.data(), pattern.size())), false, false, false));
  EXPECT_FALSE(re.exec(slice<char16_t>(subject.data(), subject.size())));
}
