// The compiled form of a pattern: instructions for the backtracking machine plus the
// tables they refer to.
#pragma once

#include <cstdint>
#include <vector>

#include "tool/rex/charset.h"

namespace tool::rex {

enum class op : uint8_t {
  chr,        // a: code point (folded with ignore case)
  any,        // anything but a line terminator
  set,        // a: set index
  repeat,     // a single-character item repeated: a: matcher, b: min, c: max; mode
  bol, eol,   // with multiline, also next to line terminators (flag)
  wordb,      // flag: negated (\B)
  split,      // try a, and on failure b; with flag, a needs the unit c at the position
  jmp,        // a
  save,       // a: capture slot
  reset,      // clear capture slots [a, b)
  mark,       // register a = position (start of an optional iteration)
  check,      // fail when the position still equals register a (empty iteration)
  look,       // flag: negated; a: instruction after the matching look_end
  look_end,
  backref,    // a: group
  match,
};

enum : uint8_t { REPEAT_GREEDY = 0, REPEAT_LAZY = 1, REPEAT_POSSESSIVE = 2 };

struct inst {
  op code;
  uint8_t flag = 0;
  uint32_t a = 0, b = 0, c = 0;
  uint32_t memo = 0;  // 1 + memo point index, 0 when not memoised
};

// One character test: a code point, "." or a set.
struct matcher {
  op kind;  // chr, any or set
  uint32_t value;
};

struct char_set {
  uint64_t low[4] = {0, 0, 0, 0};  // members below 256
  range_set ranges;                // all members, folded with ignore case
  bool negated = false;
  bool test(uint32_t cp) const {
    bool in = cp < 256 ? (low[cp >> 6] >> (cp & 63)) & 1 : contains(ranges, cp);
    return in != negated;
  }
};

// A state worth remembering: an instruction whose failure at a position is recorded.
struct memo_point {
  uint32_t pc;
  uint32_t slot;        // index within its table
  uint32_t chain;       // registers of enclosing optional iterations: chains[chain .. chain+depth)
  uint32_t depth;
  bool in_look;         // inside a look-ahead: remembered per look-ahead attempt
};

struct program {
  std::vector<inst> code;
  std::vector<matcher> matchers;
  std::vector<char_set> sets;
  std::vector<memo_point> memos;
  std::vector<uint32_t> chains;
  uint32_t outer_memos = 0, look_memos = 0;
  int groups = 1;
  int registers = 0;
  int flags = 0;
  bool icase = false;
  bool multiline = false;
  bool has_backref = false;
  // Search start filter: a unit u can begin a match when first_table has it (u < 256,
  // one byte per unit for the scan) or first_high is set (u >= 256); any_start disables
  // the filter.
  bool any_start = true;
  bool first_high = true;
  uint8_t first_table[256] = {};
  // When every match begins with one single-character test and then another required
  // one: the units below 256 the second test takes (second_high: any unit above may do).
  bool second_filter = false;
  bool second_high = true;
  uint8_t second_table[256] = {};
  // Empty, or 65536 bits over (first unit & 0xFF) << 8 | (second unit & 0xFF).
  std::vector<uint64_t> pairs;
  // 0: anywhere; 1: only at the start of the input; 2: at line starts
  int anchor = 0;
  // The instruction of a leading unbounded repetition (see execute), or all ones for none.
  uint32_t lead = 0xFFFFFFFFu;
  // A leading literal of at least two units (no ignore case).
  std::vector<char16_t> prefix;
};

// Tree to program; 0 or a REX_ error code.
struct tree;
int compile(const tree& t, int flags, program& out);

}  // namespace tool::rex

namespace tool::rex {

// Searches [subject + start, subject + end) (the units before start are context only).
// On REX_OK, spans holds 2 * groups positions, NO_POSITION for groups that took no part.
constexpr uint32_t NO_POSITION = 0xFFFFFFFFu;
int execute(const program& p, int mode, const char16_t* subject, size_t start, size_t end, uint32_t* spans);

}  // namespace tool::rex
