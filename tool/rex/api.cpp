// The rex_ interface over parse, compile and execute.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tool/rex/ast.h"
#include "tool/rex/program.h"
#include "tool/rex/rex.h"

namespace tool {

// Holds the compiled program behind the pointer that callers pass around; rex_compile allocates it
// and rex_free deletes it.
struct rex_prog {
  rex::program code;
};

namespace {
constexpr size_t MAX_PATTERN = size_t(1) << 26;  // keeps indices inside the stack entries

// Indexed directly by error code, so the order is fixed, and a new entry also needs the bound of
// 15 in rex_errmsg raised.
const char* const messages[] = {
    "no error",
    "invalid decimal digit",
    "invalid hex digit",
    "invalid escape character",
    "invalid unterminated escape sequence",
    "syntax error",
    "unmatched left parenthesis",
    "unmatched right parenthesis",
    "numeric overflow",
    "infinite loop empty string",
    "invalid charset range",
    "malformed charset",
    "invalid back reference",
    "too many captures",
    "invalid quantifier",
    "bad character after $",
};
}  // namespace

// The result pointer is cleared before the later steps can fail, so an error leaves the caller
// with null and nothing to free. Regex and plain text both become a tree, and from there they
// share one path through compile.
int rex_compile(const char16_t* pattern, size_t length, int flags, rex_prog** program, bool is_regex) {
  if (!program) return REX_EINVAL;
  *program = nullptr;
  if (!pattern && length) return REX_EINVAL;
  if (length > MAX_PATTERN) return REX_EOVERFLOW;
  rex::tree t;
  if (is_regex) {
    if (int e = rex::parse(pattern, length, (flags & REX_ICASE) != 0, t)) return e;
  } else {
    rex::literal_tree(pattern, length, t);
  }
  rex_prog* p = new (std::nothrow) rex_prog;
  if (!p) return REX_EOVERFLOW;
  // Only these two flags reach the program, so rex_get_flags reports no others.
  if (int e = rex::compile(t, flags & (REX_ICASE | REX_MULTILINE), p->code)) {
    delete p;
    return e;
  }
  *program = p;
  return REX_OK;
}

// Searches from start, but the engine's positions count from subject. The loot is written only on
// REX_OK, and its pointers refer to the caller's text, which must outlive them.
int rex_exec_at(rex_prog* program, int mode, const char16_t* subject, const char16_t* start,
                const char16_t* end, rex_loot* loot) {
  // The memo bit is masked off only for the range check; execute still receives the full mode.
  int kind = mode & ~REX_EAGER_MEMO;
  if (!program || !loot || kind < REX_SEARCH || kind > REX_WHOLE) return REX_EINVAL;
  if (!subject) {
    // Null text is searched as an empty text at a static unit, so a matched group still gets a
    // non-null start.
    static const char16_t nothing = 0;
    subject = start = end = &nothing;
  }
  // Spans are 32-bit offsets, so a text too long for them is refused here.
  if (start < subject || end < start || uint64_t(end - subject) >= 0xFFFFFFF0u) return REX_EINVAL;
  const rex::program& p = program->code;
  uint32_t spans[2 * REX_MAX_GROUPS];
  int r = rex::execute(p, mode, subject, size_t(start - subject), size_t(end - subject), spans);
  if (r != REX_OK) return r;
  loot->count = p.groups;
  for (int g = 0; g < p.groups; ++g) {
    uint32_t b = spans[2 * g], e = spans[2 * g + 1];
    // With (a)|b on "b", group 1 took no part and gets null pointers; a group that matched nothing
    // gets equal, non-null ones.
    bool took_part = b != rex::NO_POSITION && e != rex::NO_POSITION;
    loot->groups[g].start = took_part ? subject + b : nullptr;
    loot->groups[g].end = took_part ? subject + e : nullptr;
  }
  return REX_OK;
}

int rex_exec(rex_prog* program, int mode, const char16_t* begin, const char16_t* end, rex_loot* loot) {
  return rex_exec_at(program, mode, begin, begin, end, loot);
}

// Group 0 is counted, so a pattern without captures gives 1, and 0 means a null program.
int rex_get_captures(rex_prog* program) { return program ? program->code.groups : 0; }

const char* rex_errmsg(int code) {
  if (code < 0 || code > 15) return "invalid error code";
  return messages[code];
}

void rex_free(rex_prog* program) { delete program; }

// A null program gives -1 because 0 is a valid set of flags.
int rex_get_flags(rex_prog* program) { return program ? program->code.flags : -1; }

int rex_match(rex_prog* program, const char16_t* begin, const char16_t* end) {
  rex_loot loot;
  return rex_exec(program, REX_WHOLE, begin, end, &loot);
}

namespace {

// Checks the template before any output is made.
bool template_valid(const char16_t* t, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (t[i] != '$') continue;
    // Moving past the checked unit makes "$$1" a literal dollar followed by a plain 1.
    if (++i >= n) return false;
    char16_t c = t[i];
    if (!(c == '$' || c == '&' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Needs a template that passed template_valid, since it reads the unit after each unescaped "$"
// without testing for the end.
void expand(const char16_t* t, size_t n, const rex_loot& loot, std::vector<char16_t>& out) {
  for (size_t i = 0; i < n; ++i) {
    if (t[i] != '$') {
      out.push_back(t[i]);
      continue;
    }
    char16_t c = t[++i];
    if (c == '$') {
      out.push_back('$');
      continue;
    }
    // Just one digit is read: "$12" is group 1 followed by a literal 2. A group past the count, or
    // one that took no part, adds nothing.
    int g = c == '&' ? 0 : c - '0';
    if (g < loot.count && loot.groups[g].start) out.insert(out.end(), loot.groups[g].start, loot.groups[g].end);
  }
}

}  // namespace

// Alternates untouched text with expanded templates. After a match, copied is where unwritten text
// begins and from is where the next search begins; they differ only after an empty match.
// Replacing all of x* by "-" in "ab" gives "-a-b-" and returns 3. The output buffer comes from
// malloc and passes to the caller.
int rex_replace(rex_prog* program, const char16_t* begin, const char16_t* end, const char16_t* templ,
                size_t templ_length, bool all, char16_t** out, size_t* out_length) {
  if (!program || !out || !out_length || (!templ && templ_length) || (!begin && end)) return REX_EINVAL;
  *out = nullptr;
  *out_length = 0;
  if (!template_valid(templ, templ_length)) return -REX_EDOLLAR;
  std::vector<char16_t> result;
  const char16_t* copied = begin;
  const char16_t* from = begin;
  int replaced = 0;
  rex_loot loot;
  while (from <= end) {
    int r = rex_exec_at(program, REX_SEARCH, begin, from, end, &loot);
    if (r == REX_EINVAL) return r;
    if (r != REX_OK) break;
    result.insert(result.end(), copied, loot.groups[0].start);
    expand(templ, templ_length, loot, result);
    copied = loot.groups[0].end;
    ++replaced;
    if (!all) break;
    if (loot.groups[0].end == loot.groups[0].start) {
      // An empty match at the end leaves no unit to step over, and reading p[0] there would run
      // past the text.
      if (from == end || loot.groups[0].end == end) break;
      const char16_t* p = loot.groups[0].end;
      // Step over a whole surrogate pair, as the engine counts it one character.
      from = p + ((p[0] - 0xD800u < 0x400u && p + 1 < end && p[1] - 0xDC00u < 0x400u) ? 2 : 1);
    } else {
      from = loot.groups[0].end;
    }
  }
  if (copied < end) result.insert(result.end(), copied, end);
  // The extra unit holds a terminator that out_length does not count.
  char16_t* buf = static_cast<char16_t*>(malloc((result.size() + 1) * sizeof(char16_t)));
  if (!buf) return REX_EINVAL;
  if (!result.empty()) memcpy(buf, result.data(), result.size() * sizeof(char16_t));
  buf[result.size()] = 0;
  *out = buf;
  *out_length = result.size();
  return replaced;
}

}  // namespace tool
