// A compiled regular expression over UTF-16 text: single, stepping (global) and
// exhaustive search, match positions, and "$" replacement templates.
#pragma once

#include <cstdint>

#include "tool/array.h"
#include "tool/rex/rex.h"
#include "tool/slice.h"
#include "tool/ustring.h"

namespace tool {

class wregexp {
 public:
  rex_prog* program = nullptr;
  // Spans: start in the low 32 bits, end (one past) in the high 32 bits.
  array<uint64_t> matches;
  ustring pattern;
  ustring subject;
  uint32_t resume_index = 0;
  uint32_t search_start = 0;
  ustring error;
  bool ignore_case = false;
  bool global = false;
  bool multiline = false;

  wregexp() = default;
  wregexp(const wregexp&) = delete;
  wregexp& operator=(const wregexp&) = delete;
  ~wregexp();

  bool compile(const ustring& pattern, bool ignore_case, bool global, bool multiline);
  const ustring& get_error_string() const { return error; }

  // One match: group 0 and every group. With `global`, calls on the same text continue
  // where the previous match ended. Passing `subject.chars()` back is the cheap way to
  // step through a large text: the held subject is then recognised without comparing.
  bool exec(slice<char16_t> text);
  // Every successive match; matches then holds each whole-match span.
  bool exec_all(slice<char16_t> text);

  int get_number_of_matches() const { return int(matches.length()); }
  bool is_matched(int i) const { return i >= 0 && i < get_number_of_matches(); }
  int get_match_start(int i) const { return is_matched(i) ? int(uint32_t(matches[i])) : 0; }
  int get_match_end(int i) const { return is_matched(i) ? int(uint32_t(matches[i] >> 32)) : 0; }
  slice<char16_t> get_match(int i) const;

  // Expands "$0".."$9", "$&" and "$$" with the current spans.
  ustring substitute(slice<char16_t> replacement) const;

 private:
  void release_program();
  // rex_exec from search_start; appends nothing and returns false when there is no match.
  bool search(rex_loot& loot);
};

}  // namespace tool
