// Tree to program. Code generation walks the tree with an explicit task stack; counted
// repetitions of anything but a single character are expanded copy by copy, bounded by
// REX_MAX_PROGRAM; the copies share their character sets.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "tool/rex/ast.h"
#include "tool/rex/program.h"
#include "tool/rex/rex.h"

namespace tool::rex {
namespace {

constexpr uint32_t NONE = 0xFFFFFFFFu;
constexpr uint32_t LOOK_FENCE = 0xFFFFFFFEu;

enum class task_kind : uint8_t { node, alt_step, alt_after, alt_end, save, look_end, repeat, star_end, opt_end };

struct task {
  task_kind kind;
  int32_t node;
  int32_t child = -1;
  uint32_t a = 0, b = 0, i = 0;
};

class compiler {
 public:
  compiler(const tree& t, int flags, program& p) : t_(t), p_(p) {
    p_.flags = flags;
    p_.icase = flags & REX_ICASE;
    p_.multiline = flags & REX_MULTILINE;
    p_.groups = t.groups;
    p_.has_backref = t.has_backref;
  }

  int run() {
    analyse();
    std::vector<task> todo;
    todo.push_back({task_kind::node, t_.root});
    while (!todo.empty()) {
      task k = todo.back();
      todo.pop_back();
      step(k, todo);
      if (p_.code.size() > REX_MAX_PROGRAM) return REX_EOVERFLOW;
    }
    emit(op::match);
    p_.registers = int(registers_);
    for (const memo_point& m : p_.memos) p_.code[m.pc].memo = uint32_t(&m - p_.memos.data()) + 1;
    mark_possessive();
    guard_splits();
    find_start_filter();
    return REX_OK;
  }

 private:
  const tree& t_;
  program& p_;
  std::vector<bool> nullable_, single_;
  std::vector<uint32_t> cap_lo_, cap_hi_, reg_of_;
  // Program set of a node once compiled: every copy of a counted group shares it.
  std::vector<uint32_t> set_of_node_;
  std::vector<uint32_t> open_loops_;  // registers of enclosing optional iterations; LOOK_FENCE at a look-ahead
  uint32_t registers_ = 0;
  int look_depth_ = 0;

  const node& at(int32_t i) const { return t_.nodes[size_t(i)]; }

  // Children precede parents, so one forward pass fills every property.
  void analyse() {
    size_t n = t_.nodes.size();
    nullable_.assign(n, false);
    single_.assign(n, false);
    cap_lo_.assign(n, NONE);
    cap_hi_.assign(n, 0);
    reg_of_.assign(n, NONE);
    set_of_node_.assign(n, NONE);
    for (size_t i = 0; i < n; ++i) {
      const node& d = t_.nodes[i];
      bool all_null = true, any_null = false, all_single = true;
      int kids = 0;
      for (int32_t c = d.first; c >= 0; c = at(c).next) {
        ++kids;
        all_null = all_null && nullable_[size_t(c)];
        any_null = any_null || nullable_[size_t(c)];
        all_single = all_single && single_[size_t(c)];
        if (cap_lo_[size_t(c)] != NONE) {
          if (cap_lo_[size_t(c)] < cap_lo_[i]) cap_lo_[i] = cap_lo_[size_t(c)];
          if (cap_hi_[size_t(c)] > cap_hi_[i]) cap_hi_[i] = cap_hi_[size_t(c)];
        }
      }
      switch (d.kind) {
        case node_kind::chr: case node_kind::any: case node_kind::set:
          single_[i] = true;
          break;
        case node_kind::group:
          nullable_[i] = all_null;
          single_[i] = d.value == 0 && all_single;
          if (d.value) {
            if (d.value < cap_lo_[i]) cap_lo_[i] = d.value;
            if (d.value > cap_hi_[i]) cap_hi_[i] = d.value;
          }
          break;
        case node_kind::alt:
          nullable_[i] = any_null;
          single_[i] = all_single && kids > 0;
          break;
        case node_kind::concat:
          nullable_[i] = all_null;
          break;
        case node_kind::repeat:
          nullable_[i] = d.min == 0 || all_null;
          if (all_null && d.max > d.min) reg_of_[i] = registers_++;
          break;
        default:
          nullable_[i] = true;
          break;
      }
    }
  }

