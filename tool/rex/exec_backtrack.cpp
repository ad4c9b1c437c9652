// The backtracking machine. Choice points live on an explicit stack together with the
// undo records of captures and registers. Once a search has spent more steps than its
// text is long, the machine starts remembering which (memo point, position) states it
// has already explored: reaching one again cannot succeed, so it fails at once. Patterns
// with back references are not memoised (captures then decide success) and run under
// a step budget instead, as do searches whose memo would not fit.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tool/rex/find.h"
#include "tool/rex/program.h"
#include "tool/rex/rex.h"

namespace tool::rex {
namespace {

enum : uint32_t {
  K_CHOICE = 0,  // x: pc, v: position
  K_CAP = 1,     // x: slot, v: previous value
  K_REG = 2,     // x: register, v: previous value
  K_GREEDY = 3,  // x: pc, v: position; below it a K_DATA with the lowest position
  K_LAZY = 4,    // x: pc, v: position; below it a K_DATA with the count so far
  K_LOOK = 5,    // x: pc, v: position; below it a K_DATA
  K_DATA = 6,
};

struct entry {
  uint32_t kx;  // kind in the top 4 bits, x below
  uint32_t v;
};
inline entry make(uint32_t kind, uint32_t x, uint32_t v) { return {kind << 28 | x, v}; }
inline uint32_t kind_of(const entry& e) { return e.kx >> 28; }
inline uint32_t x_of(const entry& e) { return e.kx & 0x0FFFFFFF; }

constexpr uint32_t UNBOUNDED_COUNT = 0xFFFFFFFFu;

inline bool is_high(uint32_t c) { return c - 0xD800u < 0x400u; }
inline bool is_low(uint32_t c) { return c - 0xDC00u < 0x400u; }

class machine {
 public:
  machine(const program& p, const char16_t* t, size_t start, size_t end, bool whole)
      : p_(p), t_(t), start_(uint32_t(start)), end_(uint32_t(end)), whole_(whole) {
    ncaps_ = uint32_t(p.groups) * 2;
    regs_.assign(size_t(p.registers), NO_POSITION);
    uint64_t positions = uint64_t(end - start) + 1;
    memo_possible_ = !p.has_backref && uint64_t(p.outer_memos) * positions / 8 + 64 <= REX_MAX_MEMO_BYTES &&
                     uint64_t(p.look_memos) * positions * 4 <= REX_MAX_MEMO_BYTES;
    memo_after_ = 1024 + 4 * positions;
    budget_ = REX_MAX_STEPS + 64 * positions;
  }
  ~machine() {
    free(bits_);
    free(stamps_);
  }

  void remember_from_start() { memo_after_ = 0; }
  // One attempt at position s; REX_OK, REX_NOMATCH or REX_LIMIT.
  int attempt(uint32_t s);
  const uint32_t* captures() const { return caps_; }
  uint32_t capture_count() const { return ncaps_; }
  // Where the leading repetition of the last attempt stopped, 0 if it was not reached.
  uint32_t lead_end() const { return lead_end_; }

 private:
  const program& p_;
  const char16_t* t_;
  uint32_t start_, end_;
  bool whole_;
  uint32_t caps_[2 * REX_MAX_GROUPS];
  uint32_t ncaps_;
  uint32_t lead_end_ = 0;
  std::vector<uint32_t> regs_;
  std::vector<entry> stack_;
  std::vector<uint32_t> looks_;  // stack indices of the open look-ahead entries
  uint64_t steps_ = 0, memo_after_, budget_;
  bool memo_possible_, memo_on_ = false;
  uint64_t* bits_ = nullptr;
  uint32_t* stamps_ = nullptr;
  // Look-ahead bodies share their memo until one of them succeeds: marks made before
  // then all stand for failures, whichever attempt of the look-ahead made them.
  uint32_t generation_ = 1;

