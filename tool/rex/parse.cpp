// Pattern text to tree. The parser keeps its open groups on an explicit stack, so any
// nesting depth costs heap, never call stack.
#include <vector>

#include "tool/rex/ast.h"
#include "tool/rex/rex.h"

namespace tool::rex {
namespace {

// Unsigned subtraction wraps for values below the base, so one comparison tests both ends of the
// range.
bool is_high(uint32_t c) { return c - 0xD800u < 0x400u; }
bool is_low(uint32_t c) { return c - 0xDC00u < 0x400u; }
int hex_value(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool is_digit(char16_t c) { return c >= '0' && c <= '9'; }

// What an escape stands for.
struct escape {
  // The kind decides which other fields count: value for a character or a backref, which and
  // negated for a class, negated alone for a boundary.
  enum kind_t { character, cls, boundary, backref } kind = character;
  uint32_t value = 0;  // character, group number
  class_escape which = class_escape::digit;
  bool negated = false;
};

// One open group. seq holds the nodes of the alternative being read, alternatives the finished
// ones; both are indices into the tree's nodes, which stay valid when that vector grows.
struct frame {
  int32_t capture = 0;  // capture index, 0 for a non-capturing group
  int kind = 0;         // 0 root, 1 group, 2 look-ahead, 3 negative look-ahead
  std::vector<int32_t> alternatives;
  std::vector<int32_t> seq;
  // Set only straight after a quantifier, which is how a second one in a row is refused.
  bool last_quantified = false;
};

class parser {
 public:
  parser(const char16_t* p, size_t n, bool icase, tree& t) : p_(p), end_(p + n), icase_(icase), t_(t) {}

  // Reads one construct per turn and returns the first error at once, leaving the tree half built.
  // Nodes are added bottom-up, so a parent has a higher index than its children.
  int run() {
    std::vector<frame> stack(1);
    while (p_ < end_) {
      // Fetched again each turn, because pushing or popping a frame invalidates the reference.
      frame& f = stack.back();
      char16_t c = *p_++;
      switch (c) {
        case '|':
          // sequence() empties seq for the next alternative; the middle of "a||b" becomes an empty
          // node.
          f.alternatives.push_back(sequence(f.seq));
          f.last_quantified = false;
          break;
        case '(': {
          frame g;
          g.kind = 1;
          if (p_ < end_ && *p_ == '?') {
            if (p_ + 1 >= end_) return REX_ESYNTAX;
            char16_t k = p_[1];
            if (k == ':') g.kind = 1;
            else if (k == '=') g.kind = 2;
            else if (k == '!') g.kind = 3;
            else return REX_ESYNTAX;
            p_ += 2;
          } else {
            // Numbers are handed out at the opening parenthesis, so in "(a(b))" the outer group
            // has the lower one. The limit also bounds the matcher's fixed capture array.
            if (t_.groups >= REX_MAX_GROUPS) return REX_ETOOMANYCAPTURES;
            g.capture = t_.groups++;
          }
          stack.push_back(std::move(g));
          break;
        }
        case ')': {
          if (stack.size() == 1) return REX_ERPAREN;
          // The body must be closed and f's fields copied into n before the pop below destroys f.
          int32_t body = close(f);
          node n;
          n.kind = f.kind == 1 ? node_kind::group : node_kind::look;
          n.negated = f.kind == 3;
          n.value = uint32_t(f.capture);
          int32_t g = add(n);
          adopt(g, body);
          stack.pop_back();
          stack.back().seq.push_back(g);
          stack.back().last_quantified = false;
          break;
        }
        case '*':
        case '+':
        case '?':
          if (int e = quantify(f, c == '+' ? 1 : 0, c == '?' ? 1 : UNBOUNDED)) return e;
          break;
        case '{': {
          // A brace with no digit after it is a plain character, so "{,3}" is literal text. Once a
          // digit follows, the count has to be well formed.
          if (p_ >= end_ || !is_digit(*p_)) { atom_char(f, '{'); break; }
          uint32_t lo = 0, hi = 0;
          if (int e = number(lo)) return e;
          // "{3}" leaves both bounds at 3, "{3,}" lifts the upper one and "{3,5}" reads it.
          hi = lo;
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            if (p_ < end_ && *p_ == '}') hi = UNBOUNDED;
            else if (int e = number(hi)) return e;
          }
          if (p_ >= end_ || *p_ != '}') return REX_EDIGIT;
          ++p_;
          if (hi < lo) return REX_EQUANTIFIER;
          if (int e = quantify(f, lo, hi)) return e;
          break;
        }
        case '^': atom(f, node_kind::bol); break;
        case '$': atom(f, node_kind::eol); break;
        case '.': atom(f, node_kind::any); break;
        case '[':
          if (int e = char_set(f)) return e;
          break;
        case '\\': {
          escape e;
          if (int err = read_escape(e, false)) return err;
          if (e.kind == escape::character) {
            atom_char(f, e.value);
          } else if (e.kind == escape::cls) {
            // The negation of \D, \S or \W is handed to add_class, so the node itself is not
            // marked negated.
            range_set s;
            add_class(s, e.which, e.negated, icase_);
            normalize(s);
            atom_set(f, std::move(s), false);
          } else if (e.kind == escape::boundary) {
            int32_t n = atom(f, node_kind::wordb);
            t_.nodes[n].negated = e.negated;
          } else {
            int32_t n = atom(f, node_kind::backref);
            t_.nodes[n].value = e.value;
            if (e.value > max_ref_) max_ref_ = e.value;
            t_.has_backref = true;
          }
          break;
        }
        default:
          atom_char(f, combine(c));
          break;
      }
    }
    if (stack.size() > 1) return REX_ELPAREN;
    // Checked only now that every group is counted, so a reference may stand before its group, as
    // in "\1(a)".
    if (max_ref_ >= uint32_t(t_.groups)) return REX_EBACKREF;
    t_.root = close(stack.back());
    return REX_OK;
  }

 private:
  const char16_t* p_;
  const char16_t* end_;
  bool icase_;
  tree& t_;
  uint32_t max_ref_ = 0;

  int32_t add(const node& n) {
    t_.nodes.push_back(n);
    return int32_t(t_.nodes.size() - 1);
  }
  // Appends child to parent's sibling list. A node has a single next link, so it may be adopted
  // only once.
  void adopt(int32_t parent, int32_t child) {
    node& p = t_.nodes[parent];
    if (p.last < 0) p.first = child;
    else t_.nodes[p.last].next = child;
    p.last = child;
  }
  // Turns the collected nodes into one: an empty node for none, the node itself for one, a concat
  // for more. Clears seq, so the frame can be reused.
  int32_t sequence(std::vector<int32_t>& seq) {
    int32_t r;
    if (seq.empty()) {
      r = add(node{});
    } else if (seq.size() == 1) {
      r = seq[0];
    } else {
      node n;
      n.kind = node_kind::concat;
      r = add(n);
      for (int32_t c : seq) adopt(r, c);
    }
    seq.clear();
    return r;
  }
  // Finishes the last alternative. Without a '|' its sequence is returned bare; otherwise an alt
  // node adopts the branches in pattern order, which is the order of preference.
  int32_t close(frame& f) {
    int32_t last = sequence(f.seq);
    if (f.alternatives.empty()) return last;
    f.alternatives.push_back(last);
    node n;
    n.kind = node_kind::alt;
    int32_t r = add(n);
    for (int32_t c : f.alternatives) adopt(r, c);
    f.alternatives.clear();
    return r;
  }

  int32_t atom(frame& f, node_kind k) {
    node n;
    n.kind = k;
    int32_t i = add(n);
    f.seq.push_back(i);
    f.last_quantified = false;
    return i;
  }
  // The subscript is evaluated after atom() has grown the vector, so the write reaches the new
  // node.
  void atom_char(frame& f, uint32_t cp) { t_.nodes[atom(f, node_kind::chr)].value = cp; }
  void atom_set(frame& f, range_set&& s, bool negated) {
    int32_t i = atom(f, node_kind::set);
    // The index the set is about to get, hence read before the push_back.
    t_.nodes[i].value = uint32_t(t_.sets.size());
    t_.nodes[i].negated = negated;
    t_.sets.push_back(std::move(s));
  }

  int quantify(frame& f, uint32_t lo, uint32_t hi) {
    // Refuses a quantifier with nothing before it, as in "*a" or "a|*", and a doubled one such as
    // "a**".
    if (f.seq.empty() || f.last_quantified) return REX_EQUANTIFIER;
    int32_t target = f.seq.back();
    node_kind k = t_.nodes[target].kind;
    if (k == node_kind::bol || k == node_kind::eol || k == node_kind::wordb) return REX_EEMPTYLOOP;
    node n;
    n.kind = node_kind::repeat;
    n.min = lo;
    n.max = hi;
    // A '?' right here makes the repetition lazy and is consumed, so the main loop doesn't take it
    // for a second quantifier.
    if (p_ < end_ && *p_ == '?') {
      n.greedy = false;
      ++p_;
    }
    int32_t r = add(n);
    adopt(r, target);
    // The repeat takes its target's place: for "ab*" seq goes from a, b to a, repeat(b). The
    // target is not in a sibling list yet, since sequence() links nodes only later.
    f.seq.back() = r;
    f.last_quantified = true;
    return REX_OK;
  }

  int number(uint32_t& out) {
    if (p_ >= end_ || !is_digit(*p_)) return REX_EDIGIT;
    uint64_t v = 0;
    while (p_ < end_ && is_digit(*p_)) {
      v = v * 10 + uint32_t(*p_++ - '0');
      // Tested after each digit, so v stays small enough that a long run of digits cannot overflow
      // it.
      if (v > REX_MAX_COUNT) return REX_EOVERFLOW;
    }
    out = uint32_t(v);
    return REX_OK;
  }

  // A high surrogate followed by a low one, written or escaped, is one character.
  uint32_t combine(uint32_t hi) {
    // Without a low half the lone surrogate is returned as it is. With one, D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (!is_high(hi) || p_ >= end_) return hi;
    if (is_low(*p_)) return 0x10000 + ((hi - 0xD800) << 10) + (*p_++ - 0xDC00);
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      uint32_t v = 0;
      for (int i = 2; i < 6; ++i) {
        int h = hex_value(p_[i]);
        // Nothing has been consumed yet, so the malformed escape is read again by the main parser,
        // which reports it.
        if (h < 0) return hi;
        v = v * 16 + uint32_t(h);
      }
      if (is_low(v)) {
        p_ += 6;
        return 0x10000 + ((hi - 0xD800) << 10) + (v - 0xDC00);
      }
    }
    return hi;
  }