  uint32_t emit(op code, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint8_t flag = 0) {
    inst in;
    in.code = code;
    in.a = a;
    in.b = b;
    in.c = c;
    in.flag = flag;
    p_.code.push_back(in);
    return uint32_t(p_.code.size() - 1);
  }
  uint32_t pc() const { return uint32_t(p_.code.size()); }

  // Records the instruction at pc as a memo point with the optional iterations around it.
  void remember(uint32_t at_pc) {
    memo_point m;
    m.pc = at_pc;
    m.in_look = look_depth_ > 0;
    m.chain = uint32_t(p_.chains.size());
    m.depth = 0;
    // Only the innermost open iteration matters: the outer ones began no later, so when
    // it has moved past its start they have too.
    if (!open_loops_.empty() && open_loops_.back() != LOOK_FENCE) {
      p_.chains.push_back(open_loops_.back());
      m.depth = 1;
    }
    m.slot = m.in_look ? p_.look_memos++ : p_.outer_memos++;
    p_.memos.push_back(m);
  }

  uint32_t add_set(range_set ranges, bool negated, bool folded = false) {
    char_set s;
    if (p_.icase && !folded) add_folded(ranges);
    s.ranges = std::move(ranges);
    s.negated = negated;
    for (const cp_range& r : s.ranges)
      for (uint32_t c = r.lo; c <= r.hi && c < 256; ++c) s.low[c >> 6] |= 1ull << (c & 63);
    p_.sets.push_back(std::move(s));
    return uint32_t(p_.sets.size() - 1);
  }

  // The single-character test of a node for which single_ holds; alternatives of single
  // characters merge into one set.
  matcher single_matcher(int32_t n) {
    while (at(n).kind == node_kind::group) n = at(n).first;
    const node& d = at(n);
    if (d.kind == node_kind::chr) return {op::chr, p_.icase ? fold(d.value) : d.value};
    if (d.kind == node_kind::any) return {op::any, 0};
    uint32_t& known = set_of_node_[size_t(n)];
    if (known == NONE) known = d.kind == node_kind::set ? add_set(t_.sets[d.value], d.negated) : merged_set(n);
    return {op::set, known};
  }

  // One set for an alternation of single characters.
  uint32_t merged_set(int32_t n) {
    range_set all;
    std::vector<int32_t> stack{n};
    while (!stack.empty()) {
      int32_t x = stack.back();
      stack.pop_back();
      while (at(x).kind == node_kind::group) x = at(x).first;
      const node& e = at(x);
      if (e.kind == node_kind::alt) {
        for (int32_t c = e.first; c >= 0; c = at(c).next) stack.push_back(c);
      } else if (e.kind == node_kind::chr) {
        uint32_t c = p_.icase ? fold(e.value) : e.value;  // compared as chr would
        add_range(all, c, c);
      } else if (e.kind == node_kind::any) {
        range_set nl = {{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}};
        range_set c = complement(nl);
        all.insert(all.end(), c.begin(), c.end());
      } else {
        // With ignore case a member is folded before a negation applies, as on its own.
        range_set s = t_.sets[e.value];
        if (p_.icase) add_folded(s);
        if (e.negated) s = complement(s);
        all.insert(all.end(), s.begin(), s.end());
      }
    }
    normalize(all);
    return add_set(std::move(all), false, true);
  }

  void emit_single(int32_t n) {
    matcher m = single_matcher(n);
    emit(m.kind, m.value);
  }

  void emit_reset(int32_t n) {
    if (cap_lo_[size_t(n)] != NONE) emit(op::reset, 2 * cap_lo_[size_t(n)], 2 * cap_hi_[size_t(n)] + 2);
  }

