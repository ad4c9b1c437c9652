// wmatch per call on typical include/exclude patterns over typical resource paths;
// the C library's fnmatch and (when found) a compiled pcre2-16 regex are the peers.
#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <string>
#include <vector>

#include "tool/wildcard.h"

#ifdef TREEBAKE_HAVE_PCRE2
// Must come before the include: it makes the unsuffixed pcre2 names mean the 16-bit functions,
// which take the char16_t patterns and paths without conversion.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>
#endif

namespace {

// One pattern in three spellings. They have to accept the same paths, or the timings compare
// different work.
struct pattern_set {
  const char16_t* wildcard;
  const char* fnmatch_form;
  const char16_t* regex;
};

// The benchmark argument is an index into this table, so 5 picks the date pattern, which accepts
// "2021-03-04-notes.md" but not "docs/2021-3-4.txt".
const pattern_set patterns[] = {
    {u"*.css", "*.css", u"^.*\\.css$"},
    {u"*.min.js", "*.min.js", u"^.*\\.min\\.js$"},
    {u"img/*", "img/*", u"^img/.*$"},
    {u"*.[ch]", "*.[ch]", u"^.*\\.[ch]$"},
    {u"*/test/*", "*/test/*", u"^.*/test/.*$"},
    {u"####-##-##*", "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*", u"^[0-9]{4}-[0-9]{2}-[0-9]{2}.*$"},
};

const char* const paths[] = {
    "index.html",          "css/site.css",          "css/print.min.css",   "js/app.min.js",
    "js/vendor/lib.js",    "img/logo.png",          "img/icons/close.svg", "src/test/main.c",
    "src/lib.v2/util.h",   "2021-03-04-notes.md",   "docs/2021-3-4.txt",   "fonts/body.woff2",
    "templates/page.tmpl", "data/strings.en.json",  "test/fixture.c",      "a/b/c/d/e/f/deep.css",
};

std::vector<std::u16string> wide_paths() {
  std::vector<std::u16string> out;
  // Widens char by char without decoding, which is right only while the paths are ASCII.
  for (const char* p : paths) out.emplace_back(p, p + strlen(p));
  return out;
}

void label(benchmark::State& state, const pattern_set& p) {
  std::string name;
  for (const char16_t* c = p.wildcard; *c; ++c) name += char(*c);
  state.SetLabel(name);
  // One iteration tries all 16 paths, so 1000 iterations count as 16000 items and the item rate is
  // per match call. Call this after the timing loop, when the iteration count is final.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(std::size(paths)));
}

void BM_wmatch(benchmark::State& state) {
  const pattern_set& p = patterns[state.range(0)];
  // Built before the loop so that widening the paths is not timed.
  std::vector<std::u16string> texts = wide_paths();
  for (auto _ : state)
    for (const std::u16string& t : texts)
      benchmark::DoNotOptimize(tool::wmatch(tool::slice<char16_t>(t.data(), t.size()), p.wildcard));
  label(state, p);
}

void BM_fnmatch(benchmark::State& state) {
  const pattern_set& p = patterns[state.range(0)];
  // With flags 0, "*" also crosses "/", so "*.css" accepts "css/site.css" as the regex does.
  for (auto _ : state)
    for (const char* t : paths) benchmark::DoNotOptimize(fnmatch(p.fnmatch_form, t, 0));
  label(state, p);
}

#ifdef TREEBAKE_HAVE_PCRE2
void BM_pcre2_jit(benchmark::State& state) {
  const pattern_set& p = patterns[state.range(0)];
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.regex), PCRE2_ZERO_TERMINATED, PCRE2_DOTALL,
                                   &error, &offset, nullptr);
  if (!code) {
    // The return leaves before the loop, with no code or match data to free.
    state.SkipWithError("pattern does not compile");
    return;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter without JIT
  // Sized for this pattern and reused by every match, which keeps its allocation out of the
  // timing.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  std::vector<std::u16string> texts = wide_paths();
  for (auto _ : state)
    for (const std::u16string& t : texts)
      benchmark::DoNotOptimize(
          pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), 0, 0, md, nullptr));
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  label(state, p);
}
// DenseRange includes both ends, hence the - 1: six patterns give arguments 0 to 5.
BENCHMARK(BM_pcre2_jit)->DenseRange(0, std::size(patterns) - 1);
#endif

BENCHMARK(BM_wmatch)->DenseRange(0, std::size(patterns) - 1);
BENCHMARK(BM_fnmatch)->DenseRange(0, std::size(patterns) - 1);

}  // namespace

BENCHMARK_MAIN();
