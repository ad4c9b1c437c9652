// Differential cases: results that Node's RegExp gives for the same patterns and search
// loops (tests/regex_cases.tsv, written by scripts/make-regex-cases).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool/regexp.h"
#include "tool/rex/rex.h"
#include "regexp_spans.h"

using tool::slice;
using tool::ustring;
using tool::wregexp;

namespace {

// Replays a tab-separated table of regular expression cases and compares each result, as text,
// with the text the row expects. Rows come from load, unescape turns their backslash escapes into
// UTF-16 units, and the test picks the operation by the row's kind. An exec row runs twice,
// through a wregexp object and through eager_steps directly on the engine, and both must give the
// same list of spans. Mismatches of either sort go into one count, which decides the outcome at
// the end.
std::u16string unescape(const std::string& s) {
  std::u16string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      r += char16_t(static_cast<unsigned char>(s[i]));
      continue;
    }
    char c = s[++i];
    if (c == 't') r += u'\t';
    else if (c == 'n') r += u'\n';
    else if (c == 'r') r += u'\r';
    else if (c == 'u') {
      // Four hex digits make one UTF-16 unit, so an astral character needs two escapes. The index
      // stops on the last digit and the loop's own increment steps past it.
      r += char16_t(std::stoul(s.substr(i + 1, 4), nullptr, 16));
      i += 4;
    } else r += char16_t(c);
  }
  return r;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // getline yields nothing after a final separator, so the empty last field is added here: "a;"
  // gives two fields, not one.
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}


std::string printable(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) r += c == '\n' ? std::string("\\n") : c < 128 ? std::string(1, char(c)) : std::string("?");
  return r;
}

// The object's exec loop run straight on the engine with states remembered from the
// first step, so that the memo is exercised on these small inputs too.
std::string eager_steps(const std::u16string& pattern, bool icase, bool global, bool multiline,
                        const std::u16string& subject, size_t calls) {
  tool::rex_prog* p = nullptr;
  int flags = (icase ? tool::REX_ICASE : 0) | (multiline ? tool::REX_MULTILINE : 0);
  if (tool::rex_compile(pattern.data(), pattern.size(), flags, &p, true) != 0) return "error";
  std::string out;
  size_t resume = 0;
  const char16_t* b = subject.data();
  for (size_t k = 0; k < calls; ++k) {
    if (k) out += ';';
    size_t start = global ? resume : 0;
    tool::rex_loot loot{};
    // A start at or past the end counts as a miss without asking the engine, so an empty subject
    // gives "none" for each call.
    if (subject.empty() || start >= subject.size() ||
        tool::rex_exec_at(p, tool::REX_SEARCH | tool::REX_EAGER_MEMO, b, b + start, b + subject.size(), &loot) != 0) {
      out += "none";
      // After a miss a global search stays at the end, so its later calls miss too.
      resume = global ? subject.size() : 0;
      continue;
    }
    resume = size_t(loot.groups[0].end - b);
    for (int g = 0; g < loot.count; ++g) {
      if (g) out += ' ';
      // A group that took no part has a null start and is printed as an empty span where the whole
      // match begins: with a match at 3-5 it reads "3-3".
      const tool::rex_span& sp = loot.groups[g].start ? loot.groups[g] : loot.groups[0];
      long s0 = sp.start - b, e0 = loot.groups[g].start ? sp.end - b : s0;
      out += std::to_string(s0) + "-" + std::to_string(e0);
    }
  }
  tool::rex_free(p);
  return out;
}

struct table_case {
  std::string kind, pattern, flags, subject, extra, expected;
  int line;
};

std::vector<table_case> load() {
  std::ifstream in(TREEBAKE_TEST_DATA "/regex_cases.tsv");
  std::vector<table_case> cases;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::vector<std::string> f = split(line, '\t');
    // Short rows are skipped but still counted, so reported line numbers agree with the file.
    if (f.size() < 5) continue;
    table_case c{f[0], f[1], f[2], f[3], "", f[4], n};
    if (c.kind == "sub" && f.size() >= 6) {
      c.extra = f[4];
      c.expected = f[5];
    } else if (c.kind == "sub") {
      c.extra = f[4];
      c.expected = "";
    }
    cases.push_back(c);
  }
  return cases;
}

}  // namespace

TEST(RegexpCases, AgreeWithNodeRegExp) {
  std::vector<table_case> cases = load();
  // A table that cannot be opened loads as no rows, and the loop below would then pass without
  // comparing anything.
  ASSERT_GT(cases.size(), 2000u);
  int failures = 0;
  for (const table_case& c : cases) {
    std::u16string pattern = unescape(c.pattern), subject = unescape(c.subject);
    bool icase = c.flags.find('i') != std::string::npos;
    bool global = c.flags.find('g') != std::string::npos;
    bool multiline = c.flags.find('m') != std::string::npos;
    wregexp re;
    ASSERT_TRUE(re.compile(ustring(slice<char16_t>(pattern.data(), pattern.size())), icase, global, multiline))
        << "line " << c.line << ": " << c.pattern << ": " << re.get_error_string().length();
    slice<char16_t> text(subject.data(), subject.size());
    std::string got;
    if (c.kind == "exec") {
      // The expected text sets the number of calls: "0-1;2-3;none" asks for three, on the same
      // object, so state carried between calls is tested too.
      size_t calls = split(c.expected, ';').size();
      for (size_t k = 0; k < calls; ++k) {
        if (k) got += ';';
        got += re.exec(text) ? spans(re) : "none";
      }
      std::string eager = eager_steps(pattern, icase, global, multiline, subject, calls);
      if (eager != c.expected && ++failures <= 40)
        ADD_FAILURE() << "line " << c.line << ": memoised from the start /" << c.pattern << "/" << c.flags
                      << " on \"" << printable(subject) << "\"\n  want " << c.expected << "\n  got  " << eager;
    } else if (c.kind == "all") {
      got = re.exec_all(text) ? spans(re) : "none";
    } else {
      // The result of exec is not checked, so a row can also state what substitute gives after a
      // miss.
      re.exec(text);
      std::u16string t = unescape(c.extra);
      ustring r = re.substitute(slice<char16_t>(t.data(), t.size()));
      got = printable(std::u16string(r.c_str(), r.length()));
    }
    std::string want = c.kind == "sub" ? printable(unescape(c.expected)) : c.expected;
    if (got != want && ++failures <= 40)
      ADD_FAILURE() << "line " << c.line << ": " << c.kind << " /" << c.pattern << "/" << c.flags << " on \""
                    << printable(subject) << "\"\n  want " << want << "\n  got  " << got;
  }
  EXPECT_EQ(failures, 0);
}