  void step(const task& k, std::vector<task>& todo) {
    switch (k.kind) {
      case task_kind::node: node_task(k.node, todo); break;
      case task_kind::alt_step: {
        int32_t c = k.child;
        if (at(c).next >= 0) {
          uint32_t s = emit(op::split, pc() + 1, NONE);
          remember(s);
          todo.push_back({task_kind::alt_after, k.node, c, s, k.b});
        } else {
          todo.push_back({task_kind::alt_end, k.node, c, 0, k.b});
        }
        todo.push_back({task_kind::node, c});
        break;
      }
      case task_kind::alt_after: {
        uint32_t j = emit(op::jmp, k.b);  // chained through a until the end is known
        p_.code[k.a].b = pc();
        todo.push_back({task_kind::alt_step, k.node, at(k.child).next, 0, j});
        break;
      }
      case task_kind::alt_end:
        for (uint32_t j = k.b; j != NONE;) {
          uint32_t next = p_.code[j].a;
          p_.code[j].a = pc();
          j = next;
        }
        break;
      case task_kind::save: emit(op::save, k.a); break;
      case task_kind::look_end:
        emit(op::look_end);
        p_.code[k.a].a = pc();
        --look_depth_;
        open_loops_.pop_back();
        break;
      case task_kind::repeat: repeat_task(k, todo); break;
      case task_kind::star_end: {
        const node& d = at(k.node);
        uint32_t reg = reg_of_[size_t(k.node)];
        if (reg != NONE) {
          emit(op::check, reg);
          open_loops_.pop_back();
        }
        emit(op::jmp, k.a);
        inst& s = p_.code[k.a];
        if (d.greedy) s.b = pc();
        else s.a = pc();
        break;
      }
      case task_kind::opt_end: {
        uint32_t reg = reg_of_[size_t(k.node)];
        if (reg != NONE) {
          emit(op::check, reg);
          open_loops_.pop_back();
        }
        todo.push_back({task_kind::repeat, k.node, -1, 0, k.b, k.i + 1});
        break;
      }
    }
  }

  void node_task(int32_t n, std::vector<task>& todo) {
    const node& d = at(n);
    if (single_[size_t(n)]) {
      emit_single(n);
      return;
    }
    switch (d.kind) {
      case node_kind::empty: break;
      case node_kind::bol: emit(op::bol, 0, 0, 0, p_.multiline); break;
      case node_kind::eol: emit(op::eol, 0, 0, 0, p_.multiline); break;
      case node_kind::wordb: emit(op::wordb, 0, 0, 0, d.negated); break;
      case node_kind::backref: emit(op::backref, d.value); break;
      case node_kind::group:
        if (d.value) {
          emit(op::save, 2 * d.value);
          todo.push_back({task_kind::save, n, -1, 2 * d.value + 1});
        }
        todo.push_back({task_kind::node, d.first});
        break;
      case node_kind::look: {
        uint32_t l = emit(op::look, 0, 0, 0, d.negated);
        remember(l);
        ++look_depth_;
        open_loops_.push_back(LOOK_FENCE);
        todo.push_back({task_kind::look_end, n, -1, l});
        todo.push_back({task_kind::node, d.first});
        break;
      }
      case node_kind::concat: {
        size_t base = todo.size();
        for (int32_t c = d.first; c >= 0; c = at(c).next) todo.push_back({task_kind::node, c});
        std::reverse(todo.begin() + long(base), todo.end());
        break;
      }
      case node_kind::alt:
        todo.push_back({task_kind::alt_step, n, d.first, 0, NONE});
        break;
      case node_kind::repeat:
        if (single_[size_t(d.first)]) {
          matcher m = single_matcher(d.first);
          p_.matchers.push_back(m);
          uint32_t r = emit(op::repeat, uint32_t(p_.matchers.size() - 1), d.min, d.max,
                            d.greedy ? REPEAT_GREEDY : REPEAT_LAZY);
          if (d.max != d.min) remember(r);
        } else {
          todo.push_back({task_kind::repeat, n, -1, 0, NONE, 0});
        }
        break;
      default: break;
    }
  }

  // Emits iteration k.i of a general repetition; k.b chains the exits of optional copies.
  void repeat_task(const task& k, std::vector<task>& todo) {
    const node& d = at(k.node);
    uint32_t reg = reg_of_[size_t(k.node)];
    if (k.i < d.min) {
      emit_reset(k.node);
      todo.push_back({task_kind::repeat, k.node, -1, 0, k.b, k.i + 1});
      todo.push_back({task_kind::node, d.first});
      return;
    }
    if (d.max == UNBOUNDED) {
      uint32_t s = emit(op::split, pc() + 1, pc() + 1);
      remember(s);
      if (reg != NONE) {
        emit(op::mark, reg);
        open_loops_.push_back(reg);
      }
      emit_reset(k.node);
      todo.push_back({task_kind::star_end, k.node, -1, s});
      todo.push_back({task_kind::node, d.first});
      return;
    }
    if (k.i < d.max) {
      uint32_t s = d.greedy ? emit(op::split, pc() + 1, k.b) : emit(op::split, k.b, pc() + 1);
      remember(s);
      if (reg != NONE) {
        emit(op::mark, reg);
        open_loops_.push_back(reg);
      }
      emit_reset(k.node);
      todo.push_back({task_kind::opt_end, k.node, -1, 0, s, k.i});
      todo.push_back({task_kind::node, d.first});
      return;
    }
    for (uint32_t s = k.b; s != NONE;) {  // every optional copy exits here
      inst& in = p_.code[s];
      uint32_t& exit = d.greedy ? in.b : in.a;
      uint32_t next = exit;
      exit = pc();
      s = next;
    }
  }

