// Counting every match of typical patterns over a few megabytes of English text (the
// system's licence texts, repeated), and of pathological patterns over runs of letters.
// Peers: std::regex (ECMAScript grammar, on the same text as bytes) and, when found,
// PCRE2's 16-bit interpreter (no JIT). Compare the rows of one pattern as ratios.
// Stepping rows: a global wregexp given its own subject back, on 5 and 10 million
// units, beside the engine's own search loop on the same text (linear: the 10M row
// takes twice the 5M row and about what the engine loop takes).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool/regexp.h"
#include "tool/rex/rex.h"

#ifdef TREEBAKE_HAVE_PCRE2
// Has to come before the include: it makes the unsuffixed pcre2_ names stand for the 16-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>
#endif

namespace {

// Counts all non-overlapping matches of each pattern in one pass per iteration, with the same loop
// shape for every engine. One byte text is built once and widened unit for unit, so the engines
// see the same characters and their match counters can be compared. The benchmarks are registered
// by a static initializer before main, and they hold pointers to their texts; those texts
// therefore live in function-local statics or in vectors that must not reallocate. The stepping
// benchmark instead lets a wregexp keep its own position between calls.
const std::string& narrow_text() {
  static const std::string text = [] {
    std::string all;
    const char* dir = "/usr/share/common-licenses";
    if (DIR* d = opendir(dir)) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) names.push_back(e->d_name);
      closedir(d);
      // readdir gives no fixed order; sorting makes the text the same on every run over the same
      // directory.
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) {
        std::string path = std::string(dir) + "/" + n;
        struct stat st;
        // lstat does not follow links, so a licence that is also reachable through a symbolic link
        // is read once. The entries "." and ".." drop out here as directories.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    }
    // Used when the directory is missing or has no readable text; it still holds matches for
    // patterns such as email and lines.
    if (all.empty()) all = "The quick brown fox, gnu@gnu.org, jumps over the lazy dog.\nThe End\n";
    for (char& c : all)
      if (static_cast<unsigned char>(c) >= 0x80) c = ' ';  // one unit per byte for every engine
    // Appends whole copies only, so the size ends at 4 MiB or up to one copy above it.
    std::string text;
    while (text.size() < (4u << 20)) text += all;
    return text;
  }();
  return text;
}
const std::u16string& wide_text() {
  // Every byte is below 0x80 by now, so widening a char cannot extend a sign bit.
  static const std::u16string text(narrow_text().begin(), narrow_text().end());
  return text;
}

struct pattern_case {
  const char* name;
  const char* pattern;
  bool icase, multiline;
};
const pattern_case typical[] = {
    {"literal", "License", false, false},
    {"literal_rare", "warranties", false, false},
    {"words", "software|copyright|license|program", false, false},
    {"words_icase", "gnu|free", true, false},
    {"class", "[A-Z][a-z]+", false, false},
    {"digits", "\\d+", false, false},
    {"email", "\\w+@\\w+\\.\\w+", false, false},
    {"lines", "^The.*$", false, true},
    {"suffix", "\\b\\w+ing\\b", false, false},
};

// The text is a run of the letter, then a mismatch, then the final character the pattern
// needs, so that no engine can rule a match out by that character's absence.
struct pathological_case {
  const char* name;
  const char* pattern;
  char letter;
  const char* tail;
};
// With 12 letters the first text is twelve a's, then "!b". The first two patterns can still match
// the lone b at the end, so an engine that finishes counts 1; the third needs at least two x's
// right before the y and counts 0.
const pathological_case pathological[] = {
    {"alt_star", "(a|a)*b", 'a', "!b"},
    {"star_star", "(a*)*b", 'a', "!b"},
    {"plus_plus", "(x+x+)+y", 'x', "!y"},
};

// Widens char by char, which is right for ASCII patterns only.
std::u16string wide(const char* s) { return std::u16string(s, s + strlen(s)); }

void ours(benchmark::State& state, const char* pattern, bool icase, bool multiline, const std::u16string* text) {
  std::u16string pat = wide(pattern);
  tool::rex_prog* prog = nullptr;
  int flags = (icase ? tool::REX_ICASE : 0) | (multiline ? tool::REX_MULTILINE : 0);
  if (tool::rex_compile(pat.data(), pat.size(), flags, &prog, true) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  const char16_t* b = text->data();
  const char16_t* e = b + text->size();
  int64_t count = 0;
  for (auto _ : state) {
    // Reset on each pass, so the matches counter reports one pass and not the sum over iterations.
    count = 0;
    tool::rex_loot loot;
    const char16_t* from = b;
    // from may equal e, which leaves room for an empty match at the very end. b stays the start of
    // the whole text while only from moves.
    while (from <= e && tool::rex_exec_at(prog, 0, b, from, e, &loot) == 0) {
      ++count;
      // A match at 3..10 resumes at 10; an empty one at 5..5 resumes at 6, since resuming at 5
      // would find it forever.
      from = loot.groups[0].end == loot.groups[0].start ? loot.groups[0].end + 1 : loot.groups[0].end;
    }
    benchmark::DoNotOptimize(count);
  }
  state.counters["matches"] = double(count);
  // Counts one byte per UTF-16 unit, so the rates line up with the std::regex rows on the byte
  // text.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text->size()));
  tool::rex_free(prog);
}

void standard(benchmark::State& state, const char* pattern, bool icase, bool multiline, const std::string* text) {
  auto flags = std::regex::ECMAScript;
  if (icase) flags |= std::regex::icase;
  if (multiline) flags |= std::regex::multiline;
  std::regex re(pattern, flags);
  int64_t count = 0;
  for (auto _ : state) {
    // Each step of the iterator runs one search, so measuring the distance to the end iterator
    // performs the whole pass.
    count = std::distance(std::sregex_iterator(text->begin(), text->end(), re), std::sregex_iterator());
    benchmark::DoNotOptimize(count);
  }
  state.counters["matches"] = double(count);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text->size()));
}