  int hex(int digits, uint32_t& out) {
    // On failure p_ does not move; it advances only once all the digits have proved valid.
    if (end_ - p_ < digits) return REX_EHEX;
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) return REX_EHEX;
      v = v * 16 + uint32_t(h);
    }
    p_ += digits;
    out = v;
    return REX_OK;
  }

  // Reads the escape after a backslash.
  int read_escape(escape& e, bool in_set) {
    if (p_ >= end_) return REX_EUNTERMINATED;
    char16_t c = *p_++;
    e = escape();
    switch (c) {
      case 'f': e.value = 0x0C; return REX_OK;
      case 'n': e.value = 0x0A; return REX_OK;
      case 'r': e.value = 0x0D; return REX_OK;
      case 't': e.value = 0x09; return REX_OK;
      case 'v': e.value = 0x0B; return REX_OK;
      case 'x': return hex(2, e.value);
      case 'u':
        if (int err = hex(4, e.value)) return err;
        e.value = combine(e.value);
        return REX_OK;
      case 'c':
        // Setting bit 0x20 folds upper case to lower for the letter test; the remainder by 32 then
        // gives the same code for both, 1 for "\cA" and "\ca".
        if (p_ < end_ && uint32_t((*p_ | 0x20) - 'a') < 26u) {
          e.value = *p_++ % 32;
        } else {
          e.value = '\\';  // a lone \c is a backslash followed by "c"
          --p_;
        }
        return REX_OK;
      case 'd': case 'D': e.kind = escape::cls; e.which = class_escape::digit; e.negated = c == 'D'; return REX_OK;
      case 's': case 'S': e.kind = escape::cls; e.which = class_escape::space; e.negated = c == 'S'; return REX_OK;
      case 'w': case 'W': e.kind = escape::cls; e.which = class_escape::word; e.negated = c == 'W'; return REX_OK;
      case 'b':
        // Inside brackets a boundary makes no sense, so \b is the backspace character there and \B
        // a plain B.
        if (in_set) { e.value = 0x08; return REX_OK; }
        e.kind = escape::boundary;
        return REX_OK;
      case 'B':
        if (in_set) { e.value = 'B'; return REX_OK; }
        e.kind = escape::boundary;
        e.negated = true;
        return REX_OK;
      case '0':
        if (p_ < end_ && is_digit(*p_)) return REX_EESCAPE;  // no octal escapes
        e.value = 0;
        return REX_OK;
      default:
        break;
    }
    if (is_digit(c)) {
      if (in_set) return REX_EESCAPE;
      uint32_t n = uint32_t(c - '0');
      // Takes at most two digits: "\123" is group 12 followed by the character 3.
      if (p_ < end_ && is_digit(*p_)) n = n * 10 + uint32_t(*p_++ - '0');
      e.kind = escape::backref;
      e.value = n;
      return REX_OK;
    }
    // Any other escaped character stands for itself, and may be the first half of a surrogate
    // pair.
    e.value = combine(c);
    return REX_OK;
  }

  // One member of a set: a character (is_char) or a class escape added to s.
  int set_member(range_set& s, uint32_t& cp, bool& is_char) {
    // The caller must have checked that input is left.
    char16_t c = *p_++;
    is_char = true;
    if (c != '\\') {
      cp = combine(c);
      return REX_OK;
    }
    escape e;
    // A pattern ending in a backslash here is reported as an unclosed set.
    if (int err = read_escape(e, true)) return err == REX_EUNTERMINATED ? REX_ECHARSET : err;
    if (e.kind == escape::cls) {
      add_class(s, e.which, e.negated, icase_);
      is_char = false;
      return REX_OK;
    }
    cp = e.value;
    return REX_OK;
  }

  int char_set(frame& f) {
    bool negated = false;
    if (p_ < end_ && *p_ == '^') {
      negated = true;
      ++p_;
    }
    range_set s;
    for (;;) {
      if (p_ >= end_) return REX_ECHARSET;
      // A ']' closes the set even in first place, so "[]" is an empty set and "[^]" its negation.
      if (*p_ == ']') {
        ++p_;
        break;
      }
      uint32_t lo = 0;
      bool lo_char;
      if (int e = set_member(s, lo, lo_char)) return e;
      // A dash just before the closing bracket, as in "[a-]", is no range; the next turn reads it
      // as a member.
      if (p_ + 1 < end_ && *p_ == '-' && p_[1] != ']') {
        ++p_;
        uint32_t hi = 0;
        bool hi_char;
        if (int e = set_member(s, hi, hi_char)) return e;
        if (lo_char && hi_char) {
          if (hi < lo) return REX_ERANGE;
          add_range(s, lo, hi);
        } else {  // a class escape at either end makes the dash an ordinary member
          // "[\d-z]" thus holds the digits, the dash and z; set_member has already added the class
          // itself.
          if (lo_char) add_range(s, lo, lo);
          add_range(s, '-', '-');
          if (hi_char) add_range(s, hi, hi);
        }
      } else if (lo_char) {
        add_range(s, lo, lo);
      }
    }
    normalize(s);
    atom_set(f, std::move(s), negated);
    return REX_OK;
  }
};

}  // namespace