  // ---- analysis of the finished program ----

  range_set matcher_units(const matcher& m) const {
    range_set r;
    if (m.kind == op::chr) {
      r.push_back({m.value, m.value});
    } else if (m.kind == op::any) {
      r = complement({{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}});
    } else {
      const char_set& s = p_.sets[m.value];
      r = s.negated ? complement(s.ranges) : s.ranges;
    }
    return r;
  }
  bool instruction_matcher(const inst& in, matcher& m) const {
    if (in.code == op::chr || in.code == op::any || in.code == op::set) {
      m = {in.code, in.a};
      return true;
    }
    if (in.code == op::repeat && in.b >= 1) {
      m = p_.matchers[in.a];
      return true;
    }
    return false;
  }

  // A repetition that can never give back a character usefully runs without backtracking:
  // when what follows cannot start with a character it takes.
  // Copies of a counted group repeat the same tests: each test's units and each pair's
  // answer are worked out once.
  void mark_possessive() {
    auto key = [](const matcher& m) { return uint64_t(m.kind) << 32 | m.value; };
    std::map<uint64_t, range_set> units;
    std::map<std::pair<uint64_t, uint64_t>, bool> apart;
    auto units_of = [&](const matcher& m) -> const range_set& {
      auto [it, fresh] = units.try_emplace(key(m));
      if (fresh) {
        it->second = matcher_units(m);
        normalize(it->second);
      }
      return it->second;
    };
    for (inst& in : p_.code) {
      if (in.code != op::repeat || in.b == in.c) continue;
      uint32_t next = uint32_t(&in - p_.code.data()) + 1;
      for (int hops = 0; hops < 64 && (p_.code[next].code == op::save || p_.code[next].code == op::jmp); ++hops)
        next = p_.code[next].code == op::jmp ? p_.code[next].a : next + 1;
      const inst& after = p_.code[next];
      const matcher& mine = p_.matchers[in.a];
      bool safe = false;
      matcher m;
      if (instruction_matcher(after, m)) {
        auto [it, fresh] = apart.try_emplace({key(mine), key(m)});
        if (fresh) it->second = !intersects(units_of(mine), units_of(m));
        safe = it->second;
      } else if (after.code == op::eol) {
        safe = !after.flag || !intersects(units_of(mine), {{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}});
      } else if (after.code == op::match) {
        safe = in.flag == REPEAT_GREEDY;
      }
      if (safe) in.flag = REPEAT_POSSESSIVE;
    }
  }

  // A split whose first branch must begin with a given unit skips that branch elsewhere,
  // saving a choice point per alternative that cannot start.
  void guard_splits() {
    for (inst& in : p_.code) {
      if (in.code != op::split) continue;
      uint32_t i = in.a;
      for (int hops = 0; hops < 16 && (p_.code[i].code == op::save || p_.code[i].code == op::reset); ++hops) ++i;
      auto plain = [&](const inst& x) {
        return x.code == op::chr && !p_.icase && x.a <= 0xFFFF && !(x.a - 0xD800u < 0x800u);
      };
      if (!plain(p_.code[i])) continue;
      in.flag = 1;
      in.c = p_.code[i].a;
      if (plain(p_.code[i + 1])) {  // two units: most alternatives of words fail here
        in.flag = 2;
        in.c |= p_.code[i + 1].a << 16;
      }
    }
  }

  void add_first(const matcher& m) {
    if (m.kind == op::chr && !p_.icase) {
      uint32_t u = m.value > 0xFFFF ? 0xD800 + ((m.value - 0x10000) >> 10) : m.value;
      if (u < 256) p_.first_table[u] = 1;
      else p_.first_high = true;
      return;
    }
    for (uint32_t u = 0; u < 256; ++u)
      if (takes_low_unit(m, u)) p_.first_table[u] = 1;
    p_.first_high = true;
  }

