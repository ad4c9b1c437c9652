// The parsed form of a pattern: a flat tree in which every node comes after its
// children, so one forward pass sees children before their parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/rex/charset.h"

namespace tool::rex {

enum class node_kind : uint8_t {
  empty,
  chr,      // value: code point
  any,      // "." : anything but a line terminator
  set,      // value: index into sets; negated
  bol,      // "^"
  eol,      // "$"
  wordb,    // \b ; negated for \B
  backref,  // value: group number
  group,    // one child; value: capture index, 0 for a non-capturing group
  look,     // one child; negated for (?!
  alt,      // children in order of preference
  concat,   // children in order
  repeat,   // one child; min, max (UNBOUNDED), greedy
};

constexpr uint32_t UNBOUNDED = 0xFFFFFFFFu;

struct node {
  node_kind kind = node_kind::empty;
  bool negated = false;
  bool greedy = true;
  uint32_t value = 0;
  uint32_t min = 0, max = 0;
  int32_t first = -1;  // first child
  int32_t last = -1;   // last child, for appending
  int32_t next = -1;   // next sibling
};

struct tree {
  std::vector<node> nodes;
  std::vector<range_set> sets;  // normalized, not yet folded
  int32_t root = -1;
  int groups = 1;  // group 0 included
  bool has_backref = false;
};

// Parses a pattern; returns 0 or a REX_ error code. With icase the class escapes stand
// for their case-insensitive classes (see add_class).
int parse(const char16_t* pattern, size_t length, bool icase, tree& out);
// The tree of a plain-text pattern.
void literal_tree(const char16_t* text, size_t length, tree& out);

}  // namespace tool::rex
