// The name index: a ternary search tree over case-folded UTF-16 units, kept as the
// flat node table that the archive stores.
#include <cstdint>
#include <vector>

#include "tool/uctype.h"
#include "tool/vrx.h"

namespace tool {

namespace {

constexpr uint32_t no_link = vrx::no_node;

// Where a walk stopped: at the end node of a present name, or at the first unit of
// name that the tree does not hold, with the link that the missing node belongs in.
struct walk_result {
  bool present = false;
  unsigned entry = 0;        // when present
  uint64_t unit = 0;         // when absent: index of the first unmatched unit
  int64_t link_node = -1;    // when absent: node owning the link in hand, -1 for none
  uint32_t vrx::node::*link_field = nullptr;
  bool lost = false;         // a cycle in the table, or a unit 0 inside the name
};

// The name is its length units; past them it reads as the unit 0 that ends every name.
walk_result walk(const array<vrx::node>& nodes, const char16_t* name, uint64_t length) {
  walk_result r;
  const vrx::node* table = nodes.elements();
  const uint64_t count = nodes.length();
  uint64_t k = 0, i = 0;
  uint16_t c = length ? uctolower_unit(name[0]) : 0;  // folded once per unit, not once per node visited
  // A tree path visits each node at most once; more steps mean a damaged table
  // with a cycle, which must not hang a lookup.
  for (uint64_t steps = 0; k < count; ++steps) {
    if (steps >= count) {
      r.lost = true;
      return r;
    }
    const vrx::node& n = table[k];
    uint32_t vrx::node::*field;
    if (n.ch > c) {
      field = &vrx::node::lo;
    } else if (n.ch < c) {
      field = &vrx::node::hi;
    } else if (c == 0) {
      // An end node's eq is an entry number, never a link: a unit 0 inside the name
      // cannot go on from here.
      r.present = i >= length;
      r.lost = !r.present;
      r.entry = n.eq;
      return r;
    } else {
      ++i;
      c = i < length ? uctolower_unit(name[i]) : 0;
      field = &vrx::node::eq;
    }
    r.link_node = int64_t(k);
    r.link_field = field;
    k = n.*field;
  }
  r.unit = i;
  return r;
}

uint64_t units_in(const char16_t* s) {
  uint64_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

unsigned vrx::find(const char16_t* name) const {
  if (!name) name = u"";
  walk_result r = walk(nodes, name, units_in(name));
  return r.present ? r.entry : 0;
}

unsigned vrx::find(slice<char16_t> name) const {
  walk_result r = walk(nodes, name.start, name.length);
  return r.present ? r.entry : 0;
}

unsigned vrx::insert(const ustring& name) {
  const char16_t* units = name.c_str();
  const uint64_t length = units_in(units);
  walk_result r = walk(nodes, units, length);
  if (r.present) return r.entry;
  if (r.lost) return 0;
  // A name table built from an earlier state would miss this name.
  if (lazy_) lazy_->names_ready.store(false);
  names_.reset();

  // The rest of the name takes one node per unit plus its end node. Refusing here,
  // before anything changes, keeps every link and entry number within 32 bits.
  const uint64_t needed = length - r.unit + 1;
  if (nodes.length() + needed > max_wide_nodes || entries.length() >= max_wide_entries) return 0;

  int64_t link_node = r.link_node;
  uint32_t vrx::node::*link_field = r.link_field;
  for (uint64_t i = r.unit;; ++i) {
    const uint64_t added = nodes.length();
    if (link_node >= 0) nodes.elements()[link_node].*link_field = uint32_t(added);
    node fresh;
    fresh.ch = uctolower_unit(units[i]);
    if (!nodes.push(fresh)) return 0;
    if (units[i] == 0) break;
    link_node = int64_t(added);
    link_field = &node::eq;
  }
  entry e;
  e.name = name;
  if (!entries.push(e)) return 0;
  const unsigned number = unsigned(entries.length());
  nodes.elements()[nodes.length() - 1].eq = number;
  return number;
}

const vrx::entry& vrx::entry_at(unsigned n) const {
  static const entry none;
  if (n == 0 || n > entries.length()) return none;
  return entries.elements()[n - 1];
}

// In-order walk with an explicit stack: lo subtree, the node itself (its unit, then
// its eq subtree), hi subtree. A link at or past the node count ends a branch, and the
// walk stops after visiting as many nodes as the table holds, so a damaged table with
// a cycle or shared subtrees cannot make it run on. Each node's unit must lie strictly
// between the bounds that its ancestors at the same depth set; when every one does,
// a lookup of each listed name follows the very path the walk took.
void vrx::each_checked(const std::function<void(const listing&)>& visit, bool& ordered) const {
  const node* table = nodes.elements();
  const uint64_t count = nodes.length();
  struct frame {
    uint32_t node;
    uint32_t depth;       // units of the name before this node's own
    int32_t low, high;    // exclusive bounds for this node's unit
    int stage;            // 0: lo next, 1: the node itself next, 2: hi next
  };
  std::vector<frame> stack;
  std::u16string name;
  uint64_t visits = 0;
  ordered = true;
  auto push = [&](uint32_t k, uint32_t depth, int32_t low, int32_t high) {
    if (k >= count) return;
    if (visits++ >= count) {
      ordered = false;
      return;
    }
    if (!(low < table[k].ch && table[k].ch < high)) ordered = false;
    stack.push_back({k, depth, low, high, 0});
  };
  push(0, 0, -1, 0x10000);
  while (!stack.empty()) {
    const frame f = stack.back();
    const node& n = table[f.node];
    switch (f.stage) {
      case 0:
        stack.back().stage = 1;
        push(n.lo, f.depth, f.low, n.ch);
        break;
      case 1:
        stack.back().stage = 2;
        name.resize(f.depth);  // the units above this node, kept by its ancestors
        if (n.ch == 0) {
          visit(listing{slice<char16_t>(name.data(), name.size()), n.eq, entry_at(n.eq)});
        } else {
          name.push_back(char16_t(n.ch));
          push(n.eq, f.depth + 1, -1, 0x10000);
        }
        break;
      default:
        stack.pop_back();
        push(n.hi, f.depth, n.ch, f.high);
        break;
    }
  }
}

void vrx::each(const std::function<void(const listing&)>& visit) const {
  bool ordered;
  each_checked(visit, ordered);
}

}  // namespace tool