int parse(const char16_t* pattern, size_t length, bool icase, tree& out) {
  // Clears whatever an earlier parse left in out.
  out = tree();
  parser p(pattern, length, icase, out);
  return p.run();
}

// Builds the tree for text matched as it stands, with no character special: a concat with one chr
// node per character, surrogate pairs joined.
void literal_tree(const char16_t* text, size_t length, tree& out) {
  out = tree();
  node c;
  c.kind = node_kind::concat;
  out.nodes.push_back(c);
  for (size_t i = 0; i < length; ++i) {
    uint32_t u = text[i];
    if (is_high(u) && i + 1 < length && is_low(text[i + 1])) u = 0x10000 + ((u - 0xD800) << 10) + (text[++i] - 0xDC00);
    node n;
    n.kind = node_kind::chr;
    n.value = u;
    out.nodes.push_back(n);
    int32_t idx = int32_t(out.nodes.size() - 1);
    // Taken only after the push_back, which may move the nodes.
    node& root = out.nodes[0];
    if (root.last < 0) root.first = idx;
    else out.nodes[root.last].next = idx;
    root.last = idx;
  }
  // The root must come after its children.
  out.nodes.push_back(out.nodes[0]);
  // Children are linked by index, so the copied root keeps them and slot 0 can be blanked. For
  // "ab" the nodes are blank, a, b, root, and root is 3.
  out.nodes[0] = node{};
  out.root = int32_t(out.nodes.size() - 1);
}

}  // namespace tool::rex