#ifdef TREEBAKE_HAVE_PCRE2
void pcre(benchmark::State& state, const char* pattern, bool icase, bool multiline, const std::u16string* text) {
  std::u16string pat = wide(pattern);
  int err;
  PCRE2_SIZE off;
  uint32_t options = (icase ? PCRE2_CASELESS : 0) | (multiline ? PCRE2_MULTILINE : 0);
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(), options, &err, &off, nullptr);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  auto subject = reinterpret_cast<PCRE2_SPTR>(text->data());
  int64_t count = 0;
  bool gave_up = false;
  for (auto _ : state) {
    count = 0;
    PCRE2_SIZE from = 0;
    for (;;) {
      int rc = pcre2_match(re, subject, text->size(), from, 0, md, nullptr);
      if (rc < 0) {
        // No match is the normal end of a pass. Any other negative result, such as reaching the
        // match limit, also ends it but is reported in the label, as the count may then be too
        // low.
        gave_up = rc != PCRE2_ERROR_NOMATCH;
        break;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      ++count;
      from = ov[1] == ov[0] ? ov[1] + 1 : ov[1];
      // After an empty match at the very end, from is size + 1, an offset PCRE2 would reject with
      // an error that would pass for giving up.
      if (from > text->size()) break;
    }
    benchmark::DoNotOptimize(count);
  }
  state.counters["matches"] = double(count);
  if (gave_up) state.SetLabel("gave up at its match limit");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text->size()));
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}
#endif

const std::u16string& stepping_text(size_t units) {
  static std::u16string texts[2];
  // The comparison is the index: 5 << 20 units use slot 0 and 10 << 20 use slot 1. A further size
  // would share a slot and get whichever text was built there first.
  std::u16string& t = texts[units > (5u << 20)];
  // The last append is cut short, so the text has exactly the requested number of units.
  if (t.empty())
    while (t.size() < units) t.append(wide_text(), 0, std::min(wide_text().size(), units - t.size()));
  return t;
}

void stepping_exec(benchmark::State& state, const char* pattern, size_t units) {
  const std::u16string& text = stepping_text(units);
  std::u16string pat = wide(pattern);
  tool::wregexp re;
  if (!re.compile(tool::ustring(tool::slice<char16_t>(pat.data(), pat.size())), false, true, false)) {
    state.SkipWithError("compile failed");
    return;
  }
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    re.exec(tool::slice<char16_t>());  // another text: the walk starts over
    // The first call hands over the text; the later ones pass back the expression's own subject,
    // which continues the walk from the last match.
    for (bool found = re.exec(tool::slice<char16_t>(text.data(), text.size())); found; found = re.exec(re.subject.chars()))
      ++count;
    benchmark::DoNotOptimize(count);
  }
  state.counters["matches"] = double(count);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// These own the pathological texts for the whole run, and are declared before registered so that
// they are constructed before its initializer fills them.
std::vector<std::u16string> wide_runs;
std::vector<std::string> narrow_runs;

bool registered = [] {
  for (const pattern_case& p : typical) {
    std::string n = std::string("typical/") + p.name;
    benchmark::RegisterBenchmark((n + "/rex").c_str(), ours, p.pattern, p.icase, p.multiline, &wide_text());
    benchmark::RegisterBenchmark((n + "/std_regex").c_str(), standard, p.pattern, p.icase, p.multiline, &narrow_text());
#ifdef TREEBAKE_HAVE_PCRE2
    benchmark::RegisterBenchmark((n + "/pcre2").c_str(), pcre, p.pattern, p.icase, p.multiline, &wide_text());
#endif
  }
  benchmark::RegisterBenchmark("stepping/License/5M/wregexp_exec", stepping_exec, "License", size_t(5) << 20);
  benchmark::RegisterBenchmark("stepping/License/10M/wregexp_exec", stepping_exec, "License", size_t(10) << 20);
  benchmark::RegisterBenchmark("stepping/License/10M/rex_exec_at", ours, "License", false, false,
                               &stepping_text(size_t(10) << 20));
  // Runs of the letter: short ones that the peers still finish, and long ones.
  const int lengths[] = {12, 16, 10000};
  // 3 patterns times 3 lengths make 9 texts. Without the reserve, a growing vector would move its
  // strings and leave the pointers registered below dangling.
  wide_runs.reserve(std::size(pathological) * std::size(lengths));
  narrow_runs.reserve(std::size(pathological) * std::size(lengths));
  for (const pathological_case& p : pathological) {
    for (int n : lengths) {
      // A length of 12 gives 14 units, the two-character tail included.
      narrow_runs.push_back(std::string(size_t(n), p.letter) + p.tail);
      wide_runs.emplace_back(narrow_runs.back().begin(), narrow_runs.back().end());
      std::string name = std::string("pathological/") + p.name + "/" + std::to_string(n);
      benchmark::RegisterBenchmark((name + "/rex").c_str(), ours, p.pattern, false, false, &wide_runs.back());
      if (n <= 16)  // std::regex takes exponential time (and deep recursion) beyond this
        benchmark::RegisterBenchmark((name + "/std_regex").c_str(), standard, p.pattern, false, false, &narrow_runs.back());
#ifdef TREEBAKE_HAVE_PCRE2
      benchmark::RegisterBenchmark((name + "/pcre2").c_str(), pcre, p.pattern, false, false, &wide_runs.back());
#endif
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
