// The regex compiler and every search on arbitrary patterns and subjects.
// Input: one flags byte (1 ignore case, 2 multiline, 4 global), the pattern in UTF-8,
// a NUL, the subject in UTF-8. Plain and memoised searches agree, spans lie inside the
// text searched, and the documented limits hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tool/regexp.h"
#include "tool/rex/rex.h"
#include "tool/utf.h"

using namespace tool;

namespace {

array<char16_t> units_of(const uint8_t* p, size_t n) {
  array<char16_t> units;
  u8::to_utf16(slice<unsigned char>(p, n), units, false);
  return units;
}

void check_spans(const rex_loot& loot, const char16_t* lo, const char16_t* hi, int captures) {
  if (loot.count < 1 || loot.count > captures) abort();
  for (int g = 0; g < loot.count; ++g) {
    const rex_span& s = loot.groups[g];
    if (!s.start && !s.end && g > 0) continue;
    if (!s.start || !s.end || s.start < lo || s.end > hi || s.start > s.end) abort();
  }
}

bool same_loot(const rex_loot& a, const rex_loot& b) {
  if (a.count != b.count) return false;
  for (int g = 0; g < a.count; ++g)
    if (a.groups[g].start != b.groups[g].start || a.groups[g].end != b.groups[g].end) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int flags = (data[0] & 1 ? REX_ICASE : 0) | (data[0] & 2 ? REX_MULTILINE : 0);
  const bool global = data[0] & 4;
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(rest, 0, rest_size));
  const size_t pattern_size = nul ? size_t(nul - rest) : rest_size;
  const array<char16_t> pattern = units_of(rest, pattern_size);
  const array<char16_t> subject = nul ? units_of(nul + 1, rest_size - pattern_size - 1) : array<char16_t>();

  // A subject of its own allocation, so that a read past either end is caught.
  const size_t n = size_t(subject.length());
  char16_t* text = static_cast<char16_t*>(malloc((n ? n : 1) * sizeof(char16_t)));
  if (n) memcpy(text, subject.elements(), n * sizeof(char16_t));
  const char16_t* end = text + n;

  rex_prog* program = nullptr;
  const int code = rex_compile(pattern.elements() ? pattern.elements() : u"", size_t(pattern.length()), flags,
                               &program, true);
  if (code != REX_OK) {
    if (program || code < 1 || code > 15 || !rex_errmsg(code)) abort();
    free(text);
    return 0;
  }
  const int captures = rex_get_captures(program);
  if (captures < 1 || captures > REX_MAX_GROUPS || rex_get_flags(program) != flags) abort();

  // A search that reaches the documented step limit costs its whole budget, and every
  // other search of this input would too: one such search is enough.
  {
    rex_loot loot{};
    const int r = rex_exec(program, REX_SEARCH, text, end, &loot);
    if (r == REX_LIMIT) {
      rex_free(program);
      free(text);
      return 0;
    }
  }

  for (int mode : {REX_SEARCH, REX_ANCHORED, REX_WHOLE}) {
    rex_loot plain{}, memo{};
    const int a = rex_exec(program, mode, text, end, &plain);
    const int b = rex_exec(program, mode | REX_EAGER_MEMO, text, end, &memo);
    for (int r : {a, b})
      if (r != REX_OK && r != REX_NOMATCH && r != REX_LIMIT) abort();
    if (a == REX_OK) check_spans(plain, text, end, captures);
    if (b == REX_OK) check_spans(memo, text, end, captures);
    if (a != REX_LIMIT && b != REX_LIMIT && (a != b || (a == REX_OK && !same_loot(plain, memo)))) abort();
    if (a == REX_OK && mode != REX_SEARCH && plain.groups[0].start != text) abort();
    if (a == REX_OK && mode == REX_WHOLE && plain.groups[0].end != end) abort();
    if (mode == REX_WHOLE && a != REX_LIMIT) {
      const int m = rex_match(program, text, end);
      if (m != REX_LIMIT && m != a) abort();
    }
  }

  // From inside the text: the part before the start is context, never matched.
  const char16_t* middle = text + n / 2;
  rex_loot plain{}, memo{};
  const int a = rex_exec_at(program, REX_SEARCH, text, middle, end, &plain);
  const int b = rex_exec_at(program, REX_SEARCH | REX_EAGER_MEMO, text, middle, end, &memo);
  if (a == REX_OK) check_spans(plain, text, end, captures);
  if (a == REX_OK && plain.groups[0].start < middle) abort();
  if (a != REX_LIMIT && b != REX_LIMIT && (a != b || (a == REX_OK && !same_loot(plain, memo)))) abort();

  char16_t* replaced = nullptr;
  size_t replaced_length = 0;
  const char16_t templ[] = u"<$1$&$$>";
  const int count = rex_replace(program, text, end, templ, 8, true, &replaced, &replaced_length);
  if (count < 0 && count != REX_LIMIT && count != REX_EINVAL && count != -REX_EDOLLAR) abort();
  free(replaced);
  rex_free(program);

  // The object: stepping and exhaustive search keep every span inside the subject.
  wregexp re;
  if (!re.compile(ustring(pattern.view()), flags & REX_ICASE, global, flags & REX_MULTILINE)) abort();
  const slice<char16_t> view(text, n);
  for (int step = 0; step < 8 && re.exec(view); ++step) {
    for (int g = 0; g < re.get_number_of_matches(); ++g) {
      const int s = re.get_match_start(g), e = re.get_match_end(g);
      if (s < 0 || s > e || uint64_t(e) > n) abort();
    }
    if (!global) break;
  }
  if (re.exec_all(view)) {
    int last_end = 0;
    for (int g = 0; g < re.get_number_of_matches(); ++g) {
      const int s = re.get_match_start(g), e = re.get_match_end(g);
      if (s < last_end || s > e || uint64_t(e) > n) abort();
      last_end = e;
    }
  }
  (void)re.substitute(slice<char16_t>(u"$0$1$9$&$$"));
  free(text);
  return 0;
}
