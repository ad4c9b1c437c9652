// The regular-expression engine behind tool::wregexp: a C-style interface over UTF-16
// text. A pattern is parsed into a tree, compiled into a program, and the program is run
// by a backtracking machine with an explicit stack (no recursion grows with the pattern or
// the subject) that memoises failed (instruction, position) states once a search turns
// costly, so patterns without back references match in polynomial time.
//
// Limits (a search that would pass them ends as "no match", reported as REX_LIMIT):
// - at most 63 capturing groups (REX_ETOOMANYCAPTURES);
// - counts up to 65534; a program of more than REX_MAX_PROGRAM instructions (repeated
//   groups are expanded) fails to compile with REX_EOVERFLOW;
// - the backtrack stack holds at most REX_MAX_STACK entries;
// - the memo tables take at most REX_MAX_MEMO_BYTES; when a search would need more, or
//   the pattern has back references (which make memoising unsound), the search runs at
//   most REX_MAX_STEPS machine steps plus 64 per unit of text searched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tool {

struct rex_prog;

enum : int {
  REX_ICASE = 2,      // compare characters after simple lower-case mapping
  REX_MULTILINE = 4,  // ^ and $ also match next to line terminators
};

// rex_exec modes.
enum : int {
  REX_SEARCH = 0,    // leftmost match anywhere in [start, end)
  REX_ANCHORED = 1,  // a match that begins exactly at start
  REX_WHOLE = 2,     // a match that begins at start and ends at end
  // Added to a mode: remember explored states from the first step, not only once a
  // search turns costly. Same results; lets tests reach the memo on small inputs.
  REX_EAGER_MEMO = 0x100,
};

// Compile errors (rex_compile) and search results (rex_exec).
enum : int {
  REX_OK = 0,
  REX_EDIGIT = 1,
  REX_EHEX = 2,
  REX_EESCAPE = 3,
  REX_EUNTERMINATED = 4,
  REX_ESYNTAX = 5,
  REX_ELPAREN = 6,
  REX_ERPAREN = 7,
  REX_EOVERFLOW = 8,
  REX_EEMPTYLOOP = 9,
  REX_ERANGE = 10,
  REX_ECHARSET = 11,
  REX_EBACKREF = 12,
  REX_ETOOMANYCAPTURES = 13,
  REX_EQUANTIFIER = 14,
  REX_EDOLLAR = 15,
  REX_NOMATCH = -1,  // rex_exec: no match
  REX_LIMIT = -2,    // rex_exec: gave up at a documented limit; treat as no match
  REX_EINVAL = -3,   // a null program or bad arguments
};

constexpr int REX_MAX_GROUPS = 64;  // group 0 and 63 capturing groups
constexpr uint32_t REX_MAX_COUNT = 65534;
constexpr uint32_t REX_MAX_PROGRAM = 1u << 20;
constexpr uint64_t REX_MAX_STACK = 1ull << 26;
constexpr uint64_t REX_MAX_MEMO_BYTES = 256ull << 20;
constexpr uint64_t REX_MAX_STEPS = 10000000;  // plus 64 per unit searched

struct rex_span {
  const char16_t* start;  // both null for a group that took no part in the match
  const char16_t* end;
};

struct rex_loot {
  int count;  // groups filled in, group 0 (the whole match) included
  rex_span groups[REX_MAX_GROUPS];
};

// Compiles a pattern of `length` units. flags: REX_ICASE | REX_MULTILINE. With is_regex
// false the pattern is plain text, matched literally. Returns REX_OK and a program that
// rex_free releases, or an error code (and a null program).
int rex_compile(const char16_t* pattern, size_t length, int flags, rex_prog** program, bool is_regex);

// Finds the leftmost match in [begin, end); begin also counts as the start of the input
// for ^ and \b. Returns REX_OK and fills loot, REX_NOMATCH, REX_LIMIT or REX_EINVAL.
int rex_exec(rex_prog* program, int mode, const char16_t* begin, const char16_t* end, rex_loot* loot);

// As rex_exec, but the input is [subject, end) and the search begins at start: the text
// before start is context for ^, $ and \b, never part of a match.
int rex_exec_at(rex_prog* program, int mode, const char16_t* subject, const char16_t* start,
                const char16_t* end, rex_loot* loot);

// Number of groups of the pattern, group 0 included; 0 for a null program.
int rex_get_captures(rex_prog* program);

// Message of a compile error code; "invalid error code" outside 0..15.
const char* rex_errmsg(int code);

void rex_free(rex_prog* program);

// REX_OK when the program matches the whole of [begin, end), REX_NOMATCH otherwise
// (REX_LIMIT, REX_EINVAL as rex_exec).
int rex_match(rex_prog* program, const char16_t* begin, const char16_t* end);

// Replaces the first match in [begin, end), or every match when `all` is set, by the
// expanded template and stores a malloc'ed result (free it with free) of *out_length units.
// Template: "$0".."$9" a group ("$12" is group 1 then "2"), "$&" the whole match, "$$" a
// dollar; a group that did not take part gives nothing. Any other unit after "$", or a
// "$" at the end, is REX_EDOLLAR. After an empty match the search moves on one character.
// Returns the number of replacements (>= 0) or a negative REX_ code / -REX_EDOLLAR.
int rex_replace(rex_prog* program, const char16_t* begin, const char16_t* end, const char16_t* templ,
                size_t templ_length, bool all, char16_t** out, size_t* out_length);

// The flags the program was compiled with; -1 for a null program.
int rex_get_flags(rex_prog* program);

}  // namespace tool