  uint32_t decode(uint32_t pos, uint32_t& width) const {
    uint32_t u = t_[pos];
    if (is_high(u) && pos + 1 < end_ && is_low(t_[pos + 1])) {
      width = 2;
      return 0x10000 + ((u - 0xD800) << 10) + (t_[pos + 1] - 0xDC00u);
    }
    width = 1;
    return u;
  }
  bool test(op kind, uint32_t value, uint32_t cp) const {
    switch (kind) {
      case op::chr: return (p_.icase ? fold(cp) : cp) == value;
      case op::any: return !is_line_terminator(cp);
      default: return p_.sets[value].test(p_.icase ? fold(cp) : cp);
    }
  }
  bool word_unit(uint32_t u) const { return p_.icase ? is_word_unit_folded(u) : is_word_unit(u); }
  // Advances over one character the matcher takes; false at the end or on a mismatch.
  bool take(op kind, uint32_t value, uint32_t& pos) const {
    if (pos >= end_) return false;
    uint32_t w, cp = decode(pos, w);
    if (!test(kind, value, cp)) return false;
    pos += w;
    return true;
  }
  // Takes up to max - count more characters from pos; returns the new position.
  uint32_t scan(const matcher& m, uint32_t pos, uint32_t max, uint32_t& count) const {
    if (m.kind == op::set && !p_.icase) {  // the common case, one table look-up per unit
      const char_set& cs = p_.sets[m.value];
      while (count < max && pos < end_) {
        uint32_t u = t_[pos];
        if (u < 256) {
          if (bool((cs.low[u >> 6] >> (u & 63)) & 1) == cs.negated) break;
          ++pos;
        } else {
          uint32_t w, cp = decode(pos, w);
          if (!cs.test(cp)) break;
          pos += w;
        }
        ++count;
      }
      return pos;
    }
    while (count < max && take(m.kind, m.value, pos)) ++count;
    return pos;
  }
  uint32_t step_back(uint32_t pos, uint32_t floor) const {
    --pos;
    if (pos > floor && is_low(t_[pos]) && is_high(t_[pos - 1])) --pos;
    return pos;
  }

  bool push(entry e) {
    if (stack_.size() >= REX_MAX_STACK) return false;
    stack_.push_back(e);
    return true;
  }

  bool turn_memo_on() {
    uint64_t positions = uint64_t(end_ - start_) + 1;
    if (p_.outer_memos) bits_ = static_cast<uint64_t*>(calloc(size_t((p_.outer_memos * positions + 63) / 64), 8));
    if (p_.look_memos) stamps_ = static_cast<uint32_t*>(calloc(size_t(p_.look_memos * positions), 4));
    if ((p_.outer_memos && !bits_) || (p_.look_memos && !stamps_)) {
      memo_possible_ = false;
      return false;
    }
    memo_on_ = true;
    return true;
  }

  // True when the state (memo point m, pos) was reached before; records it otherwise.
  bool seen(uint32_t m, uint32_t pos) {
    const memo_point& mp = p_.memos[m - 1];
    for (uint32_t i = 0; i < mp.depth; ++i)
      if (regs_[p_.chains[mp.chain + i]] == pos) return false;  // an empty iteration is still open
    uint64_t rel = pos - start_;
    if (mp.in_look) {
      uint32_t& s = stamps_[size_t(mp.slot) * (end_ - start_ + 1) + rel];
      if (s == generation_) return true;
      s = generation_;
      return false;
    }
    uint64_t bit = rel * p_.outer_memos + mp.slot;
    uint64_t& w = bits_[bit >> 6];
    uint64_t mask = 1ull << (bit & 63);
    if (w & mask) return true;
    w |= mask;
    return false;
  }
  bool memo(uint32_t m, uint32_t pos) { return m && memo_on_ && seen(m, pos); }

