#include "tool/regexp.h"

#include <cstring>

namespace tool {

namespace {
uint64_t span(uint32_t start, uint32_t end) { return uint64_t(start) | uint64_t(end) << 32; }
}  // namespace

wregexp::~wregexp() { release_program(); }

void wregexp::release_program() {
  rex_free(program);
  program = nullptr;
}

bool wregexp::compile(const ustring& pat, bool icase, bool glob, bool multi) {
  pattern = pat;
  ignore_case = icase;
  global = glob;
  multiline = multi;
  resume_index = 0;
  search_start = 0;
  subject = ustring();
  matches.clear();
  release_program();
  int flags = (icase ? REX_ICASE : 0) | (multi ? REX_MULTILINE : 0);
  int code = rex_compile(pattern.c_str(), size_t(pattern.length()), flags, &program, true);
  if (code != REX_OK) {
    program = nullptr;
    error = ustring(rex_errmsg(code));
    return false;
  }
  return true;
}

bool wregexp::search(rex_loot& loot) {
  if (!program) return false;
  memset(&loot, 0, sizeof loot);
  // The whole subject is the input, so ^, $ and \b see the text before search_start.
  const char16_t* s = subject.c_str();
  return rex_exec_at(program, REX_SEARCH, s, s + search_start, s + subject.length(), &loot) == REX_OK;
}

bool wregexp::exec(slice<char16_t> text) {
  // Stepping through a large text passes the held subject back: knowing it by its
  // buffer keeps each step from comparing (and the walk from being quadratic).
  bool same = text.length == subject.length() &&
              (text.length == 0 || text.start == subject.c_str() ||
               memcmp(text.start, subject.c_str(), size_t(text.length) * 2) == 0);
  if (same) {
    search_start = global ? resume_index : 0;
  } else {
    subject = ustring(text);
    resume_index = search_start = 0;
  }
  matches.clear();
  uint32_t length = uint32_t(subject.length());
  rex_loot loot;
  if (subject.empty() || search_start >= length || !search(loot)) {
    resume_index = search_start = global ? length : 0;
    return false;
  }
  const char16_t* base = subject.c_str();
  uint32_t at = uint32_t(loot.groups[0].start - base);
  resume_index = uint32_t(loot.groups[0].end - base);
  matches.reserve(size_t(loot.count));
  for (int g = 0; g < loot.count; ++g) {
    const rex_span& sp = loot.groups[g];
    // A group that took no part gets an empty span at the start of the match.
    if (sp.start) matches.push(span(uint32_t(sp.start - base), uint32_t(sp.end - base)));
    else matches.push(span(at, at));
  }
  return true;
}

bool wregexp::exec_all(slice<char16_t> text) {
  subject = ustring(text);
  resume_index = search_start = 0;
  matches.clear();
  uint32_t length = uint32_t(subject.length());
  const char16_t* base = subject.c_str();
  rex_loot loot;
  while (search_start < length && search(loot)) {
    uint32_t b = uint32_t(loot.groups[0].start - base), e = uint32_t(loot.groups[0].end - base);
    matches.push(span(b, e));
    search_start = e == b ? b + 1 : e;
  }
  resume_index = 0;
  return !matches.empty();
}

slice<char16_t> wregexp::get_match(int i) const {
  if (!is_matched(i)) return slice<char16_t>();
  uint32_t b = uint32_t(get_match_start(i)), e = uint32_t(get_match_end(i));
  return subject.chars().sub(b, e - b);
}

ustring wregexp::substitute(slice<char16_t> replacement) const {
  ustring out;
  for (uint64_t i = 0; i < replacement.length; ++i) {
    char16_t c = replacement[i];
    if (c != '$') {
      out += c;
      continue;
    }
    if (++i >= replacement.length) break;  // a trailing "$" is dropped
    c = replacement[i];
    if (c >= '0' && c <= '9') out += get_match(c - '0');
    else if (c == '&') out += get_match(0);
    else out += c;  // "$$" and any other unit: the unit itself
  }
  return out;
}

}  // namespace tool
