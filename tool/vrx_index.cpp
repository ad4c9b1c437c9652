// The name index: a ternary search tree over case-folded UTF-16 units, kept as the
// flat node table that the archive stores.
#include <cstdint>

#include "tool/uctype.h"
#include "tool/vrx.h"

namespace tool {

namespace {

constexpr uint16_t no_link = 0xFFFF;

uint16_t fold(char16_t unit) { return uint16_t(uctolower(unit)); }

// Where a walk stopped: at the end node of a present name, or at the first unit of
// name that the tree does not hold, with the link that the missing node belongs in.
struct walk_result {
  bool present = false;
  unsigned entry = 0;        // when present
  uint64_t unit = 0;         // when absent: index of the first unmatched unit
  int64_t link_node = -1;    // when absent: node owning the link in hand, -1 for none
  uint16_t vrx::node::*link_field = nullptr;
  bool lost = false;         // the table holds a cycle: neither present nor insertable
};

walk_result walk(const array<vrx::node>& nodes, const char16_t* name) {
  walk_result r;
  const vrx::node* table = nodes.elements();
  const uint64_t count = nodes.length();
  uint64_t k = 0, i = 0;
  uint16_t c = fold(name[0]);  // folded once per unit, not once per node visited
  // A tree path visits each node at most once; more steps mean a damaged table
  // with a cycle, which must not hang a lookup.
  for (uint64_t steps = 0; k < count; ++steps) {
    if (steps >= count) {
      r.lost = true;
      return r;
    }
    const vrx::node& n = table[k];
    uint16_t vrx::node::*field;
    if (n.ch > c) {
      field = &vrx::node::lo;
    } else if (n.ch < c) {
      field = &vrx::node::hi;
    } else if (name[i] == 0) {
      r.present = true;
      r.entry = n.eq;
      return r;
    } else {
      c = fold(name[++i]);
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
  walk_result r = walk(nodes, name ? name : u"");
  return r.present ? r.entry : 0;
}

unsigned vrx::insert(const ustring& name) {
  const char16_t* units = name.c_str();
  walk_result r = walk(nodes, units);
  if (r.present) return r.entry;
  if (r.lost) return 0;

  // The rest of the name takes one node per unit plus its end node. Refusing here,
  // before anything changes, keeps every link and entry number within 16 bits.
  const uint64_t needed = units_in(units + r.unit) + 1;
  if (nodes.length() + needed > max_nodes || entries.length() >= max_entries) return 0;

  int64_t link_node = r.link_node;
  uint16_t vrx::node::*link_field = r.link_field;
  for (uint64_t i = r.unit;; ++i) {
    const uint64_t added = nodes.length();
    if (link_node >= 0) nodes[int(link_node)].*link_field = uint16_t(added);
    node fresh;
    fresh.ch = fold(units[i]);
    if (!nodes.push(fresh)) return 0;
    if (units[i] == 0) break;
    link_node = int64_t(added);
    link_field = &node::eq;
  }
  entry e;
  e.name = name;
  if (!entries.push(e)) return 0;
  const unsigned number = unsigned(entries.length());
  nodes[int(nodes.length() - 1)].eq = uint16_t(number);
  return number;
}

const vrx::entry& vrx::entry_at(unsigned n) const {
  static const entry none;
  if (n == 0 || n > entries.length()) return none;
  return entries[int(n - 1)];
}

}  // namespace tool
