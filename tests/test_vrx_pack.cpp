/*
 * Packs scratch folders through the fixture's pack and checks the status, the archive bytes, the
 * progress text, the warnings and the number of sink calls. Most tests then open the bytes with a
 * second vrx and read the files back, so writer and reader are checked against each other.
 * p.archive is the index built while packing and still has the names as spelled, whereas the
 * reader sees only what was written. Directory order is not fixed, so the tests search, sort or
 * compare sets instead of relying on it. One test hands items straight to build_index to reach the
 * size limit without real files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool/lzf.h"
#include "tool/vrx.h"
#include "tool/vrx/stages.h"
#include "vrx_fixture.h"

using tool::pack_status;
using tool::slice;
using tool::vrx;
using namespace vrx_fixture;

namespace {

// Takes the names from the index in memory, with their original spelling. The set drops the order,
// which depends on how the folder was walked.
std::set<std::string> names_in(const packed& p) {
  std::set<std::string> names;
  for (const vrx::entry& e : p.archive.entries) names.insert(tool::string(e.name).c_str());
  return names;
}

// A final newline adds no empty last element, so the size of the result is the number of lines
// printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The length LZF gives for contents, when the result is below four fifths of it.
unsigned worthwhile_lzf(const std::string& contents) {
  const unsigned n = unsigned(contents.size());
  std::vector<unsigned char> out(n + n / 2);
  const unsigned c = tool::lzf_compress(contents.data(), n, out.data(), unsigned(out.size()));
  // 0 means that the file is stored raw. The division rounds down: 10 bytes give a limit of 8, so
  // 7 is the longest form accepted, and 15 bytes give 12, so 11 is.
  return c != 0 && c < 8 * n / 10 ? c : 0;
}

std::string progress_line(const std::string& name, const std::string& contents, bool compressed) {
  const unsigned n = unsigned(contents.size()), c = worthwhile_lzf(contents);
  if (!compressed) return name + " " + std::to_string(n);
  // The percentage is rounded down, so 25 bytes out of 1000 show as 2%. contents must not be empty
  // here, since n is the divisor.
  return name + " " + std::to_string(n) + " compressed to " + std::to_string(c) + " (" +
         std::to_string(100 * c / n) + "%)";
}

}  // namespace

TEST(VrxPack, WorkedExampleComesOutByteForByte) {
  fs::path dir = scratch("pack_example");
  write_file(dir / "A.gif", "\x01\x02\x03");
  packed p = pack(dir.string());
  const std::vector<unsigned char> want = {
      0x56, 0x52, 0x78, 0x00, 0x06, 0x00, 0x00, 0x00, 0x61, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0xFF,
      0xFF, 0x2E, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0xFF, 0xFF, 0x67, 0x00, 0xFF, 0xFF, 0x03, 0x00,
      0xFF, 0xFF, 0x69, 0x00, 0xFF, 0xFF, 0x04, 0x00, 0xFF, 0xFF, 0x66, 0x00, 0xFF, 0xFF, 0x05,
      0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00,
      0x48, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
  EXPECT_EQ(p.status, pack_status::ok);
  EXPECT_EQ(p.bytes, want);
  // Five characters and one end node make 6 nodes, so the size is 12 fixed bytes + 6 x 8 for the
  // nodes + 12 for the entry + 3 of data = 75.
  EXPECT_EQ(p.out, "A.gif 3\n" + closing_line(75));
  EXPECT_EQ(p.err, "");
  // One sink call per field: magic, count, 6 x 4 node fields, count, 3 entry fields, data.
  EXPECT_EQ(p.sink_calls, 1 + 1 + 24 + 1 + 3 + 1);
  // The nodes hold the folded letters only; the capital A is kept by the entry in memory.
  EXPECT_EQ(p.archive.entry_at(1).name, u"A.gif");
}

TEST(VrxPack, EmptyOrMissingFolderGivesTheTwelveByteArchive) {
  const std::vector<unsigned char> empty = {0x56, 0x52, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  fs::path dir = scratch("pack_empty");
  write_file(dir / ".hidden", "not packed");
  write_file(dir / "nothing.txt", "");  // empty files are left out without a word
  // Both folders must give the same archive and the status ok. A folder that cannot be read shows
  // only in the warning, while hidden and empty files are dropped silently.
  for (const std::string& folder : {dir.string(), (dir / "missing").string()}) {
    packed p = pack(folder);
    EXPECT_EQ(p.status, pack_status::ok);
    EXPECT_EQ(p.bytes, empty);
    EXPECT_EQ(p.out, closing_line(12));
    EXPECT_EQ(p.err, folder == dir.string() ? "" : "warning: cannot read folder " + folder + ", left out\n");
  }
}

TEST(VrxPack, CompressesWhatSavesAFifthAndStoresImagesRaw) {
  fs::path dir = scratch("pack_choice");
  struct file { std::string name, contents; bool compressed; };
  const std::string repeated(1000, 'x');
  const std::vector<file> files = {
      {"a.css", repeated, true},
      {"b.png", repeated, false},       // raw extensions are never compressed
      {"c.jpeg", repeated, false},
      {"d.jpg", repeated, false},
      {"e.gif", repeated, false},
      {"photo.JPG", repeated, true},    // compared case-sensitively
      {"f.jpeg2", repeated, true},
      {"one", "a", false},              // too small for LZF to win
      {"two", "ab", false},
      {"three", "abc", false},
      // 10 bytes: the LZF form is kept only at 7 bytes or less; these give 8 and 10.
      {"ten_same", "aaaaaaaaaa", false},
      {"ten_mixed", "abcdefghij", false},
      {"fifteen_same", "aaaaaaaaaaaaaaa", true},
      {"old.site/README", repeated, true},  // the dot of the folder gives "site/README"
  };
  for (const file& f : files) write_file(dir / f.name, f.contents);
  packed p = pack(dir.string());
  ASSERT_EQ(p.status, pack_status::ok);

  std::vector<std::string> lines = lines_of(p.out);
  // One progress line for each file, then the dashes and the total.
  ASSERT_EQ(lines.size(), files.size() + 2);
  EXPECT_EQ(lines[files.size()], std::string(29, '-'));
  EXPECT_EQ(lines.back(), "compressed size " + std::to_string(p.bytes.size()) + " bytes");
  // Cuts off the two closing lines, so that the search below looks at progress lines only.
  lines.resize(files.size());
  vrx reader(p.view());
  for (const file& f : files) {
    SCOPED_TRACE(f.name);
    if (f.compressed) {
      // Confirms that the sample really shrinks enough. Otherwise the expected line would be built
      // with a compressed length of 0.
      EXPECT_NE(worthwhile_lzf(f.contents), 0u);
    }
    const std::string want_line = progress_line(f.name, f.contents, f.compressed);
    EXPECT_NE(std::find(lines.begin(), lines.end(), want_line), lines.end());
    // find counts entries from 1 and get from 0, hence the k - 1 below.
    const unsigned k = reader.find(wide(f.name).c_str());
    ASSERT_NE(k, 0u);
    // A nonzero uncompressed_size is what marks an entry as compressed; raw entries hold 0 there.
    EXPECT_EQ(reader.entry_at(k).uncompressed_size != 0, f.compressed);
    EXPECT_EQ(as_string(reader.get(k - 1)), f.contents);
  }
  EXPECT_EQ(worthwhile_lzf("aaaaaaaaaa"), 0u);  // 8 bytes: not below 80 / 10
  EXPECT_EQ(worthwhile_lzf("abcdefghij"), 0u);
}

TEST(VrxPack, LayoutInvariantsHold) {
  fs::path dir = scratch("pack_layout");
  write_file(dir / "index.html", "<html>" + std::string(500, 'h') + "</html>");
  write_file(dir / "css" / "site.css", std::string(700, 'c'));
  write_file(dir / "img" / "logo.png", "PNGDATA");
  packed p = pack(dir.string());
  const vrx a(p.view());
  // 12 covers the magic and the two counts, 4 bytes each. A compact node takes 8 bytes, four
  // 16-bit fields, and an entry takes 12, three 32-bit fields.
  const uint64_t data_start = 12 + 8 * a.nodes.length() + 12 * a.entries.length();
  uint64_t stored = 0, lowest = UINT64_MAX;
  for (const vrx::entry& e : a.entries) {
    EXPECT_GE(e.offset, data_start);
    EXPECT_LE(uint64_t(e.offset) + e.stored_size, p.bytes.size());
    stored += e.stored_size;
    lowest = std::min<uint64_t>(lowest, e.offset);
  }
  EXPECT_EQ(lowest, data_start);  // the first file starts the data area
  // The total leaves no room for padding between or after the files.
  EXPECT_EQ(p.bytes.size(), data_start + stored);
  std::set<unsigned> numbers;
  for (const vrx::node& n : a.nodes) {
    // A link of 0 is refused because it would lead back to the root and make the tree a cycle.
    for (uint32_t link : {n.lo, n.hi}) EXPECT_TRUE(link == vrx::no_node || (link > 0 && link < a.nodes.length()));
    if (n.ch) {
      EXPECT_TRUE(n.eq == vrx::no_node || (n.eq > 0 && n.eq < a.nodes.length()));
    } else {
      // In an end node eq is an entry number, so these are collected and must cover the three
      // files exactly.
      numbers.insert(n.eq);
    }
  }
  EXPECT_EQ(numbers, (std::set<unsigned>{1, 2, 3}));
}

TEST(VrxPack, IncludeAndExcludeLists) {
  fs::path dir = scratch("pack_select");
  // Each file gets some contents, because an empty one would be left out whatever the patterns
  // say.
  for (const char* name : {"main.css", "other.css", "main.js", "css", "sub/main.css", "sub/x.txt"})
    write_file(dir / name, std::string("contents of ") + name);
  // A pattern has to match the whole path below the packed folder. That is why "css" picks neither
  // "main.css" nor anything in "sub", and "main.*" does not exclude "sub/main.css".
  struct { const char* include; const char* exclude; std::set<std::string> kept; } cases[] = {
      {"", "", {"main.css", "other.css", "main.js", "css", "sub/main.css", "sub/x.txt"}},
      {"*.css", "", {"main.css", "other.css", "sub/main.css"}},  // "*" also matches "/"
      {"css", "", {"css"}},
      {"*.css", "main.*", {"other.css", "sub/main.css"}},        // exclusion wins
      {"*.css", "*", {}},
      {";", "", {}},                                              // one empty pattern
      {";main.js", "", {"main.js"}},
      {"*.js;;css", "", {"main.js", "css"}},
      {"*.js;", "", {"main.js"}},                                 // a trailing ";" adds nothing
      {"", "sub/*;*.css", {"main.js", "css"}},
      {"", ";", {"main.css", "other.css", "main.js", "css", "sub/main.css", "sub/x.txt"}},
  };
  for (const auto& c : cases) {
    packed p = pack(dir.string(), c.include, c.exclude);
    EXPECT_EQ(names_in(p), c.kept) << "include '" << c.include << "' exclude '" << c.exclude << "'";
  }
}

TEST(VrxPack, TrailingSlashGivesTheSameNames) {
  fs::path dir = scratch("pack_slash");
  write_file(dir / "a.txt", "alpha alpha alpha");
  write_file(dir / "deep" / "b.txt", "beta");
  packed plain = pack(dir.string());
  packed slashed = pack(dir.string() + "/");
  EXPECT_EQ(names_in(slashed), (std::set<std::string>{"a.txt", "deep/b.txt"}));
  // Names are relative to the folder, so a slash counted wrongly would show up as a changed first
  // character and hence as different nodes.
  EXPECT_EQ(slashed.bytes, plain.bytes);
  EXPECT_EQ(slashed.out, plain.out);
}

TEST(VrxPack, NamesEqualAfterFoldingKeepTheLaterFileAndWarn) {
  fs::path dir = scratch("pack_case");
  write_file(dir / "Logo.png", "upper case logo");
  write_file(dir / "logo.png", "lower");
  packed p = pack(dir.string());
  ASSERT_EQ(p.status, pack_status::ok);
  std::vector<std::string> lines = lines_of(p.out);
  ASSERT_EQ(lines.size(), 4u);  // both progress lines, then the closing two
  // The order in which the folder yields the two files is unknown, so it is read from the first
  // progress line, and the expectations below follow from it.
  const bool upper_first = lines[0].rfind("Logo.png", 0) == 0;
  const std::string earlier = upper_first ? "Logo.png" : "logo.png";
  const std::string later = upper_first ? "logo.png" : "Logo.png";
  EXPECT_EQ(p.err, "warning: " + earlier + " and " + later +
                       " differ only in letter case, the archive keeps " + later + "\n");
  vrx reader(p.view());
  ASSERT_EQ(reader.entries.length(), 1u);
  // The lookup uses a third spelling, which folds to the same name and must reach the contents of
  // the later file.
  EXPECT_EQ(as_string(reader.get(u"LOGO.PNG")), upper_first ? "lower" : "upper case logo");
  // The earlier bytes stay in the data area, referenced by nothing, and are counted.
  EXPECT_EQ(p.bytes.size(), 12 + 8 * reader.nodes.length() + 12 + 15 + 5);
}

TEST(VrxPack, UnreadableFilesAreLeftOutWithAWarning) {
  fs::path dir = scratch("pack_unreadable");
  write_file(dir / "good.txt", "fine");
  // A name that is not UTF-8 cannot travel as UTF-16: shown with its bytes escaped.
  const std::string bad = (dir / "bad\xff\xfe.txt").string();
  int fd = ::open(bad.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "lost", 4), 4);
  ::close(fd);
  std::string locked;
  // Under root the file would be readable and the second warning would not appear, so locked stays
  // empty and the counts below adapt.
  if (geteuid() != 0) {  // permission bits do not stop root
    locked = (dir / "locked.txt").string();
    write_file(locked, "secret");
    chmod(locked.c_str(), 0);
  }
  packed p = pack(dir.string());
  EXPECT_EQ(names_in(p), (std::set<std::string>{"good.txt"}));
  std::vector<std::string> warnings = lines_of(p.err);
  ASSERT_EQ(warnings.size(), locked.empty() ? 1u : 2u) << p.err;
  // Sorting makes the order predictable: a path that begins with "/" comes before the "c" of
  // "cannot read".
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings[0], "warning: " + dir.string() + "/bad\\xff\\xfe.txt is left out: its name is not valid UTF-8");
  if (!locked.empty()) {
    EXPECT_EQ(warnings[1], "warning: cannot read " + locked + ", left out");
  }
  // Files left out get a warning but no progress line, and the total counts only what was written.
  EXPECT_EQ(p.out, "good.txt 4\n" + closing_line(p.bytes.size()));
}

// Every file comes back by its name and by its entry index, and the note says once
// that the archive is wide.
void expect_wide_round_trip(const packed& p, const std::vector<std::pair<std::string, std::string>>& files) {
  ASSERT_EQ(p.status, pack_status::ok);
  // Guards the four-byte slice on the next line against a shorter result.
  ASSERT_GE(p.bytes.size(), 4u);
  // The explicit length keeps the closing zero byte, which is part of the magic and would be lost
  // from a plain literal.
  EXPECT_EQ(as_string(slice<unsigned char>(p.bytes.data(), 4)), std::string("VRw\0", 4));
  EXPECT_EQ(p.err.rfind("note: the archive uses the wide index form (", 0), 0u) << p.err;
  // A single newline means that the note is the whole of the error text, with no warning beside
  // it.
  EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1);
  EXPECT_EQ(p.out.substr(p.out.size() - closing_line(p.bytes.size()).size()), closing_line(p.bytes.size()));
  vrx reader(p.view());
  EXPECT_TRUE(reader.wide());
  ASSERT_EQ(reader.entries.length(), files.size());
  for (const auto& [name, contents] : files) {
    const unsigned k = reader.find(wide(name).c_str());
    ASSERT_NE(k, 0u) << name;
    ASSERT_EQ(as_string(reader.get(name)), contents) << name;
    // Compares addresses, not contents: looking up by index and by name must hand out the same
    // memory. This includes entries stored compressed, such as the long runs of one character in
    // the node test.
    ASSERT_EQ(reader.get(k - 1).start, reader.get(wide(name).c_str()).start) << name;
  }
}

TEST(VrxPack, PastTheCompactNodeLimitTheWideFormIsWritten) {
  fs::path dir = scratch("pack_nodes");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 700; ++i) {  // ~100 new nodes per name
    // The number comes first and a letter follows it, so two names part within their leading
    // digits and the 95 letters are not shared. 700 names of about 100 nodes give some 70,000.
    std::string name = std::to_string(i) + std::string(95, char('a' + i % 26));
    if (i % 2) name = "sub/" + name;
    files.emplace_back(name, std::string(size_t(1 + i), char('0' + i % 10)));
    write_file(dir / name, files.back().second);
  }
  packed p = pack(dir.string());
  EXPECT_GT(p.archive.nodes.length(), vrx::max_nodes);
  expect_wide_round_trip(p, files);

  // The layout of the wide form: 14-byte nodes whose links are node indexes or none,
  // then the entry table, then the data area.
  const vrx a(p.view());
  // The three links take 4 bytes each and the unit still 2, which makes 14 bytes for a node
  // instead of 8.
  const uint64_t data_start = 12 + 14 * a.nodes.length() + 12 * a.entries.length();
  uint64_t stored = 0;
  for (const vrx::entry& e : a.entries) {
    EXPECT_GE(e.offset, data_start);
    stored += e.stored_size;
  }
  EXPECT_EQ(p.bytes.size(), data_start + stored);
  std::set<unsigned> numbers;
  for (const vrx::node& n : a.nodes) {
    for (uint32_t link : {n.lo, n.hi}) EXPECT_TRUE(link == vrx::no_node || (link > 0 && link < a.nodes.length()));
    if (n.ch) {
      // Stricter than the compact layout test: a node with a character must have a following node,
      // so none is not accepted in eq.
      EXPECT_TRUE(n.eq > 0 && n.eq < a.nodes.length());
    } else {
      numbers.insert(n.eq);
    }
  }
  EXPECT_EQ(numbers.size(), files.size());
  // As many distinct numbers as there are files, the largest being the file count, shows that
  // numbering went on past 16 bits without wrapping round.
  EXPECT_EQ(*numbers.rbegin(), files.size());
}

TEST(VrxPack, PastTheCompactEntryLimitTheWideFormIsWritten) {
  // 65,536 one-byte files with distinct names, one more than 16-bit entry numbers count;
  // hard links (one seed file per folder: file systems cap the link count) keep the
  // fixture small.
  fs::path top = scratch("pack_entries");
  // Only this subfolder is packed. The seed files lie beside it in top, so they do not add entries
  // of their own.
  const fs::path dir = top / "files";
  std::vector<std::pair<std::string, std::string>> files;
  for (int folder = 0; folder < 256; ++folder) {
    fs::path sub = dir / std::to_string(folder);
    const fs::path seed = top / ("seed" + std::to_string(folder));
    // The byte is the folder number, so a lookup that lands in another folder returns different
    // contents. Folder 0 holds one zero byte, which still counts as a file with contents.
    const std::string contents(1, char(folder));
    write_file(seed, contents);
    fs::create_directories(sub);
    for (int file = 0; file < 256; ++file) {
      ASSERT_EQ(::link(seed.c_str(), (sub / std::to_string(file)).c_str()), 0);
      files.emplace_back(std::to_string(folder) + "/" + std::to_string(file), contents);
    }
  }
  packed p = pack(dir.string());
  EXPECT_GT(p.archive.entries.length(), vrx::max_entries);
  expect_wide_round_trip(p, files);
  // Also reached when an ASSERT in the helper fails, as that leaves only the helper. The many
  // links are then not left on disk.
  fs::remove_all(top);
}

// The wide form's larger nodes count towards the size limit: a block that the compact
// form's arithmetic would let through is refused.
TEST(VrxPack, WideTablesCountTowardsTheSizeLimit) {
  tool::vrx_stages::items_t items;
  auto add = [&](const std::u16string& name, size_t size) {
    tool::handle<tool::item_def> item(new tool::item_def);
    item->name = tool::ustring(name.c_str());
    item->data.resize(size);  // calloc: the pages are never touched
    // If the memory cannot be had, this leaves the lambda before the push, and the item is not
    // added with a wrong size.
    ASSERT_EQ(item->data.length(), size);
    items.push(item);
  };
  std::u16string name(3, u'x');
  for (unsigned i = 0; i < 30000; ++i) {  // a wide index of about 91,000 nodes
    // 1000 first units are shared, and each name adds its own second unit, x and end node: 1000 +
    // 3 x 30,000 = 91,000 nodes.
    name[0] = char16_t(0x4E00 + i % 1000);
    name[1] = char16_t(0x4E00 + i / 1000);
    add(name, 1);
  }
  // 4 nodes for each name is more than the index needs. This reserves 12 + 960,000 + 360,012 =
  // 1,320,024 bytes for the tables.
  const uint64_t nodes_at_most = 4 * 30000, tables_compact = 12 + 8 * nodes_at_most + 12 * 30001;
  // Fits by the compact arithmetic, 6 bytes per node too many for the wide one.
  add(u"big.bin", size_t(vrx::max_block - tables_compact - 30000 - 1000));
  vrx archive;
  // "big.bin" brings the index to 91,008 nodes, so the wide tables take 12 + 14 x 91,008 + 12 x
  // 30,001 = 1,634,136 bytes. That is 314,112 more than was reserved, far beyond the 1000 bytes
  // left spare.
  EXPECT_EQ(tool::vrx_stages::build_index(archive, items), pack_status::too_large);
}

TEST(VrxPack, FileOfTwoGigabytesIsRefused) {
  fs::path dir = scratch("pack_large");
  write_file(dir / "small.txt", "small");
  const std::string big = (dir / "big.bin").string();
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 2,147,483,648 bytes, one more than a signed 32-bit size can hold. The shift is done in off_t
  // because it would overflow an int.
  ASSERT_EQ(ftruncate(fd, off_t(1) << 31), 0);  // sparse: no disk, no memory
  ::close(fd);
  packed p = pack(dir.string());
  EXPECT_EQ(p.status, pack_status::too_large);
  // The refusal comes before the first write, so the sink never receives part of an archive,
  // although small.txt alone would fit.
  EXPECT_EQ(p.sink_calls, 0);
  fs::remove(big);
}

TEST(VrxPack, BackslashIsAnOrdinaryCharacterOfAName) {
  fs::path dir = scratch("pack_backslash");
  // Only "/" separates folders here. The first name is therefore a single file name despite its
  // dots, and "back/slash" is the one that creates a folder.
  const std::vector<std::string> names = {"x\\..\\..\\evil", "\\lead", "back\\slash", "back/slash", "tail\\"};
  for (const std::string& n : names) write_file(dir / n, "file " + n);
  packed p = pack(dir.string());
  ASSERT_EQ(p.status, pack_status::ok);
  EXPECT_EQ(p.err, "") << "no letter-case warning for back\\slash beside back/slash";
  vrx reader(p.view());
  std::vector<std::string> stored;
  reader.each([&](const vrx::listing& l) { stored.push_back(tool::string(l.name).c_str()); });
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);
  for (const std::string& n : stored) {
    EXPECT_NE(n[0], '/') << n;
    // Splits the name at each "/". The condition is <= so that a name ending in "/" would still
    // yield its empty last segment and fail. "back/slash" gives "back" from 0 and "slash" from 5,
    // then stops at 11.
    for (size_t at = 0, end; at <= n.size(); at = end + 1) {
      end = std::min(n.find('/', at), n.size());
      const std::string segment = n.substr(at, end - at);
      EXPECT_TRUE(!segment.empty() && segment != "." && segment != "..") << n;
    }
    // Each name must lead to its own contents, so "back\slash" and "back/slash" cannot have been
    // merged into one entry.
    EXPECT_EQ(as_string(reader.get(wide(n).c_str())), "file " + n) << n;
  }
}