  // Undoes entries above `keep`.
  void unwind(size_t keep) {
    while (stack_.size() > keep) {
      entry e = stack_.back();
      stack_.pop_back();
      uint32_t k = kind_of(e);
      if (k == K_CAP) caps_[x_of(e)] = e.v;
      else if (k == K_REG) regs_[x_of(e)] = e.v;
      else if (k == K_LOOK) looks_.pop_back();
    }
  }
};

int machine::attempt(uint32_t s) {
  const inst* code = p_.code.data();
  std::fill(caps_, caps_ + ncaps_, NO_POSITION);
  lead_end_ = 0;
  stack_.clear();
  looks_.clear();
  uint32_t pc = 0, pos = s;
  for (;;) {
    if (++steps_ > memo_after_ && !memo_on_) {
      if (memo_possible_) turn_memo_on();
      else if (steps_ > budget_) return REX_LIMIT;
    }
    const inst& in = code[pc];
    bool ok = true;
    switch (in.code) {
      case op::chr: case op::any: case op::set:
        ok = take(in.code, in.a, pos);
        ++pc;
        break;
      case op::repeat: {
        const matcher& m = p_.matchers[in.a];
        uint32_t count = 0;
        while (count < in.b && take(m.kind, m.value, pos)) ++count;
        if (count < in.b) { ok = false; break; }
        if (in.flag == REPEAT_POSSESSIVE) {
          pos = scan(m, pos, in.c, count);
          if (pc == p_.lead) lead_end_ = pos;
          ++pc;
          break;
        }
        bool remembered = in.memo && memo_on_;
        bool bounded = in.c != UNBOUNDED_COUNT;
        if (in.flag == REPEAT_LAZY) {
          bool again = remembered && seen(in.memo, pos);
          if (again && !bounded) { ok = false; break; }
          if (count < in.c) {
            if (!push(make(K_DATA, 0, count)) || !push(make(K_LAZY, pc, pos))) return REX_LIMIT;
          }
          ok = !again;  // a continuation tried before: take one more at once
          ++pc;
          break;
        }
        uint32_t floor = pos;
        if (remembered && bounded) {
          // Remembered continuations: yield the longest one not tried yet.
          while (count < in.c && take(m.kind, m.value, pos)) ++count;
          while (seen(in.memo, pos)) {
            if (pos == floor) { ok = false; break; }
            pos = step_back(pos, floor);
          }
          if (!ok) break;
        } else if (remembered) {
          if (seen(in.memo, pos)) { ok = false; break; }
          for (;;) {  // stop early where an earlier scan of this loop already went
            uint32_t next = pos;
            if (!take(m.kind, m.value, next)) break;
            if (seen(in.memo, next)) break;
            pos = next;
          }
        } else {
          pos = scan(m, pos, in.c, count);
        }
        if (pc == p_.lead) lead_end_ = pos;
        if (pos > floor) {
          if (!push(make(K_DATA, 0, floor)) || !push(make(K_GREEDY, pc, pos))) return REX_LIMIT;
        }
        ++pc;
        break;
      }
      case op::bol:
        ok = pos == 0 || (in.flag && is_line_terminator(t_[pos - 1]));
        ++pc;
        break;
      case op::eol:
        ok = pos == end_ || (in.flag && is_line_terminator(t_[pos]));
        ++pc;
        break;
      case op::wordb: {
        bool before = pos > 0 && word_unit(t_[pos - 1]);
        bool after = pos < end_ && word_unit(t_[pos]);
        ok = (before != after) != bool(in.flag);
        ++pc;
        break;
      }
      case op::split:
        if (in.flag) {  // the first branch cannot start here: go straight to the second
          bool can = pos < end_ && t_[pos] == (in.c & 0xFFFF);
          if (can && in.flag == 2) can = pos + 1 < end_ && t_[pos + 1] == (in.c >> 16);
          if (!can) {
            pc = in.b;
            break;
          }
        }
        if (memo(in.memo, pos)) { ok = false; break; }
        if (!push(make(K_CHOICE, in.b, pos))) return REX_LIMIT;
        pc = in.a;
        break;
      case op::jmp:
        pc = in.a;
        break;
      case op::save:
        if (!push(make(K_CAP, in.a, caps_[in.a]))) return REX_LIMIT;
        caps_[in.a] = pos;
        ++pc;
        break;
      case op::reset:
        for (uint32_t i = in.a; i < in.b; ++i)
          if (caps_[i] != NO_POSITION) {
            if (!push(make(K_CAP, i, caps_[i]))) return REX_LIMIT;
            caps_[i] = NO_POSITION;
          }
        ++pc;
        break;
      case op::mark:
        if (!push(make(K_REG, in.a, regs_[in.a]))) return REX_LIMIT;
        regs_[in.a] = pos;
        ++pc;
        break;
      case op::check:
        ok = regs_[in.a] != pos;
        ++pc;
        break;
      case op::look:
        if (memo(in.memo, pos)) { ok = false; break; }
        if (!push(make(K_DATA, 0, 0)) || !push(make(K_LOOK, pc, pos))) return REX_LIMIT;
        looks_.push_back(uint32_t(stack_.size() - 1));
        ++pc;
        break;
      case op::look_end: {
        uint32_t at = looks_.back();
        entry barrier = stack_[at];
        const inst& look = code[x_of(barrier)];
        // States this attempt marked may lie on the path that just succeeded.
        ++generation_;
        if (look.flag) {  // the negative look-ahead's body matched: it fails
          unwind(at - 1);
          ok = false;
          break;
        }
        looks_.pop_back();
        // Keep only the undo records: the body gives up its alternatives.
        size_t out = at - 1;
        for (size_t i = at + 1; i < stack_.size(); ++i) {
          uint32_t k = kind_of(stack_[i]);
          if (k == K_CAP || k == K_REG) stack_[out++] = stack_[i];
        }
        stack_.resize(out);
        pos = barrier.v;
        pc = look.a;
        break;
      }
      case op::backref: {
        uint32_t b = caps_[2 * in.a], e = caps_[2 * in.a + 1];
        ++pc;
        if (b == NO_POSITION || e == NO_POSITION) break;
        uint32_t i = b;
        while (i < e) {
          if (pos >= end_) { ok = false; break; }
          uint32_t w1, w2;
          uint32_t c1 = decode(i, w1), c2 = decode(pos, w2);
          if (c1 != c2 && !(p_.icase && fold(c1) == fold(c2))) { ok = false; break; }
          i += w1;
          pos += w2;
        }
        break;
      }
      case op::match:
        if (whole_ && pos != end_) { ok = false; break; }
        caps_[0] = s;
        caps_[1] = pos;
        return REX_OK;
    }
    if (ok) continue;
    // Backtrack to the most recent choice.
    for (;;) {
      if (stack_.empty()) return REX_NOMATCH;
      entry e = stack_.back();
      uint32_t k = kind_of(e);
      if (k == K_CHOICE) {
        stack_.pop_back();
        pc = x_of(e);
        pos = e.v;
        break;
      }
      if (k == K_CAP || k == K_REG) {
        stack_.pop_back();
        if (k == K_CAP) caps_[x_of(e)] = e.v;
        else regs_[x_of(e)] = e.v;
        continue;
      }
      if (k == K_GREEDY) {
        uint32_t floor = stack_[stack_.size() - 2].v;
        const inst& r = code[x_of(e)];
        bool skip_seen = r.memo && memo_on_ && r.c != UNBOUNDED_COUNT;
        pos = step_back(e.v, floor);
        const inst& after = code[x_of(e) + 1];
        if (!skip_seen && after.code == op::chr && !p_.icase && after.a < 0xD800) {
          // Only positions where the next literal stands can continue.
          while (pos > floor && t_[pos] != after.a) pos = step_back(pos, floor);
          if (t_[pos] != after.a) {
            stack_.resize(stack_.size() - 2);
            continue;
          }
        }
        bool found = true;
        while (skip_seen && seen(r.memo, pos)) {
          if (pos == floor) {
            found = false;
            break;
          }
          pos = step_back(pos, floor);
        }
        if (!found) {
          stack_.resize(stack_.size() - 2);
          continue;
        }
        if (pos > floor) stack_.back().v = pos;
        else stack_.resize(stack_.size() - 2);
        pc = x_of(e) + 1;
        break;
      }
      if (k == K_LAZY) {
        const inst& r = code[x_of(e)];
        const matcher& m = p_.matchers[r.a];
        uint32_t count = stack_[stack_.size() - 2].v;
        pos = e.v;
        stack_.resize(stack_.size() - 2);
        if (!take(m.kind, m.value, pos)) continue;
        bool again = r.memo && memo_on_ && seen(r.memo, pos);
        if (again && r.c == UNBOUNDED_COUNT) continue;
        if (++count < r.c) {
          stack_.push_back(make(K_DATA, 0, count));
          stack_.push_back(make(K_LAZY, x_of(e), pos));
        }
        if (again) continue;
        pc = x_of(e) + 1;
        break;
      }
      if (k == K_LOOK) {  // the body failed everywhere
        stack_.resize(stack_.size() - 2);
        looks_.pop_back();
        const inst& look = code[x_of(e)];
        if (look.flag) {
          pos = e.v;
          pc = look.a;
          break;
        }
        continue;
      }
      stack_.pop_back();  // a stray K_DATA cannot happen; be safe
    }
  }
}

// Next position >= s (and <= end) where a match could begin, or end + 1 for none.
uint32_t next_start(const program& p, const char16_t* t, uint32_t s, uint32_t end) {
  if (p.anchor == 1) return s == 0 ? 0 : end + 1;
  if (!p.prefix.empty()) return uint32_t(find_literal(t, s, end, p.prefix.data(), p.prefix.size()));
  if (p.anchor == 2) {
    for (; s <= end; ++s)
      if (s == 0 || is_line_terminator(t[s - 1])) return s;
    return end + 1;
  }
  if (p.any_start) return s;
  const uint8_t* table = p.first_table;
  if (!p.pairs.empty()) {
    const uint64_t* pairs = p.pairs.data();
    for (; s + 1 < end; ++s) {
      uint32_t u = t[s];
      if (u < 256 ? !table[u] : !p.first_high) continue;
      uint32_t key = (u & 0xFF) << 8 | (t[s + 1] & 0xFF);
      if ((pairs[key >> 6] >> (key & 63)) & 1) return s;
    }
    return end + 1;  // a start needs two units
  }
  if (p.second_filter) {
    // A first unit below 256 is a whole character, so the second test reads the next unit.
    const uint8_t* second = p.second_table;
    for (; s + 1 < end; ++s) {
      uint32_t u = t[s];
      if (u < 256 ? !table[u] : !p.first_high) continue;
      if (u >= 256) return s;
      uint32_t v = t[s + 1];
      if (v < 256 ? second[v] : p.second_high) return s;
    }
    return end + 1;  // a match needs two characters
  }
  if (p.first_high) {
    for (; s < end; ++s) {
      uint32_t u = t[s];
      if (u >= 256 || table[u]) return s;
    }
  } else {
    for (; s < end; ++s) {
      uint32_t u = t[s];
      if (u < 256 && table[u]) return s;
    }
  }
  return end + 1;  // every path takes a character first
}

}  // namespace

int execute(const program& p, int mode, const char16_t* subject, size_t start, size_t end, uint32_t* spans) {
  bool eager = mode & REX_EAGER_MEMO;
  mode &= ~REX_EAGER_MEMO;
  machine m(p, subject, start, end, mode == REX_WHOLE);
  if (eager) m.remember_from_start();
  uint32_t s = uint32_t(start), e = uint32_t(end);
  for (;;) {
    if (mode != REX_SEARCH) {
      if (p.anchor == 1 && s != 0) return REX_NOMATCH;
    } else {
      s = next_start(p, subject, s, e);
      if (s > e) return REX_NOMATCH;
    }
    int r = m.attempt(s);
    if (r == REX_OK) {
      memcpy(spans, m.captures(), m.capture_count() * sizeof(uint32_t));
      return REX_OK;
    }
    if (r == REX_LIMIT || mode != REX_SEARCH || s >= e) return r;
    // Starts inside the leading repetition's run meet the same continuations, all failed.
    s = m.lead_end() > s + 1 ? m.lead_end() : s + 1;
  }
}

}  // namespace tool::rex
