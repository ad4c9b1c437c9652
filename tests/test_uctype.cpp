// ctest-label: threads
#include "tool/uctype.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tool/hash_table.h"

namespace {

using range = std::pair<uint64_t, uint64_t>;

// Checks the Unicode case, property and script lookups over the whole code space as well as at
// chosen points. Case results are compared with mappings read from a text file, by way of
// expected_for, and property words with words rebuilt from the range tables through ranges_of.
// Layout tests pin the sizes and order of those tables, and a last test covers the hash table. The
// threaded test is defined first, so that in gtest's default order its threads do their lookups
// before the other tests of this file.
constexpr int prop_cs = 11, prop_co = 12, prop_lo = 18, prop_l = 28, prop_defined = 46;

// Property n owns the pairs from its own offset up to the next offset in use. Empty properties are
// stepped over, so the ranges of 12 end where those of 14 begin, 13 being empty.
std::vector<range> ranges_of(int n) {
  std::vector<range> out;
  if (tool::_ucprop_offsets[n] == 0xFFFF) return out;
  // The search for an end stops because entry 51, past the last property, holds the total length
  // and not the empty mark.
  int next = n + 1;
  while (tool::_ucprop_offsets[next] == 0xFFFF) ++next;
  for (int i = tool::_ucprop_offsets[n]; i < tool::_ucprop_offsets[next]; i += 2)
    out.emplace_back(tool::_ucprop_ranges[i], tool::_ucprop_ranges[i + 1]);
  return out;
}

// Looks for a range with exactly these ends. A larger range that merely contains r does not count.
bool has_range(int n, range r) {
  for (const range& x : ranges_of(n))
    if (x == r) return true;
  return false;
}

// The source's simple mappings, one line per code point that has any.
struct source_mapping {
  std::string category;
  // An absent value means that the source gives no such mapping, which expected_for treats
  // differently from a present one.
  std::optional<unsigned long> lower, upper, title;
};

std::map<unsigned long, source_mapping> load_source_mappings() {
  std::map<unsigned long, source_mapping> out;
  std::ifstream in(TREEBAKE_TEST_DATA "/uctype_case_map.txt");
  std::string line;
  auto field = [](const std::string& s) -> std::optional<unsigned long> {
    if (s.empty()) return std::nullopt;
    return std::stoul(s, nullptr, 16);
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ';')) f.push_back(part);
    // Trailing empty fields may be missing after the split: "0041;Lu;0061;;" yields four parts.
    // Padding to five keeps the indexing below in range.
    f.resize(5);
    out[std::stoul(f[0], nullptr, 16)] = {f[1], field(f[2]), field(f[3]), field(f[4])};
  }
  return out;
}

struct conversions {
  unsigned long lower, upper, title;
  bool operator==(const conversions&) const = default;
};

// What the three conversions owe cp: the category decides which section is searched,
// the source's mappings decide whether that section holds cp.
conversions expected_for(unsigned long cp, const std::map<unsigned long, source_mapping>& source) {
  // Each conversion returns its input unless a rule below applies.
  conversions c{cp, cp, cp};
  auto it = source.find(cp);
  if (it == source.end()) return c;
  const source_mapping& m = it->second;
  // The section depends only on which mappings exist: lower alone, upper alone, or both. A code
  // point whose category does not go with its section keeps all three defaults.
  bool upper_section = m.lower && !m.upper, lower_section = m.upper && !m.lower;
  bool title_section = m.lower && m.upper;
  if (m.category == "Lu" && upper_section) c.lower = *m.lower, c.title = m.title.value_or(cp);
  // Without a title mapping of its own, a lowercase letter takes its uppercase form as title,
  // whereas an uppercase letter above stays as it is. U+0061 thus gives 0x41 for both upper and
  // title.
  if (m.category == "Ll" && lower_section) c.upper = *m.upper, c.title = m.title.value_or(*m.upper);
  if (m.category == "Lt" && title_section) c.lower = *m.lower, c.upper = *m.upper;
  return c;
}

