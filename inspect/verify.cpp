/*
 * Checks an archive's bytes against the rules of its format and returns the first broken rule as a
 * message, or an empty string when none is broken. A checker goes from the header to the name
 * tree, then to the entries' byte ranges and, at contents depth, to the LZF streams. The order
 * matters: the header fills the node and entry tables that later stages index, the tree walk
 * records what is needed to spell a name, and the ranges are proved before stored bytes are
 * decompressed. Stages share those tables and one message, and a failing stage ends the run.
 */
#include "inspect/verify.h"

#include <algorithm>
#include <cinttypes>
#include <new>
#include <vector>

#include "tool/array.h"
#include "tool/lzf.h"
#include "tool/printable.h"
#include "tool/uctype.h"

namespace inspect {

namespace {

// Values are little-endian and put together byte by byte, so p needs no alignment.
uint32_t read16(const unsigned char* p) { return uint32_t(p[0] | p[1] << 8); }
uint32_t read32(const unsigned char* p) {
  // Each byte is widened before its shift: a byte promoted to int and shifted left by 24 could
  // reach the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// What differs between the two forms.
struct form {
  const char* magic;
  unsigned node_size;  // ch, lo, eq, hi
  unsigned link_size;
  // The link value for "no child". The node limits keep it from being a real index: with 0xFFFF
  // narrow nodes the last index is 0xFFFE.
  uint64_t no_node;
  uint64_t max_nodes;
  uint64_t max_entries;
};
const form narrow = {"VRx", 8, 2, 0xFFFF, 0xFFFF, 0xFFFF};
const form wide = {"VRw", 14, 4, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFE};

// ch is a UTF-16 unit of a name. When ch is 0 the node ends a name, and eq holds an entry number
// counted from 1 instead of a node index.
struct node {
  uint32_t ch, lo, eq, hi;
};
struct entry {
  // An uncompressed_size of 0 marks bytes stored as they are, with no LZF stream to check.
  uint32_t offset, stored_size, uncompressed_size;
};

// An intact LZF stream spends at least 3 bytes per 264 it produces.
constexpr uint64_t lzf_max_expansion = 88;

class checker {
 public:
  checker(tool::slice<unsigned char> block, check_depth depth) : block_(block), depth_(depth) {}

  tool::string run() {
    if (!header()) return problem_;
    if (!tree()) return problem_;
    if (!spans()) return problem_;
    if (depth_ == check_depth::contents) contents();
    return problem_;
  }

 private:
  tool::slice<unsigned char> block_;
  check_depth depth_;
  const form* form_ = nullptr;
  std::vector<node> nodes_;
  std::vector<entry> entries_;
  // The tree as the walk met it, so that a name can be spelled for a message without
  // holding every name: names sharing a long prefix would take far more memory than
  // the archive. up_[k] is the node whose link reached k; eq_link_[k] says it was an eq
  // link, whose node's unit then belongs to the name.
  std::vector<uint32_t> up_;
  std::vector<uint8_t> eq_link_;
  std::vector<uint64_t> named_by_;  // by entry number - 1: its end node
  uint64_t data_start_ = 0;
  tool::string problem_;

  // Returning false lets a check record its message and leave in one statement. Text passed from a
  // temporary's c_str() lives until the whole call is done.
  template <typename... Args>
  bool fail(const char* format, Args... args) {
    problem_ = tool::string::format(format, args...);
    return false;
  }

  // Climbs from the entry's end node to the root, node 0, so it needs a finished tree() pass.
  // Units come out last first, hence the reversal: for "ab" held as nodes 0 (a), 1 (b) and 2
  // (end), the climb from 2 collects b, then a.
  tool::string entry_label(uint64_t number) const {
    std::vector<char16_t> units;
    for (uint64_t k = named_by_[size_t(number - 1)]; k != 0; k = up_[size_t(k)])
      if (eq_link_[size_t(k)]) units.push_back(char16_t(nodes_[up_[size_t(k)]].ch));
    std::reverse(units.begin(), units.end());
    const tool::string name = tool::printable(tool::slice<char16_t>(units.data(), units.size()));
    return tool::string::format("entry %" PRIu64 " (%s)", number, name.c_str());
  }

  uint32_t link(const unsigned char* p) const { return form_->link_size == 2 ? read16(p) : read32(p); }

  bool header() {
    const unsigned char* p = block_.start;
    const uint64_t length = block_.length;
    if (length < 4 || p[3] != 0) return fail("no archive magic (\"VRx\\0\" or \"VRw\\0\") at the start");
    if (p[0] == 'V' && p[1] == 'R' && p[2] == 'x') form_ = &narrow;
    else if (p[0] == 'V' && p[1] == 'R' && p[2] == 'w') form_ = &wide;
    else return fail("no archive magic (\"VRx\\0\" or \"VRw\\0\") at the start");
    if (length >= 0x80000000u) return fail("the archive is %" PRIu64 " bytes, not below 2 GiB", length);
    if (length < 8) return fail("the node count is cut off (%" PRIu64 " bytes)", length);
    const uint64_t node_count = read32(p + 4);
    if (node_count > form_->max_nodes)
      return fail("%" PRIu64 " nodes, more than the %s form's %" PRIu64, node_count, form_->magic,
                  form_->max_nodes);
    // The sums are 64-bit, so the largest counts cannot wrap. A narrow archive of 3 nodes and 2
    // entries has its entry count at 8 + 3 * 8 = 32 and its data from 32 + 4 + 2 * 12 = 60.
    const uint64_t entries_at = 8 + node_count * form_->node_size;
    if (entries_at + 4 > length)
      return fail("the node table (%" PRIu64 " nodes) runs past the end of the archive (%" PRIu64 " bytes)",
                  node_count, length);
    const uint64_t entry_count = read32(p + entries_at);
    if (entry_count > form_->max_entries)
      return fail("%" PRIu64 " entries, more than the %s form's %" PRIu64, entry_count, form_->magic,
                  form_->max_entries);
    data_start_ = entries_at + 4 + entry_count * 12;
    if (data_start_ > length)
      return fail("the entry table (%" PRIu64 " entries) runs past the end of the archive (%" PRIu64 " bytes)",
                  entry_count, length);
    // tree() returns early for an index without nodes, so entries left over here would go on with
    // no name recorded for entry_label to follow.
    if ((node_count == 0) != (entry_count == 0))
      return fail("%" PRIu64 " nodes but %" PRIu64 " entries: an empty index has neither", node_count,
                  entry_count);

    // Both tables are known to fit in the block by now, so a false count cannot ask for memory out
    // of proportion to the archive.
    nodes_.resize(size_t(node_count));
    const unsigned char* q = p + 8;
    const unsigned l = form_->link_size;
    for (node& n : nodes_) {
      n = {read16(q), link(q + 2), link(q + 2 + l), link(q + 2 + 2 * l)};
      q += form_->node_size;
    }
    entries_.resize(size_t(entry_count));
    q = p + entries_at + 4;
    for (entry& e : entries_) {
      e = {read32(q), read32(q + 4), read32(q + 8)};
      q += 12;
    }
    return true;
  }

  // Every link in range and never to the root; every node reached exactly once from
  // the root; units folded and in search order; every entry named by one end node.
  bool tree() {
    const uint64_t count = nodes_.size();
    for (uint64_t i = 0; i < count; ++i) {
      const node& n = nodes_[size_t(i)];
      // An end node's eq is an entry number, so it is masked here and gets its own range check
      // below. Checking all links first lets the walk index the tables freely.
      const uint32_t links[3] = {n.lo, n.ch ? n.eq : uint32_t(form_->no_node), n.hi};
      const char* which[3] = {"lo", "eq", "hi"};
      for (int k = 0; k < 3; ++k) {
        if (links[k] == form_->no_node) continue;
        if (links[k] >= count)
          return fail("node %" PRIu64 ": %s link %u is past the node table (%" PRIu64 " nodes)", i, which[k],
                      unsigned(links[k]), count);
        if (links[k] == 0) return fail("node %" PRIu64 ": %s link to the root", i, which[k]);
      }
      if (n.ch && n.eq == form_->no_node) return fail("node %" PRIu64 ": a name that never ends (no eq link)", i);
      if (!n.ch && (n.eq == 0 || n.eq > entries_.size()))
        return fail("node %" PRIu64 ": end node names entry %u, not one of 1..%" PRIu64, i, unsigned(n.eq),
                    uint64_t(entries_.size()));
      if ((tool::uctolower(n.ch) & 0xFFFF) != n.ch)
        return fail("node %" PRIu64 ": unit 0x%04x is not folded to lower case", i, unsigned(n.ch));
    }
    if (count == 0) return true;

    // Depth first from the root; every node is reached once, or the tree is refused.
    struct visit {
      uint32_t index;
      uint32_t above, below;  // the unit must lie strictly between (0x10000: no bound)
    };
    // The missing lower bound is 0xFFFFFFFF and not 0, because 0 is a real bound: whatever hangs
    // on the hi side of an end node must have a unit above 0.
    std::vector<visit> stack = {{0, 0xFFFFFFFF, 0x10000}};
    std::vector<uint8_t> reached(size_t(count), 0);
    up_.assign(size_t(count), 0);
    eq_link_.assign(size_t(count), 0);
    named_by_.assign(entries_.size(), ~uint64_t(0));
    while (!stack.empty()) {
      const visit v = stack.back();
      stack.pop_back();
      if (reached[v.index])
        return fail("node %u is reached twice: the index is not a tree", unsigned(v.index));
      reached[v.index] = 1;
      const node& n = nodes_[v.index];
      // Bounds narrow on the way down. Below a root "m", the lo child "c" must be under "m", and
      // the hi child of "c" must lie between "c" and "m": "f" passes, "p" is refused.
      if ((v.above != 0xFFFFFFFF && n.ch <= v.above) || n.ch >= v.below)
        return fail("node %u: unit 0x%04x is out of search order", unsigned(v.index), unsigned(n.ch));
      // A node reached twice is refused above before its links are recorded again.
      auto go = [&](uint32_t to, bool eq, visit next) {
        if (!reached[to]) up_[to] = v.index, eq_link_[to] = eq;
        stack.push_back(next);
      };
      if (n.lo != form_->no_node) go(n.lo, false, {n.lo, v.above, n.ch});
      if (n.hi != form_->no_node) go(n.hi, false, {n.hi, n.ch, v.below});
      if (n.ch) {
        // An eq link moves on to the next unit of the name, where any unit may stand, so both
        // bounds start afresh.
        go(n.eq, true, {n.eq, 0xFFFFFFFF, 0x10000});
        continue;
      }
      uint64_t& first = named_by_[n.eq - 1];
      if (first != ~uint64_t(0))
        return fail("entry %u is named by two end nodes (%" PRIu64 " and %u)", unsigned(n.eq), first,
                    unsigned(v.index));
      first = v.index;
    }
    // Catches nodes that link only among themselves, which the walk from the root cannot meet.
    for (uint64_t i = 0; i < count; ++i)
      if (!reached[size_t(i)]) return fail("node %" PRIu64 " is not reachable from the root", i);
    for (size_t e = 0; e < named_by_.size(); ++e)
      if (named_by_[e] == ~uint64_t(0)) return fail("entry %" PRIu64 " has no name in the index", uint64_t(e + 1));
    return true;
  }

  // Every entry's stored bytes lie in the data area, and no two entries share any.
  bool spans() {
    const uint64_t length = block_.length;
    std::vector<uint64_t> order;
    for (uint64_t i = 0; i < entries_.size(); ++i) {
      const entry& e = entries_[size_t(i)];
      if (e.offset < data_start_)
        return fail("%s: offset %u is inside the tables (the data area starts at %" PRIu64 ")",
                    entry_label(i + 1).c_str(), unsigned(e.offset), data_start_);
      // Added in 64 bits: in 32, offset 0xFFFFFFF0 plus 0x20 stored bytes would wrap to 0x10 and
      // pass.
      if (uint64_t(e.offset) + e.stored_size > length)
        return fail("%s: stored bytes %u..%" PRIu64 " run past the end of the archive (%" PRIu64 " bytes)",
                    entry_label(i + 1).c_str(), unsigned(e.offset), uint64_t(e.offset) + e.stored_size, length);
      // Entries without stored bytes stay out of the overlap test. One at offset 105 inside
      // another's 100..110 shares nothing, yet would be reported.
      if (e.stored_size) order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](uint64_t a, uint64_t b) { return entries_[size_t(a)].offset < entries_[size_t(b)].offset; });
    // After sorting by offset, comparing neighbours is enough: if each range ends by the start of
    // the next, no two overlap. Ranges that touch, such as 60..70 and 70..80, pass.
    for (size_t k = 1; k < order.size(); ++k) {
      const entry& before = entries_[size_t(order[k - 1])];
      if (uint64_t(before.offset) + before.stored_size > entries_[size_t(order[k])].offset)
        return fail("%s and %s share stored bytes", entry_label(order[k - 1] + 1).c_str(),
                    entry_label(order[k] + 1).c_str());
    }
    return true;
  }

  bool contents() {
    tool::array<unsigned char> out;
    for (uint64_t i = 0; i < entries_.size(); ++i) {
      const entry& e = entries_[size_t(i)];
      if (!e.uncompressed_size) continue;
      // Refuses an impossible size before any buffer is made for it: 10 stored bytes can give at
      // most 880.
      if (e.uncompressed_size > uint64_t(e.stored_size) * lzf_max_expansion)
        return fail("%s: %u stored bytes cannot decompress to the recorded %u", entry_label(i + 1).c_str(),
                    unsigned(e.stored_size), unsigned(e.uncompressed_size));
      // One byte of room beyond the recorded size tells a longer stream from an exact one.
      out.resize(size_t(e.uncompressed_size) + 1);
      // A buffer of the wrong length means that memory ran out. Throwing keeps that apart from
      // damage, which is reported as a message.
      if (out.length() != uint64_t(e.uncompressed_size) + 1) throw std::bad_alloc();
      const unsigned produced = tool::lzf_decompress(block_.start + e.offset, e.stored_size, out.elements(),
                                                     unsigned(out.length()));
      if (produced != e.uncompressed_size)
        return fail("%s: the LZF stream does not decompress to the recorded %u bytes", entry_label(i + 1).c_str(),
                    unsigned(e.uncompressed_size));
    }
    return true;
  }
};

}  // namespace

tool::string verify(tool::slice<unsigned char> block, check_depth depth) { return checker(block, depth).run(); }

}  // namespace inspect