  // Whether m takes the unit u (below 256, so a whole character), compared as it runs.
  bool takes_low_unit(const matcher& m, uint32_t u) const {
    uint32_t c = p_.icase ? fold(u) : u;
    return m.kind == op::chr ? c == m.value : m.kind == op::any ? !is_line_terminator(u) : p_.sets[m.value].test(c);
  }

  // The test that must follow the only first test c, if there is one for certain.
  void find_second_filter(uint32_t c) {
    uint32_t i = c + 1;
    while (p_.code[i].code == op::save || p_.code[i].code == op::reset) ++i;
    matcher m;
    if (!instruction_matcher(p_.code[i], m)) return;
    p_.second_filter = true;
    p_.second_high = true;
    for (uint32_t u = 0; u < 256; ++u) p_.second_table[u] = takes_low_unit(m, u);
    if (p_.icase) return;
    if (m.kind == op::chr) p_.second_high = m.value >= 256;
    else if (m.kind == op::set && !p_.sets[m.value].negated)
      p_.second_high = !p_.sets[m.value].ranges.empty() && p_.sets[m.value].ranges.back().hi >= 256;
  }

  void find_start_filter() {
    uint32_t first = 0;
    while (p_.code[first].code == op::save) ++first;
    if (p_.code[first].code == op::bol) p_.anchor = p_.multiline ? 2 : 1;
    uint32_t at = first;  // assertions before it only turn starts away
    while (p_.code[at].code == op::wordb || p_.code[at].code == op::bol || p_.code[at].code == op::save) ++at;
    const inst& lead = p_.code[at];
    // Captures cannot tell one start from another unless a back reference reads them.
    if (lead.code == op::repeat && lead.c == UNBOUNDED && lead.b >= 1 && lead.flag != REPEAT_LAZY && !p_.has_backref)
      p_.lead = at;
    if (!p_.icase) {
      for (uint32_t i = first; p_.code[i].code == op::chr && p_.code[i].a <= 0xFFFF; ++i)
        p_.prefix.push_back(char16_t(p_.code[i].a));
      if (p_.prefix.size() < 2) p_.prefix.clear();
    }
    // Walk every path from the start to its first consuming instruction.
    p_.first_high = false;
    std::vector<bool> seen(p_.code.size(), false);
    std::vector<uint32_t> work{0};
    std::vector<uint32_t> consumers;
    while (!work.empty()) {
      uint32_t i = work.back();
      work.pop_back();
      if (seen[i]) continue;
      seen[i] = true;
      const inst& in = p_.code[i];
      matcher m;
      switch (in.code) {
        // Zero-width tests only narrow the starts: walk past them (and past look-ahead bodies).
        case op::save: case op::reset: case op::mark: case op::check:
        case op::wordb: case op::bol: case op::eol:
          work.push_back(i + 1);
          break;
        case op::look: work.push_back(in.a); break;
        case op::jmp: work.push_back(in.a); break;
        case op::split: work.push_back(in.a); work.push_back(in.b); break;
        case op::chr: case op::any: case op::set:
          instruction_matcher(in, m);
          add_first(m);
          consumers.push_back(i);
          break;
        case op::repeat:
          add_first(p_.matchers[in.a]);
          consumers.push_back(NONE);
          if (in.b == 0) work.push_back(i + 1);
          break;
        default:
          p_.any_start = true;
          return;
      }
    }
    p_.any_start = false;
    if (consumers.size() == 1 && consumers[0] != NONE) find_second_filter(consumers[0]);
    // When every start is two literal units, filter on the pair (low bytes) too.
    auto plain = [&](uint32_t i) {
      return i != NONE && p_.code[i].code == op::chr && !p_.icase && p_.code[i].a < 0xD800;
    };
    for (uint32_t c : consumers)
      if (!plain(c) || !plain(c + 1)) return;
    p_.pairs.assign(1024, 0);
    for (uint32_t c : consumers) {
      uint32_t key = (p_.code[c].a & 0xFF) << 8 | (p_.code[c + 1].a & 0xFF);
      p_.pairs[key >> 6] |= 1ull << (key & 63);
    }
  }
};

}  // namespace

int compile(const tree& t, int flags, program& out) {
  out = program();
  compiler c(t, flags, out);
  return c.run();
}

}  // namespace tool::rex
