/*
 * Exercises the name index of vrx, a ternary search tree held in a flat node array, where insert
 * and find walk by case-folded units. An end node with ch 0 closes each name, and its eq holds the
 * entry number instead of a link. Entry numbers count from 1, so 0 means not found. Small cases
 * compare the node array directly, while the larger ones compare entry numbers with a std::map
 * model or with the order of insertion. Node positions follow the order of insertion, so swapping
 * inserts changes the expected tables.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tool/uctype.h"
#include "tool/vrx.h"

using tool::ustring;
using tool::vrx;

namespace {

constexpr uint32_t none = vrx::no_node;

// One row of an expected node table. With ch 0 the row is an end node, and eq is then an entry
// number rather than a node index.
struct expected_node {
  uint32_t ch, lo, eq, hi;
};

void expect_nodes(const vrx& v, const std::vector<expected_node>& want) {
  // A differing length has to stop here, because the loop indexes v.nodes by the size of want.
  // ASSERT only leaves this helper, so the calling test goes on.
  ASSERT_EQ(v.nodes.length(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const vrx::node& n = v.nodes[int(i)];
    EXPECT_EQ(n.ch, want[i].ch) << "node " << i;
    EXPECT_EQ(n.lo, want[i].lo) << "node " << i;
    EXPECT_EQ(n.eq, want[i].eq) << "node " << i;
    EXPECT_EQ(n.hi, want[i].hi) << "node " << i;
  }
}

std::vector<expected_node> snapshot(const vrx& v) {
  std::vector<expected_node> s;
  for (const vrx::node& n : v.nodes) s.push_back({n.ch, n.lo, n.eq, n.hi});
  return s;
}

}  // namespace

TEST(VrxIndex, BuildsTheTreeOfTheWorkedExample) {
  vrx v;
  EXPECT_EQ(v.find(u"b"), 0u);
  EXPECT_EQ(v.insert(u"b"), 1u);
  EXPECT_EQ(v.insert(u"A"), 2u);
  // "b" makes node 0 and its end node 1. "A" folds to a, which is below b, so it hangs on lo of
  // node 0 as node 2, with end node 3 carrying entry number 2.
  expect_nodes(v, {{u'b', 2, 1, none}, {0, none, 1, none}, {u'a', none, 3, none}, {0, none, 2, none}});
  EXPECT_EQ(v.find(u"B"), 1u);
  EXPECT_EQ(v.find(u"a"), 2u);
  EXPECT_EQ(v.find(u"ab"), 0u);
  EXPECT_EQ(v.find(nullptr), 0u);
  EXPECT_EQ(v.entry_at(2).name, u"A");
}

TEST(VrxIndex, NamesDifferingInCaseShareOneEntry) {
  vrx v;
  EXPECT_EQ(v.insert(u"README"), 1u);
  const auto before = snapshot(v);
  EXPECT_EQ(v.insert(u"readme"), 1u);
  // The second spelling must add no node and change no link, and the entry keeps the spelling that
  // came first.
  expect_nodes(v, before);
  EXPECT_EQ(v.entries.length(), 1u);
  EXPECT_EQ(v.entry_at(1).name, u"README");

  // Outside ASCII too: Cyrillic capitals fold to their small letters.
  EXPECT_EQ(v.insert(u"\u041F\u0420\u0418\u0412\u0415\u0422.txt"), 2u);
  EXPECT_EQ(v.find(u"\u043F\u0440\u0438\u0432\u0435\u0442.TXT"), 2u);
  EXPECT_EQ(v.insert(u"\u043F\u0440\u0438\u0432\u0435\u0442.txt"), 2u);
  EXPECT_EQ(v.entries.length(), 2u);
}

TEST(VrxIndex, PrefixNamesHangOnSideLinks) {
  vrx shorter_after;
  shorter_after.insert(u"abc");  // nodes 0..3: a b c end
  EXPECT_EQ(shorter_after.insert(u"ab"), 2u);
  ASSERT_EQ(shorter_after.nodes.length(), 5u);  // one end node only
  // After a and b the name "ab" is over, and its closing 0 is compared with c at node 2. As 0 is
  // lower, the new end node 4 goes on the lo side.
  EXPECT_EQ(shorter_after.nodes[2].lo, 4);
  EXPECT_EQ(shorter_after.nodes[4].ch, 0);
  EXPECT_EQ(shorter_after.nodes[4].eq, 2);

  vrx longer_after;
  longer_after.insert(u"ab");  // nodes 0..2: a b end
  EXPECT_EQ(longer_after.insert(u"abc"), 2u);
  ASSERT_EQ(longer_after.nodes.length(), 5u);
  // The reverse case: node 2 is already the end of "ab", and c is greater than 0, so the longer
  // name continues on hi.
  EXPECT_EQ(longer_after.nodes[2].hi, 3);
  EXPECT_EQ(longer_after.nodes[3].ch, u'c');

  for (vrx* v : {&shorter_after, &longer_after}) {
    EXPECT_EQ(v->find(u"abc"), v == &shorter_after ? 1u : 2u);
    EXPECT_EQ(v->find(u"AB"), v == &shorter_after ? 2u : 1u);
    EXPECT_EQ(v->find(u"a"), 0u);
    EXPECT_EQ(v->find(u"abcd"), 0u);
  }
}

TEST(VrxIndex, EmptyNameIsOneEndNode) {
  vrx v;
  v.insert(u"x");
  EXPECT_EQ(v.find(u""), 0u);
  // The empty name consists of its closing 0 alone, which sorts below x and becomes node 2 on the
  // lo side of the root.
  EXPECT_EQ(v.insert(u""), 2u);
  EXPECT_EQ(v.nodes.length(), 3u);
  EXPECT_EQ(v.find(u""), 2u);
  EXPECT_EQ(v.find(u"x"), 1u);
}

TEST(VrxIndex, EntryAtOutOfRangeIsTheSharedZeroEntry) {
  vrx v;
  const vrx::entry& none_yet = v.entry_at(1);
  v.insert(u"a");
  // With one entry present, these are the number for "not found", the first number past the table
  // and the largest unsigned value.
  for (unsigned n : {0u, 2u, 0xFFFFFFFFu}) {
    const vrx::entry& e = v.entry_at(n);
    EXPECT_EQ(&e, &none_yet);
    EXPECT_TRUE(e.name.empty());
    EXPECT_EQ(e.offset + e.stored_size + e.uncompressed_size, 0u);
  }
  EXPECT_NE(&v.entry_at(1), &none_yet);
}

// Compared against a plain map of folded names, over names that share prefixes,
// differ in case and reach outside ASCII.
TEST(VrxIndex, AgreesWithAMapOfFoldedNames) {
  // A fixed seed makes each run use the same names. Lengths run from 0 to 6, so the empty name
  // takes part as well.
  std::mt19937 rng(7);
  const std::u16string alphabet = u"abAB./-\u0416\u0436\u00C9\u00E9z";
  auto random_name = [&] {
    std::u16string s;
    size_t n = rng() % 7;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  auto fold = [](const std::u16string& s) {
    std::u16string f;
    for (char16_t u : s) f += char16_t(tool::uctolower(u));
    return f;
  };
  vrx v;
  std::map<std::u16string, unsigned> model;
  for (int i = 0; i < 3000; ++i) {
    std::u16string name = random_name();
    // The number argument is computed before the map grows, so a fresh name gets the next entry
    // number. For a known name emplace changes nothing and it points to the number given earlier.
    auto [it, fresh] = model.emplace(fold(name), unsigned(model.size() + 1));
    ASSERT_EQ(v.insert(ustring(name.c_str())), it->second) << i;
    (void)fresh;
  }
  for (int i = 0; i < 3000; ++i) {
    std::u16string name = random_name();
    auto it = model.find(fold(name));
    ASSERT_EQ(v.find(name.c_str()), it == model.end() ? 0u : it->second);
  }
}

// Past what 16-bit links hold, links and entry numbers simply go on in 32 bits.
TEST(VrxIndex, GrowsPastSixteenBitLinksAndEntryNumbers) {
  vrx v;
  std::u16string name(3, u'x');
  const unsigned names = 70000;  // more entries than 16 bits count, ~4 nodes each
  for (unsigned i = 0; i < names; ++i) {
    name[0] = char16_t(0x4E00 + i % 4000);  // caseless units: no two names fold together
    // The first two units are the remainder and quotient of i by 4000, so the pair differs for
    // each i; the third unit stays x.
    name[1] = char16_t(0x4E00 + i / 4000);
    ASSERT_EQ(v.insert(tool::ustring(name.c_str())), i + 1);
  }
  EXPECT_GT(v.nodes.length(), vrx::max_nodes);
  EXPECT_GT(v.entries.length(), vrx::max_entries);
  uint64_t far_links = 0;
  for (const vrx::node& n : v.nodes)
    for (uint32_t link : {n.lo, n.eq, n.hi}) far_links += link != none && link > 0xFFFF;
  EXPECT_GT(far_links, 0u);
  for (unsigned i = 0; i < names; i += 997) {
    name[0] = char16_t(0x4E00 + i % 4000);
    name[1] = char16_t(0x4E00 + i / 4000);
    EXPECT_EQ(v.find(name.c_str()), i + 1);
  }
  name[0] = u'x';
  EXPECT_EQ(v.find(name.c_str()), 0u);
}

// Names with a unit 0 inside them are absent (an end node's eq is no link) and a
// slice finds exactly its units.
TEST(VrxIndex, FindTakesTheUnitsOfASlice) {
  vrx v;
  v.insert(u"ab");
  v.insert(u"abc");
  const char16_t units[] = {u'a', u'b', 0, u'c'};
  EXPECT_EQ(v.find(tool::slice<char16_t>(units, 2)), 1u);
  // Node 2, the end of "ab", has ch 0 and eq 1. Matching the 0 in the slice there and following eq
  // would take entry number 1 for node 1.
  EXPECT_EQ(v.find(tool::slice<char16_t>(units, 3)), 0u);
  EXPECT_EQ(v.find(tool::slice<char16_t>(units, 4)), 0u);
  EXPECT_EQ(v.find(tool::slice<char16_t>(u"ABC", 3)), 2u);
  EXPECT_EQ(v.find(tool::slice<char16_t>(u"ABC", 1)), 0u);
  EXPECT_EQ(v.find(tool::slice<char16_t>()), 0u);
}

TEST(VrxIndex, DamagedTableWithACycleEndsTheWalk) {
  vrx v;
  v.nodes.resize(2);
  v.nodes[0] = {u'm', 1, none, none};
  v.nodes[1] = {u'a', none, none, 0};  // hi leads back to the root
  // For b the walk goes from m down lo to a, then up hi to m again, without end unless it is
  // bounded. insert reports the same condition with 0 and leaves the table as it was.
  EXPECT_EQ(v.find(u"b"), 0u);
  EXPECT_EQ(v.insert(u"b"), 0u);
  EXPECT_EQ(v.nodes.length(), 2u);
}

// Two one-unit names share an entry exactly when uctolower maps them together.
TEST(VrxIndex, EveryUnitFoldsAsUctolower) {
  vrx v;
  std::vector<char16_t> units;
  for (char16_t u = 1; u < 0x250; ++u) units.push_back(u);
  for (char16_t u = 0x370; u < 0x530; ++u) units.push_back(u);  // Greek, Cyrillic, Armenian
  std::map<unsigned long, unsigned> model;
  for (char16_t u : units) {
    const char16_t name[2] = {u, 0};
    // The result of uctolower is cut to 16 bits because a node compares single units. Only the
    // first unit of a folded group adds a number to the model.
    auto it = model.emplace(tool::uctolower(u) & 0xFFFF, unsigned(model.size() + 1)).first;
    ASSERT_EQ(v.insert(ustring(name)), it->second) << std::hex << unsigned(u);
  }
}