conversions actual_for(unsigned long cp) {
  return {tool::uctolower(cp), tool::uctoupper(cp), tool::uctotitle(cp)};
}

const std::map<unsigned long, source_mapping>& source_mappings() {
  // The file is parsed once, on first use, and the tests share the result.
  static const auto source = load_source_mappings();
  return source;
}

// Many threads looking up the whole plane at once, from different starting points.
TEST(UcCase, ConcurrentFirstLookupsAgree) {
  // Loading happens before the threads start, so they only read the map.
  const auto& source = source_mappings();
  constexpr int thread_count = 4;
  std::vector<size_t> mismatches(thread_count, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back([t, &source, &mismatches] {
      for (unsigned long i = 0; i < 0x10000; ++i) {
        // The threads start at 0, 0x4000, 0x8000 and 0xC000. The mask wraps them round, so each
        // one covers all 65,536 values.
        unsigned long cp = (i + t * 0x4000) & 0xFFFF;
        // Each thread writes only its own counter, and the main thread reads them after the join.
        if (!(actual_for(cp) == expected_for(cp, source))) ++mismatches[t];
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < thread_count; ++t) EXPECT_EQ(mismatches[t], 0u) << "thread " << t;
}

TEST(UcTables, SizesAndLayout) {
  EXPECT_EQ(tool::_ucprop_size, 51u);
  // The closing offset counts single values, two per range, and so is twice the 3998 ranges
  // totalled below.
  EXPECT_EQ(tool::_ucprop_offsets[51], 7996);
  EXPECT_EQ(tool::_uccase_len[0], 3057);
  EXPECT_EQ(tool::_uccase_len[1], 3081);
  // Three sections make up the map: 3057 + 3081 + 12 = 6150, the last 12 being the title entries.
  EXPECT_EQ(tool::_uccase_size, 6150u);
  EXPECT_EQ(tool::_range_defs_size, 26u);

  size_t total = 0;
  uint16_t last_offset = 0;
  for (int n = 0; n < 51; ++n) {
    bool empty = n == 13 || (n >= 40 && n <= 45);
    EXPECT_EQ(tool::_ucprop_offsets[n] == 0xFFFF, empty) << "property " << n;
    if (empty) continue;
    // ranges_of takes the next used offset as the end, so the offsets must never fall.
    EXPECT_GE(tool::_ucprop_offsets[n], last_offset) << "property " << n;
    last_offset = tool::_ucprop_offsets[n];
    std::vector<range> rs = ranges_of(n);
    ASSERT_FALSE(rs.empty()) << "property " << n;
    for (size_t i = 0; i < rs.size(); ++i) {
      EXPECT_LE(rs[i].first, rs[i].second) << "property " << n;
      // Adjacent ranges would have been one.
      if (i) {
        EXPECT_GT(rs[i].first, rs[i - 1].second + 1) << "property " << n;
      }
    }
    total += rs.size();
  }
  EXPECT_EQ(total, 3998u);
  EXPECT_EQ(ranges_of(prop_lo).size(), 279u);
  EXPECT_EQ(ranges_of(prop_l).size(), 393u);
  EXPECT_EQ(ranges_of(prop_defined).size(), 442u);

  // Records must be sorted and disjoint. The script test relies on this when it looks for gaps
  // between neighbours.
  for (int i = 1; i < 26; ++i)
    EXPECT_GT(tool::_range_defs[i].first, tool::_range_defs[i - 1].last) << "record " << i;
}

TEST(UcTables, TellingRows) {
  EXPECT_EQ(ranges_of(prop_cs), (std::vector<range>{{0x10000, 0x10FFFF}}));
  EXPECT_EQ(ranges_of(prop_co),
            (std::vector<range>{{0xE000, 0xF8FF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}}));
  EXPECT_TRUE(has_range(prop_lo, {0x4E00, 0xA014}));
  EXPECT_TRUE(has_range(prop_l, {0x10000, 0x2A6D6}));
  EXPECT_TRUE(has_range(prop_l, {0xE000, 0xFB06}));
  // The assigned Yijing hexagrams just before the ideographs join the same range.
  EXPECT_TRUE(has_range(prop_defined, {0x4DC0, 0x9FA5}));
  EXPECT_TRUE(tool::ucisprop(0xFA2E, 0, tool::UC_DEFINED));  // a hole, entered with its block
  EXPECT_FALSE(tool::ucisprop(0x9FA6, 0, tool::UC_DEFINED));
  // U+9FA6 lies inside the letter range that runs to 0xA014 but just past the defined range that
  // ends at 0x9FA5, so the two answers differ.
  EXPECT_TRUE(tool::ucisprop(0x9FA6, tool::UC_LO | tool::UC_L, 0));
  // Asking with every bit set and getting false means that the code point has no property at all.
  EXPECT_FALSE(tool::ucisprop(0xD800, ~0ul, ~0ul));
  EXPECT_FALSE(tool::ucisprop(0x0378, ~0ul, ~0ul));

  const uint64_t* map = tool::_uccase_map;
  const uint64_t title_start = tool::_uccase_len[0] + tool::_uccase_len[1];
  std::vector<uint64_t> title(map + title_start, map + tool::_uccase_size);
  EXPECT_EQ(title, (std::vector<uint64_t>{0x01C5, 0x01C4, 0x01C6, 0x01C8, 0x01C7, 0x01C9,
                                          0x01CB, 0x01CA, 0x01CC, 0x01F2, 0x01F1, 0x01F3}));
  // Covers the first two sections, 0 to 3057 and 3057 to 6138. The start is worked out from the
  // end, and the keys of each section must rise strictly.
  for (uint64_t section_end : {uint64_t(tool::_uccase_len[0]), title_start}) {
    uint64_t section_start = section_end == title_start ? tool::_uccase_len[0] : 0;
    // Entries are three values wide with the key first, so each step compares a key with the one
    // before it.
    for (uint64_t i = section_start + 3; i < section_end; i += 3)
      EXPECT_LT(map[i - 3], map[i]) << "position " << i;
  }
}

TEST(UcCase, WholeCodeSpaceMatchesSource) {
  const auto& source = source_mappings();
  // At three values per entry, 2050 mappings account for the 6150 values of the map.
  ASSERT_EQ(source.size(), 2050u);
  size_t mismatches = 0;
  for (unsigned long cp = 0; cp <= 0x10FFFF; ++cp) {
    conversions want = expected_for(cp, source), got = actual_for(cp);
    bool has_mapping = source.count(cp) != 0;
    // The mapped property is checked apart from the conversions, because a code point can have a
    // mapping in the source and still convert to itself.
    if (!(got == want) || tool::ucisprop(cp, 0, tool::UC_CMAP) != int(has_mapping)) {
      // Every mismatch is counted but only the first 20 are reported, since one broken table could
      // produce thousands.
      if (++mismatches <= 20)
        ADD_FAILURE() << std::hex << "U+" << cp << ": lower " << got.lower << "/" << want.lower
                      << " upper " << got.upper << "/" << want.upper << " title " << got.title
                      << "/" << want.title << " mapped " << has_mapping;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// The lookup tables answer every code point as the range tables do, property by property.
TEST(UcProps, WholeCodeSpaceMatchesRanges) {
  // One pair of words per code point, filled from the ranges to serve as the expected answer.
  std::vector<uint64_t> first(0x110000, 0), second(0x110000, 0);
  for (int n = 0; n < 51; ++n)
    for (const range& r : ranges_of(n))
      for (uint64_t cp = r.first; cp <= r.second; ++cp) {
        // Properties 0 to 31 go into the first word and the rest into the second, so property 46
        // becomes bit 14 of the second.
        if (n < 32) first[cp] |= uint64_t(1) << n;
        else second[cp] |= uint64_t(1) << (n - 32);
      }
  size_t mismatches = 0;
  for (unsigned long cp = 0; cp <= 0x10FFFF; ++cp) {
    unsigned long got1 = 0, got2 = 0;
    int any = tool::ucprops(cp, ~0ul, ~0ul, &got1, &got2);
    // The words must match exactly, so an extra property fails as well as a missing one. The
    // return value must be 1 when either word has a bit set, otherwise 0.
    bool ok = got1 == first[cp] && got2 == second[cp] && any == int(first[cp] || second[cp]) &&
              tool::ucisprop(cp, tool::UC_LU, 0) == int((first[cp] & tool::UC_LU) != 0) &&
              tool::ucisprop(cp, 0, tool::UC_CMAP) == int((second[cp] & tool::UC_CMAP) != 0);
    if (!ok && ++mismatches <= 20)
      ADD_FAILURE() << std::hex << "U+" << cp << ": " << got1 << "/" << first[cp] << " " << got2 << "/"
                    << second[cp];
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(UcCase, EdgeCases) {
  using conv = unsigned long (*)(unsigned long);
  struct row {
    const char* name;
    conv fn;
    unsigned long in, out;
  };
  // Several rows expect no change, and conversions need not undo each other: U+1E9E lowers to
  // U+00DF, while U+00DF has no single uppercase form here and stays itself.
  const row rows[] = {
      {"lower", tool::uctolower, 0x0041, 0x0061},   {"lower", tool::uctolower, 0x00C0, 0x00E0},
      {"lower", tool::uctolower, 0x0130, 0x0069},   {"lower", tool::uctolower, 0x212A, 0x006B},
      {"lower", tool::uctolower, 0x2126, 0x03C9},   {"lower", tool::uctolower, 0x1E9E, 0x00DF},
      {"lower", tool::uctolower, 0x03A3, 0x03C3},   {"lower", tool::uctolower, 0x01C5, 0x01C6},
      {"lower", tool::uctolower, 0x10400, 0x10428}, {"lower", tool::uctolower, 0x0061, 0x0061},
      {"lower", tool::uctolower, 0x1F88, 0x1F88},   {"lower", tool::uctolower, 0x2160, 0x2160},
      {"lower", tool::uctolower, 0x24B6, 0x24B6},   {"lower", tool::uctolower, 0xD801, 0xD801},
      {"lower", tool::uctolower, 0x2C70, 0x2C70},   {"upper", tool::uctoupper, 0x0061, 0x0041},
      {"upper", tool::uctoupper, 0x00FF, 0x0178},   {"upper", tool::uctoupper, 0x0131, 0x0049},
      {"upper", tool::uctoupper, 0x017F, 0x0053},   {"upper", tool::uctoupper, 0x03C2, 0x03A3},
      {"upper", tool::uctoupper, 0x01C5, 0x01C4},   {"upper", tool::uctoupper, 0x01C6, 0x01C4},
      {"upper", tool::uctoupper, 0x1F80, 0x1F88},   {"upper", tool::uctoupper, 0x00DF, 0x00DF},
      {"upper", tool::uctoupper, 0x2170, 0x2170},   {"upper", tool::uctoupper, 0x0345, 0x0345},
      {"title", tool::uctotitle, 0x01C4, 0x01C5},   {"title", tool::uctotitle, 0x01C6, 0x01C5},
      {"title", tool::uctotitle, 0x0061, 0x0041},   {"title", tool::uctotitle, 0x03C3, 0x03A3},
      {"title", tool::uctotitle, 0x01C5, 0x01C5},   {"title", tool::uctotitle, 0x0041, 0x0041},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.fn(r.in), r.out) << r.name << " U+" << std::hex << r.in;
}

// A 16-bit unit must convert to another 16-bit unit, so that a result always fits where its input
// was stored.
TEST(UcCase, BmpUnitsStayInTheirPlane) {
  for (unsigned long u = 0; u <= 0xFFFF; ++u) {
    ASSERT_LE(tool::uctolower(u), 0xFFFFul) << std::hex << u;
    ASSERT_LE(tool::uctoupper(u), 0xFFFFul) << std::hex << u;
  }
}

TEST(UcProps, MasksAndOutputs) {
  EXPECT_EQ(tool::ucisprop(0x41, tool::UC_LU, 0), 1);
  EXPECT_EQ(tool::ucisprop(0x41, tool::UC_LL, 0), 0);
  EXPECT_EQ(tool::ucisprop(0x2B, tool::UC_ES, 0), 1);
  EXPECT_EQ(tool::ucisprop(0x2D, tool::UC_ES, 0), 1);

  // Both start at a value other than zero, so that a call that leaves them alone can be told from
  // one that writes zero.
  unsigned long first = 7, second = 7;
  EXPECT_EQ(tool::ucprops(0x41, 0, 0, &first, &second), 0);
  EXPECT_EQ(first, 7u);  // nothing touched
  EXPECT_EQ(second, 7u);

  EXPECT_EQ(tool::ucprops(0x41, ~0ul, ~0ul, &first, &second), 1);
  EXPECT_EQ(first, tool::UC_LU | tool::UC_L);
  EXPECT_EQ(second, tool::UC_DEFINED | tool::UC_CMAP);
  // One matching word is enough for a result of 1. The outputs hold only the bits asked for, so
  // the first becomes 0 although the letter has other properties there.
  EXPECT_EQ(tool::ucprops(0x41, tool::UC_LL, tool::UC_DEFINED, &first, &second), 1);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, tool::UC_DEFINED);
  // A null output is accepted even when the match lies in its word, and the other output is still
  // written.
  EXPECT_EQ(tool::ucprops(0x41, tool::UC_LU, 0, nullptr, &second), 1);
  EXPECT_EQ(second, 0u);

  // Asked again, the words are the same.
  unsigned long again1 = 0, again2 = 0;
  tool::ucprops(0x41, ~0ul, ~0ul, &first, &second);
  tool::ucprops(0x41, ~0ul, ~0ul, &again1, &again2);
  EXPECT_EQ(again1, first);
  EXPECT_EQ(again2, second);
}

TEST(UcProps, SpotChecks) {
  struct row {
    unsigned long cp, first, second;
  };
  // Each row gives both words in full, so the comparison also catches properties that should not
  // be there.
  const row rows[] = {
      {0x00C0, tool::UC_LU | tool::UC_L, tool::UC_DEFINED | tool::UC_COMPOSITE | tool::UC_CMAP},
      {0x0020, tool::UC_ZS, tool::UC_WS | tool::UC_DEFINED},
      {0x00AB, 0, tool::UC_PI | tool::UC_ON | tool::UC_DEFINED},
      {0x00BB, 0, tool::UC_PF | tool::UC_ON | tool::UC_DEFINED},
      {0x0300, tool::UC_MN, tool::UC_ON | tool::UC_DEFINED},           // NSM counts as ON
      {0x0627, tool::UC_LO, tool::UC_AL | tool::UC_DEFINED},
      {0x05D0, tool::UC_LO | tool::UC_R, tool::UC_DEFINED},
      {0x0660, tool::UC_ND, tool::UC_AN | tool::UC_DEFINED},
      {0x0344, tool::UC_MN, tool::UC_ON | tool::UC_DEFINED | tool::UC_COMPOSITE},
      {0xAC00, tool::UC_LO | tool::UC_L, tool::UC_DEFINED},            // Hangul: not composite
      // Every supplementary code point carries Cs in this build.
      {0x1D15E, tool::UC_SO | tool::UC_L | tool::UC_CS, tool::UC_DEFINED | tool::UC_COMPOSITE},
      {0xE000, tool::UC_CO | tool::UC_L, tool::UC_DEFINED},
      {0x10FFFF, tool::UC_CS, 0},
      {0x110000, 0, 0},
  };
  for (const row& r : rows) {
    unsigned long first = 0, second = 0;
    tool::ucprops(r.cp, ~0ul, ~0ul, &first, &second);
    EXPECT_EQ(first, r.first) << std::hex << "U+" << r.cp;
    EXPECT_EQ(second, r.second) << std::hex << "U+" << r.cp;
  }
}

TEST(UcProps, BeyondTheCodeSpaceHasNothing) {
  // Its low 32 bits name 'A'; the answer must not be 'A's.
  const unsigned long wide = 0x100000041ul;
  EXPECT_EQ(tool::ucisprop(wide, ~0ul, ~0ul), 0);
  EXPECT_EQ(tool::uctolower(wide), wide);
  EXPECT_EQ(tool::uctoupper(0x100000061ul), 0x100000061ul);
  // This is the first value past the code space, and it comes back unchanged.
  EXPECT_EQ(tool::uctotitle(0x110000), 0x110000ul);
}

TEST(UcScript, Lookups) {
  // Script 0 stands for a code point in no record. The pair 0x2A6DF and 0x2A6E0 tests both sides
  // of a range's end.
  const std::pair<unsigned long, int> rows[] = {
      {0x4E00, 2}, {0x3042, 3}, {0xAC00, 6}, {0x0041, 0}, {0x2600, 7}, {0x0416, 1},
      {0x05D0, 5}, {0x0627, 4}, {0x1F600, 7}, {0x2A6DF, 2}, {0x2A6E0, 0}, {0x10FFFF, 0},
  };
  for (auto [cp, script] : rows) EXPECT_EQ(tool::writing_script(cp), script) << std::hex << cp;
  for (uint64_t i = 0; i < tool::_range_defs_size; ++i) {
    const tool::range_def& d = tool::_range_defs[i];
    EXPECT_EQ(tool::writing_script(d.first), d.script) << "record " << i;
    EXPECT_EQ(tool::writing_script(d.last), d.script) << "record " << i;
    // Only a record that does not touch the one before it has a scriptless code point just below.
    // For touching records, that code point belongs to the neighbour.
    bool gap_before = i == 0 || tool::_range_defs[i - 1].last + 1 < d.first;
    if (gap_before) {
      EXPECT_EQ(tool::writing_script(d.first - 1), 0) << "record " << i;
    }
  }
}

TEST(HashTable, MixAndInsertion) {
  // Reference values of the 32-bit mix, worked by hand.
  EXPECT_EQ(tool::hash_value(0), 0xAC85E9BDu);
  EXPECT_EQ(tool::hash_value(0x41), 0xFB8E2741u);
  tool::hash_table<unsigned int, int> sized(8037);
  EXPECT_EQ(sized.bucket_of(0x4E00), 1767u);

  // One bucket: every key collides, so lookups must compare keys.
  tool::hash_table<unsigned int, int> table(1);
  ASSERT_TRUE(table.usable());
  // Looking up a missing key without permission to create gives -1 and stores nothing.
  EXPECT_EQ(table.get_index(5, false), -1);
  bool created = false;
  EXPECT_EQ(table.get_index(5, true, &created), 0);
  EXPECT_TRUE(created);
  table.value(0) = 50;
  // Indexes follow the order of insertion, so key 5 got 0 and key 9 gets 1 even though they share
  // a bucket.
  EXPECT_EQ(table.get_index(9, true, &created), 1);
  EXPECT_TRUE(created);
  table.value(1) = 90;
  EXPECT_EQ(table.get_index(5, true, &created), 0);
  // The flag was true from the call before, so finding an existing key must actively set it to
  // false.
  EXPECT_FALSE(created);
  EXPECT_EQ(table.value(table.get_index(9, false)), 90);
  // Three creating calls with two distinct keys leave two entries.
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
