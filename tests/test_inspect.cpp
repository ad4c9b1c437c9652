// Runs treebake-inspect on archives that the built treebake command writes in every
// form, and on copies damaged byte by byte, and checks its output, files and status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "inspect/archive_file.h"
#include "tool/ustring.h"

namespace fs = std::filesystem;
using args = std::vector<std::string>;

namespace {

// Returns an empty string when the file cannot be opened, so a comparison with known contents
// fails but an absent file and an empty one look alike. Binary mode keeps CR LF and zero bytes as
// they are on disk.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders and replaces whatever the file held. The stream is a temporary, so it
// is flushed and closed before this returns and a program started next sees the whole contents.
void write_file(const fs::path& p, const std::string& contents) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contents;
}

struct result {
  // What the tests expect from treebake-inspect: 0 for success, 1 for a usage error, 2 when no
  // archive can be read, 3 for a broken archive, 4 for an unknown entry, 5 when extraction fails
  // or is refused, 6 when memory runs out. run() adds 127 when the program cannot be started and
  // 128 plus the signal number when a signal ended it.
  int status;
  std::string out, err;
};

// Limits set in the child before it runs the program; 0: none.
struct limits {
  uint64_t address_space = 0;  // bytes
  unsigned cpu_seconds = 0;
  // result::out is then empty, whatever the program printed.
  bool discard_output = false;  // standard output to /dev/null
};

// Sanitizer runtimes reserve far more address space than any limit here allows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_space_limits_work = false;
#else
// Where this is false, a test either skips itself or runs without the bound, so its other checks
// still count.
constexpr bool address_space_limits_work = true;
#endif

// Runs a program with exactly these arguments (no shell), capturing both streams; in
// folder when one is given.
result run(const std::string& program, const args& arguments, const fs::path& scratch, const limits& limit = {},
           const fs::path& folder = {}) {
  // The streams go to files rather than pipes, so the child cannot block on a full pipe while the
  // parent sits in waitpid. Each run with the same scratch folder overwrites them, which is why
  // their contents are copied into the result. The scratch folder must exist, as open() creates
  // just the file.
  const fs::path out = limit.discard_output ? fs::path("/dev/null") : scratch / "stdout", err = scratch / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Resource limits survive exec, so what is set here in the forked child binds the program and
    // leaves the test process alone.
    if (limit.address_space) {
      const rlimit r = {rlim_t(limit.address_space), rlim_t(limit.address_space)};
      setrlimit(RLIMIT_AS, &r);
    }
    // A program that uses up this time is killed by a signal, which shows as a status above 128
    // instead of a hang.
    if (limit.cpu_seconds) {
      const rlimit r = {rlim_t(limit.cpu_seconds), rlim_t(limit.cpu_seconds)};
      setrlimit(RLIMIT_CPU, &r);
    }
    // A safety net only: a fixed build never waits; one that hangs must not hang the suite.
    alarm(60);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    // This comes after the two opens, so a relative scratch path is still resolved from the old
    // working directory. A relative program path containing a slash would be resolved from the new
    // one.
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
    // execvp searches PATH for a name without a slash, which is how a bare "strace" is found. The
    // pending alarm stays in force across the exec.
    execvp(program.c_str(), argv.data());
    // _exit rather than exit: the child is a copy of the test process and must not flush its
    // buffered output or run its exit handlers a second time.
    _exit(127);
  }
  int w = 0;
  waitpid(pid, &w, 0);
  // A program stopped by the alarm ends with SIGALRM, 14, and so gives 142, which cannot be taken
  // for one of its own small exit statuses.
  return {WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w), limit.discard_output ? "" : read_file(out),
          read_file(err)};
}

// Little-endian: the bytes 05 01 00 00 give 261. The casts stop a char of 0x80 or more from being
// sign-extended over the higher bytes. The caller must know that at + 3 lies inside the string.
uint32_t read32(const std::string& s, size_t at) {
  return uint32_t((unsigned char)s[at]) | uint32_t((unsigned char)s[at + 1]) << 8 |
         uint32_t((unsigned char)s[at + 2]) << 16 | uint32_t((unsigned char)s[at + 3]) << 24;
}
// Overwrites two bytes in place, low byte first, and drops anything above 16 bits. The string does
// not grow, so at + 1 must already be inside it.
void write16(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char(v >> 8 & 0xFF);
}
void write32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i) & 0xFF);
}

// The same archive in the wide form: 32-bit links, entry offsets moved past the wider
// node table.
std::string widened(const std::string& narrow) {
  // A compact archive is a 4-byte mark, the node count, 8-byte nodes (unit, lo, eq, hi at 16 bits
  // each), the entry count, 12-byte entries (offset, stored length, uncompressed size) and then
  // the data.
  const uint32_t n = read32(narrow, 4);
  const size_t entries_at = 8 + 8 * size_t(n);
  const uint32_t e = read32(narrow, entries_at);
  std::string wide = "VRw";
  // The mark's fourth byte is zero, and assigning from a literal stops before it, so it is added
  // by hand.
  wide.push_back('\0');
  wide += narrow.substr(4, 4);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t at = 8 + 8 * size_t(i);
    wide += narrow.substr(at, 2);
    for (int k = 0; k < 3; ++k) {
      uint32_t link = uint32_t((unsigned char)narrow[at + 2 + 2 * k]) | uint32_t((unsigned char)narrow[at + 3 + 2 * k]) << 8;
      // The "no link" value has to be widened as well. Left at 0xFFFF it would be read as a link
      // to node 65,535.
      if (link == 0xFFFF) link = 0xFFFFFFFF;
      std::string field(4, '\0');
      write32(field, 0, link);
      wide += field;
    }
  }
  wide += narrow.substr(entries_at, 4);
  for (uint32_t k = 0; k < e; ++k) {
    std::string record = narrow.substr(entries_at + 4 + 12 * size_t(k), 12);
    // A node grows from 2 + 3 x 2 = 8 bytes to 2 + 3 x 4 = 14, so the data moves by 6 bytes per
    // node: with 100 nodes an offset of 1,000 becomes 1,600. The lengths in the record do not
    // change.
    write32(record, 0, read32(record, 0) + 6 * n);
    wide += record;
  }
  return wide + narrow.substr(entries_at + 4 + 12 * size_t(e));
}

// Gives each test its own folder, named after the test, with a small site to pack. pack() runs the
// real command on that site and inspect() runs the program under test on the outcome, so the two
// programs are checked against each other through files alone.
class Inspect : public ::testing::Test {
 protected:
  fs::path work, site;

  void SetUp() override {
    work = fs::path(TREEBAKE_TEST_WORK) / "inspect" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run left, since nothing removes the folder after a test.
    fs::remove_all(work);
    fs::create_directories(work);
    site = work / "site";
    // The long run of one letter makes this the file that gets compressed; its size is 3 + 400 + 5
    // = 408 bytes. The capitals here and in css/Site.css let the tests see that names are folded
    // to lower case.
    write_file(site / "Index.html", "<p>" + std::string(400, 'x') + "</p>\n");
    write_file(site / "css/Site.css", "body { color: red }\n");
    write_file(site / "img/dot.gif", "GIF89a");
  }

  result inspect(const args& a, const limits& limit = {}) { return run(TREEBAKE_INSPECT, a, work, limit); }

  // Packs the site with the command; returns the output's path.
  fs::path pack(const std::string& name, const args& options) {
    args a = {site.string(), (work / name).string(), "-sort", "-quiet"};
    a.insert(a.end(), options.begin(), options.end());
    const result r = run(TREEBAKE_COMMAND, a, work);
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. A
    // failed pack is therefore recorded while the calling test goes on.
    EXPECT_EQ(r.status, 0) << r.err;
    return work / name;
  }
};

// A final newline adds no empty last line, so "a\nb" and "a\nb\n" both give two lines, while an
// empty line in the middle is kept. Empty text gives no lines, so callers that use back() need
// output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

TEST_F(Inspect, ReadsEveryForm) {
  const struct {
    const char* file;
    args options;
  } forms[] = {
      {"a.bin", {"-binary"}},
      {"a.h", {}},
      {"b.h", {"-cpp", "-v", "tricky[] = {\n\t0x"}},  // a name holding the form's own text
      {"a.cs", {"-csharp", "-v", "blob"}},
      {"a.d", {"-dlang"}},
      {"a.go", {"-go"}},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.file);
    const fs::path archive = pack(f.file, f.options);

    result r = inspect({archive.string(), "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // In folded-name order, with entry numbers in walk order; the html is compressed.
    const std::vector<std::string> lines = lines_of(r.out);
    // A heading, three entries and the total.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "  entry       stored         size  ratio  name");
    EXPECT_EQ(lines[1], "      2           20           20   100%  css/site.css");
    EXPECT_EQ(lines[2], "      3            6            6   100%  img/dot.gif");
    // The stored size of the compressed page depends on the compressor, so this row is checked in
    // pieces: entry number, the original 408 bytes, and the name at its end.
    EXPECT_EQ(lines[3].substr(0, 8), "      1 ");
    EXPECT_NE(lines[3].find(" 408 "), std::string::npos) << lines[3];
    EXPECT_EQ(lines[3].substr(lines[3].size() - 12), "  index.html");
    EXPECT_EQ(lines[4].substr(0, 11), "3 entries, ");

    r = inspect({archive.string(), "verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("intact"), std::string::npos);

    // Lookup ignores letter case and a leading slash.
    r = inspect({archive.string(), "cat", "/CSS/site.css"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, read_file(site / "css/Site.css"));
    r = inspect({archive.string(), "cat", "index.HTML"});
    EXPECT_EQ(r.out, read_file(site / "Index.html"));
    r = inspect({archive.string(), "cat", "missing.txt"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("missing.txt"), std::string::npos);

    const fs::path out = work / (std::string("out-") + f.file);
    // Neither the folder nor its parent exists yet, so extract has to create both. The files come
    // out under their folded names, index.html for Index.html.
    r = inspect({archive.string(), "extract", (out / "deeper").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 files extracted to " + (out / "deeper").string() + "\n");
    EXPECT_EQ(read_file(out / "deeper/index.html"), read_file(site / "Index.html"));
    EXPECT_EQ(read_file(out / "deeper/css/site.css"), read_file(site / "css/Site.css"));
    EXPECT_EQ(read_file(out / "deeper/img/dot.gif"), "GIF89a");
  }
}

// Each usage error says what was wrong, then gives the usage text.
TEST_F(Inspect, UsageErrorsSayWhatIsWrong) {
  const result help = inspect({"--help"});
  EXPECT_EQ(help.status, 0);
  ASSERT_TRUE(help.out.starts_with("usage: treebake-inspect archive list ")) << help.out;
  // The help text is the yardstick for the cases below: each must print exactly this after its own
  // message, to standard error and with nothing on standard output.
  const std::string usage = help.out;
  const std::string a = (work / "a.bin").string();
  const struct {
    args arguments;
    std::string problem;
  } cases[] = {
      {{}, ""},
      {{a}, "no command after " + a},
      {{"list"}, "no archive given"},
      {{a, "lst"}, "unknown command lst (list, cat, extract or verify)"},
      {{"lst", a}, "unknown command " + a + " (list, cat, extract or verify)"},
      {{a, "cat"}, "cat needs the path of an entry"},
      {{"cat", a}, "cat needs the path of an entry"},
      {{a, "extract"}, "extract needs a folder"},
      {{a, "list", "extra"}, "unexpected argument extra"},
      {{"verify", a, "extra"}, "unexpected argument extra"},
      {{a, "cat", "x", "extra"}, "unexpected argument extra"},
      {{a, "--version"}, "unknown command --version (list, cat, extract or verify)"},
  };
  // When neither of two words is a command, the first is taken for the archive and the second is
  // blamed, which is why {"lst", a} complains about the archive's path.
  for (const auto& c : cases) {
    const result r = inspect(c.arguments);
    EXPECT_EQ(r.status, 1) << c.problem;
    EXPECT_EQ(r.err, (c.problem.empty() ? "" : "treebake-inspect: " + c.problem + "\n") + usage);
    EXPECT_EQ(r.out, "");
  }
  const std::string cmake = read_file(fs::path(TREEBAKE_TEST_DATA) / ".." / "CMakeLists.txt");
  // 25 is the length of the searched text, so this is the first character of the version. The cut
  // ends at the next space, so the project line must keep a space after the version number.
  const size_t at = cmake.find("project(treebake VERSION ") + 25;
  const result version = inspect({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "treebake-inspect " + cmake.substr(at, cmake.find(' ', at) - at) + "\n");
}

// The command may come before the archive; a file named like a command is the archive.
TEST_F(Inspect, CommandBeforeTheArchive) {
  const fs::path archive = pack("a.bin", {"-binary"});
  const result listed = inspect({archive.string(), "list"});
  ASSERT_EQ(listed.status, 0);
  EXPECT_EQ(inspect({"list", archive.string()}).out, listed.out);
  EXPECT_EQ(inspect({"cat", archive.string(), "img/dot.gif"}).out, "GIF89a");
  EXPECT_EQ(inspect({"verify", archive.string()}).status, 0);
  EXPECT_EQ(inspect({"extract", archive.string(), (work / "out").string()}).status, 0);
  EXPECT_EQ(read_file(work / "out/img/dot.gif"), "GIF89a");
  fs::copy_file(archive, work / "verify");
  // Both words are commands, so the line could also mean "verify the archive named list". The run
  // starts in the work folder so that the bare name finds the copied file, and the expected
  // listing shows that the reading with the archive first wins.
  const result named = run(TREEBAKE_INSPECT, {"verify", "list"}, work, {}, work);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, listed.out);
}

TEST_F(Inspect, UnreadableInput) {
  // This has the C++ opening but a value that is no number, so it gets past a check of the opening
  // alone. The style sheet below has no opening at all, and both must end in the same message.
  write_file(work / "text.h", "const unsigned char resources[] = {\n\t0x56,0x52,zz\n};\n");
  const struct {
    args arguments;
    int status;
    const char* message;
  } cases[] = {
      {{(work / "none").string(), "list"}, 2, "cannot read"},
      {{"list", (work / "none").string()}, 2, "cannot read"},
      {{(work / "text.h").string(), "verify"}, 2, "holds no archive"},
      {{site.string() + "/css/Site.css", "list"}, 2, "holds no archive"},
  };
  for (const auto& c : cases) {
    const result r = inspect(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// One rule for both: the listing's ratio is the progress line's, rounded down.
TEST_F(Inspect, RatiosAreThoseOfTheProgressLines) {
  const fs::path folder = work / "ratios";
  for (int i = 1; i <= 12; ++i) {
    std::string text;
    char word[32], file[16];
    // File i has 40 * i words drawn from 3 * i + 1 different ones, so the twelve files differ in
    // length and in repetition and give a spread of ratios.
    for (int k = 0; k < 40 * i; ++k) {
      snprintf(word, sizeof word, "word%d ", k % (3 * i + 1));
      text += word;
    }
    snprintf(file, sizeof file, "f%d.txt", i);
    write_file(folder / file, text);
  }
  // Runs the command directly, since pack() passes -quiet and this test needs the progress lines.
  const result packed = run(TREEBAKE_COMMAND, {folder.string(), (work / "r.bin").string(), "-binary"}, work);
  ASSERT_EQ(packed.status, 0);
  const result listed = inspect({(work / "r.bin").string(), "list"});
  ASSERT_EQ(listed.status, 0);
  int rounded_up_elsewhere = 0;
  for (const std::string& line : lines_of(packed.out)) {
    unsigned n = 0, c = 0, p = 0;
    char name[64];
    // Lines of any other shape fill fewer than four fields and are passed over. The width of 63
    // leaves room for the terminator in name.
    if (sscanf(line.c_str(), "%63s %u compressed to %u (%u%%)", name, &n, &c, &p) != 4) continue;
    // Doubling the percentage before the division makes the result odd when the fraction is at
    // least one half: 2 of 3 bytes gives 400 / 3 = 133, odd, for 66.67%, while 1 of 3 gives 66,
    // even, for 33.33%.
    if (200 * c / n % 2) ++rounded_up_elsewhere;  // the fraction is one half or more
    char row[160];
    // The expected row without its entry number, which the progress line does not give; the widths
    // must match those of the listing.
    snprintf(row, sizeof row, "%12u %12u %5u%%  %s", c, n, p, name);
    EXPECT_NE(listed.out.find(row), std::string::npos) << row << "\n" << listed.out;
  }
  // If no ratio had such a fraction, rounding to the nearest would print the same numbers and the
  // checks above would prove nothing.
  EXPECT_GT(rounded_up_elsewhere, 0) << "no entry tells rounding from rounding down";
  unsigned count = 0, stored = 0, size = 0, p = 0;
  ASSERT_EQ(sscanf(lines_of(listed.out).back().c_str(), "%u entries, %u bytes stored for %u (%u%%)", &count, &stored,
                   &size, &p), 4);
  // The total line follows the same rule, applied to the sums and not to the single ratios.
  EXPECT_EQ(p, 100 * stored / size);
}

// Node and entry records of the packed site: entry 1 is Index.html, the one compressed.
struct layout {
  std::string bytes;
  uint32_t nodes, entries;
  // The mark and the node count take the first 8 bytes. node(nodes) is one past the last node,
  // which is where the entry count stands.
  size_t node(uint32_t i) const { return 8 + 8 * size_t(i); }
  // Entries are numbered from 1, and 12 is the 8-byte header plus the 4-byte entry count. With 20
  // nodes, entry 1 is at 172 and entry 2 at 184. nodes must be set before this is called.
  size_t entry(uint32_t number) const { return 12 + 8 * size_t(nodes) + 12 * size_t(number - 1); }
  // Returns the first node in table order that satisfies the test, or ~0u when none does, which
  // callers must check before using it as an index.
  uint32_t find_node(const std::function<bool(uint32_t ch, uint32_t lo, uint32_t eq, uint32_t hi)>& what) const {
    for (uint32_t i = 0; i < nodes; ++i) {
      const size_t at = node(i);
      auto field = [&](int k) {
        return uint32_t((unsigned char)bytes[at + 2 * k]) | uint32_t((unsigned char)bytes[at + 2 * k + 1]) << 8;
      };
      if (what(field(0), field(1), field(2), field(3))) return i;
    }
    return ~0u;
  }
};

TEST_F(Inspect, VerifyNamesTheFirstBrokenRule) {
  // An intact archive is the base, and each case breaks one thing in it. The positions are looked
  // up in the tables rather than fixed, so the test does not depend on how the builder lays out
  // its nodes.
  layout base;
  base.bytes = read_file(pack("a.bin", {"-binary"}));
  base.nodes = read32(base.bytes, 4);
  base.entries = read32(base.bytes, base.node(base.nodes));
  ASSERT_EQ(base.entries, 3u);
  const size_t html = base.entry(1);
  // The last field of an entry is its uncompressed size, with 0 meaning that the bytes are stored
  // as they are. The two LZF cases below need a real stream to damage.
  ASSERT_NE(read32(base.bytes, html + 8), 0u) << "index.html should be stored compressed";
  // A node with unit 0 ends a name, and its eq field then holds an entry number instead of a link.
  const uint32_t end_node = base.find_node([](uint32_t ch, uint32_t, uint32_t, uint32_t) { return ch == 0; });
  const uint32_t with_lo = base.find_node([](uint32_t ch, uint32_t lo, uint32_t, uint32_t) { return ch && lo != 0xFFFF; });
  const uint32_t leaf_unit = base.find_node([&](uint32_t ch, uint32_t lo, uint32_t, uint32_t hi) {
    return ch == 'g' && lo == 0xFFFF && hi == 0xFFFF;  // the g of "dot.gif"
  });
  ASSERT_NE(end_node, ~0u);
  ASSERT_NE(with_lo, ~0u);
  ASSERT_NE(leaf_unit, ~0u);

  // In these offsets, 2 bytes into a node is its lo link and 4 bytes its eq link; 4 bytes into an
  // entry is the stored length and 8 bytes the uncompressed size. Valid links run from 1 to nodes
  // - 1, so a link equal to the node count is the smallest one past the table.
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;
  } cases[] = {
      {"cut inside the nodes", [](std::string& b) { b.resize(20); }, "node table"},
      {"cut inside the entries", [&](std::string& b) { b.resize(base.entry(2)); }, "entry table"},
      {"node count past the limit", [](std::string& b) { write32(b, 4, 0x10000); }, "more than"},
      {"nodes without entries", [&](std::string& b) { write32(b, base.node(base.nodes), 0); }, "empty index"},
      {"link past the table", [&](std::string& b) { write16(b, base.node(with_lo) + 2, base.nodes); }, "lo link"},
      {"link to the root", [&](std::string& b) { write16(b, base.node(with_lo) + 2, 0); }, "link to the root"},
      {"a name that never ends", [&](std::string& b) { write16(b, base.node(leaf_unit) + 4, 0xFFFF); }, "never ends"},
      {"end node without an entry", [&](std::string& b) { write16(b, base.node(end_node) + 4, 9); }, "end node names entry 9"},
      {"unit not folded", [&](std::string& b) { write16(b, base.node(leaf_unit), 'G'); }, "not folded"},
      {"unit out of order", [&](std::string& b) { write16(b, base.node(with_lo), 0x20); }, "out of search order"},
      {"a node reached twice",
       [&](std::string& b) { write16(b, base.node(leaf_unit) + 4, read32(b, base.node(with_lo) + 2) & 0xFFFF); },
       "reached twice"},
      {"an unreachable node", [&](std::string& b) { write16(b, base.node(with_lo) + 2, 0xFFFF); }, "not reachable"},
      {"offset inside the tables", [&](std::string& b) { write32(b, base.entry(1), 8); }, "inside the tables"},
      {"bytes past the end", [&](std::string& b) { write32(b, base.entry(2) + 4, 1000); }, "past the end"},
      {"entries sharing bytes",
       [&](std::string& b) { write32(b, base.entry(2), read32(b, base.entry(1))); }, "share stored bytes"},
      {"recorded size too large", [&](std::string& b) { write32(b, html + 8, read32(b, html + 8) + 1); },
       "index.html): the LZF stream does not decompress"},
      {"LZF stream damaged", [&](std::string& b) { b[read32(b, html)] = char(0xFF); }, "does not decompress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one damage cannot hide or cause the message of the next.
    std::string damaged = base.bytes;
    c.damage(damaged);
    write_file(work / "damaged.bin", damaged);
    const result r = inspect({(work / "damaged.bin").string(), "verify"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Walking commands refuse what the tables break; a damaged stream is verify's alone.
    const result listed = inspect({(work / "damaged.bin").string(), "list"});
    // The wording of the message tells the two kinds apart, so a new case about a damaged stream
    // must keep "decompress" in its message, and a case about the tables must not have it.
    if (std::string(c.message).find("decompress") == std::string::npos) {
      EXPECT_EQ(listed.status, 3) << listed.out;
    }
  }

  // The wide form, intact and damaged.
  std::string wide = widened(base.bytes);
  write_file(work / "wide.bin", wide);
  result r = inspect({(work / "wide.bin").string(), "verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = inspect({(work / "wide.bin").string(), "list"});
  EXPECT_NE(r.out.find("wide form"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("img/dot.gif"), std::string::npos);
  // Wide nodes are 14 bytes with lo after the 2-byte unit, so node 3 would have it at 8 + 42 + 2 =
  // 52. widened() keeps the order of the nodes, so with_lo still names the same one.
  write32(wide, 8 + 14 * size_t(with_lo) + 2, base.nodes + 5);  // its lo link
  write_file(work / "wide.bin", wide);
  r = inspect({(work / "wide.bin").string(), "verify"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("lo link"), std::string::npos) << r.err;
}

TEST_F(Inspect, ExtractStaysInsideTheFolder) {
  // One-name archives whose units are rewritten into names that leave the folder; with
  // no siblings the index stays in order, so only extract can object.
  const struct {
    const char* file;
    const char* stored;
  } cases[] = {{"ab/evil", "../evil"}, {"xevil", "/evil"}, {"a/bb/evil", "a/../evil"}, {"ab/c", "a//c"}};
  // Each stored name has the same number of units as the file it replaces, so the end node after
  // the last unit stays correct.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    fs::remove_all(site);
    write_file(site / c.file, "payload");
    std::string archive = read_file(pack("one.bin", {"-binary"}));
    // With a single name the nodes lie in the order of its units, so unit i is at 8 + 8 * i. The
    // loop stops at the terminator and leaves the end node alone.
    for (size_t i = 0; c.stored[i]; ++i) write16(archive, 8 + 8 * i, (unsigned char)c.stored[i]);
    write_file(work / "one.bin", archive);
    // verify accepts these archives, which shows that the refusal below comes from extract's own
    // check of the names and not from a damaged index.
    ASSERT_EQ(inspect({(work / "one.bin").string(), "verify"}).status, 0);

    const fs::path out = work / "out";
    fs::remove_all(out);
    const result r = inspect({(work / "one.bin").string(), "extract", out.string()});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("would leave the folder"), std::string::npos) << r.err;
    // The folder itself must not appear, so names have to be checked before anything is created.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(work / "evil"));
  }

  // A symbolic link already in the folder is not followed.
  fs::remove_all(site);
  // The file would land in sub, which is planted below as a link to a folder elsewhere. Extraction
  // must fail there and leave the link's target empty.
  write_file(site / "sub/file.txt", "payload");
  const fs::path archive = pack("sub.bin", {"-binary"});
  const fs::path out = work / "out", outside = work / "outside";
  fs::remove_all(out);
  fs::create_directories(out);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, out / "sub");
  const result r = inspect({archive.string(), "extract", out.string()});
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(outside / "file.txt"));
}

TEST_F(Inspect, BuilderWideFormIsIntact) {
  // Past 65,535 index nodes the builder writes the wide form: 3,000 names of 30 units.
  fs::remove_all(site);
  fs::create_directories(site);
  // The names part within their digits, so each has a tail of its own: a dash, 23 letters, ".txt"
  // and an end node make 29 nodes, and 3,000 x 29 = 87,000 is past what 16-bit links can reach.
  for (int i = 0; i < 3000; ++i) {
    char name[64];
    snprintf(name, sizeof name, "f%05d-abcdefghijklmnopqrstuvw.txt", i);
    std::ofstream(site / name) << i;
  }
  const fs::path archive = pack("wide.bin", {"-binary"});
  // The length is given because the mark ends in a zero byte, where a plain literal would stop.
  ASSERT_EQ(read_file(archive).substr(0, 4), std::string("VRw\0", 4));
  result r = inspect({archive.string(), "verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = inspect({archive.string(), "list"});
  EXPECT_NE(r.out.find("3000 entries, "), std::string::npos);
  EXPECT_NE(r.out.find("wide form"), std::string::npos);
  r = inspect({archive.string(), "cat", "F02999-ABCDEFGHIJKLMNOPQRSTUVW.TXT"});
  EXPECT_EQ(r.out, "2999");
}

// put16 and put32 append, where write16 and write32 overwrite in place; the byte order is the
// same.
void put16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8 & 0xFF));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i) & 0xFF));
}

// eq is the index of the next node in the name, or, when ch is 0, the number of the entry counted
// from 1.
struct raw_node {
  uint32_t ch, lo, eq, hi;
};
struct raw_entry {
  // An uncompressed size of 0 marks bytes stored without compression.
  uint32_t data_offset, stored, uncompressed;
};
constexpr uint32_t none = 0xFFFF;

// A compact archive from its records; entry offsets count from the data area here.
std::string compact_archive(const std::vector<raw_node>& nodes, const std::vector<raw_entry>& entries,
                            const std::string& data) {
  std::string a("VRx\0", 4);
  put32(a, uint32_t(nodes.size()));
  for (const raw_node& n : nodes) {
    put16(a, n.ch);
    put16(a, n.lo);
    put16(a, n.eq);
    put16(a, n.hi);
  }
  put32(a, uint32_t(entries.size()));
  // 12 bytes of header and counts plus both tables: 2 nodes and 1 entry put the data at 12 + 16 +
  // 12 = 40. The file's offsets count from its start, so this is added to each one.
  const uint32_t data_at = uint32_t(12 + 8 * nodes.size() + 12 * entries.size());
  for (const raw_entry& e : entries) {
    put32(a, data_at + e.data_offset);
    put32(a, e.stored);
    put32(a, e.uncompressed);
  }
  return a + data;
}

// `names` one-byte entries whose names share their first `prefix` units ('a', shown as
// 'A'), each then ending in its own CJK unit (no letter case); entry j holds 'A' + j % 26.
std::string long_prefix_archive(uint32_t prefix, uint32_t names) {
  std::vector<raw_node> nodes;
  // The shared prefix is one chain in which each node leads to the next. The last one leads to
  // index prefix, where the loop below puts the first name's own unit.
  for (uint32_t i = 0; i < prefix; ++i) nodes.push_back({'a', none, i + 1, none});
  std::vector<raw_entry> entries;
  std::string data;
  for (uint32_t j = 0; j < names; ++j) {
    // Each name adds two nodes, its own unit and an end node, and the units form a chain through
    // hi in rising order. With prefix 2 and 2 names, node 2 leads to end node 3 and by hi to node
    // 4, whose end node is 5. prefix + 2 * names must stay within 16-bit links.
    const uint32_t at = uint32_t(nodes.size());
    nodes.push_back({0x4E00 + j, none, at + 1, j + 1 < names ? at + 2 : none});
    nodes.push_back({0, none, j + 1, none});
    entries.push_back({j, 1, 0});
    data.push_back(char('A' + j % 26));
  }
  return compact_archive(nodes, entries, data);
}

TEST_F(Inspect, NamesSharingALongPrefixAreCheckedInMemoryTheArchiveBounds) {
  // 4,000 names of 50,001 units that share their first 50,000: a 500 KB compact
  // archive whose names spelt out take 400 MB.
  const uint32_t prefix = 50000, names = 4000;
  write_file(work / "long.bin", long_prefix_archive(prefix, names));
  limits bound;
  // 256 MB is below the 400 MB that the names take when spelt out, so gathering them in memory
  // would fail here.
  if (address_space_limits_work) bound.address_space = 256u << 20;
  const std::string archive = (work / "long.bin").string();

  result r = inspect({archive, "verify"}, bound);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, archive + ": intact (raw form)\n");
  // The number after # counts from 0, unlike the entry numbers in end nodes, so this is the last
  // of the 4,000. 3999 % 26 is 21, and the byte is 'V'.
  r = inspect({archive, "cat", "#3999"}, bound);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(1, char('A' + 3999 % 26)));
  limits quiet = bound;
  // The listing spells out each name, about 4,000 x 50 KB or 200 MB, which would otherwise be
  // written to the scratch file and read back into a string.
  quiet.discard_output = true;
  r = inspect({archive, "list"}, quiet);
  EXPECT_EQ(r.status, 0) << r.err;
  // Each name is one segment longer than any file system takes.
  r = inspect({archive, "extract", (work / "out").string()}, bound);
  EXPECT_EQ(r.status, 5);
  // The shortened text keeps a failure readable, as the message may carry a name of 50,000
  // letters.
  EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err.substr(0, 200);
}

TEST_F(Inspect, OutOfMemoryIsSaidAsItself) {
  if (!address_space_limits_work) GTEST_SKIP() << "no address-space limit under the sanitizers";
  // One intact LZF entry of 300 MB: a literal, then back-references of 264 bytes.
  const uint32_t references = 1136364;
  // The first pair is an LZF literal run of one byte. Each E0 FF 00 is then a long back-reference,
  // 7 + 255 + 2 = 264 bytes at distance 1, which repeats the 'z'. The explicit length of 3 keeps
  // the zero byte.
  std::string stream = {'\x00', 'z'};
  for (uint32_t i = 0; i < references; ++i) stream.append("\xE0\xFF\x00", 3);
  // 1 + 264 x 1,136,364 = 300,000,097 bytes from a stream of about 3.4 MB, so the archive fits
  // well within the limit and its decompressed entry does not.
  const uint32_t size = 1 + 264 * references;
  write_file(work / "big.bin",
             compact_archive({{'z', none, 1, none}, {0, none, 1, none}}, {{0, uint32_t(stream.size()), size}}, stream));
  const std::string archive = (work / "big.bin").string();
  limits bound;
  bound.address_space = 256u << 20;
  const args commands[] = {{"verify"}, {"cat", "z"}, {"cat", "#0"}, {"extract", (work / "out").string()}};
  for (const args& command : commands) {
    SCOPED_TRACE(command[0]);
    args a = {archive};
    a.insert(a.end(), command.begin(), command.end());
    const result r = inspect(a, bound);
    EXPECT_EQ(r.status, 6);
    // The whole message is compared, so a failed allocation cannot be reported as a damaged
    // archive or a failed write.
    EXPECT_EQ(r.err, "treebake-inspect: " + archive + ": out of memory\n");
  }
  // Listing reads the sizes from the tables without decompressing, so the same limit does not
  // trouble it.
  const result listed = inspect({archive, "list"}, bound);
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The spaces after the size tie the match to the entry's row; the total line has a single space
  // there.
  EXPECT_NE(listed.out.find(std::to_string(size) + "   "), std::string::npos) << listed.out;
}

TEST_F(Inspect, HostileSourceIsReadInLinearTime) {
  // A variable name made of 700,000 copies of the D opening's own last text and a value:
  // each is a place where the values might start.
  std::string text = read_file(pack("a.d", {"-dlang"}));
  const std::string opening = "ubyte[] resources = [";
  // The replacement below cuts by length, so the text must really begin with this opening.
  ASSERT_EQ(text.compare(0, opening.size(), opening), 0);
  std::string name;
  for (int i = 0; i < 700000; ++i) name += " = [\n\t0x00,";
  // The true opening stays last, after about 7.7 MB of false ones, 11 bytes each. A reader that
  // scans on to the end from each false start would run into the time limit.
  text.replace(0, opening.size(), "ubyte[] " + name + " = [");
  write_file(work / "hostile.d", text);
  limits bound;
  bound.cpu_seconds = 3;  // far more than a linear read of 8 MB takes, far less than a quadratic one
  const result r = inspect({(work / "hostile.d").string(), "verify"}, bound);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (work / "hostile.d").string() + ": intact (D form)\n");
}

TEST_F(Inspect, SourcesWithCrLfLinesOrAByteOrderMarkAreRead) {
  const struct {
    const char* file;
    args options;
    const char* form;
  } forms[] = {{"a.h", {}, "C++"}, {"a.cs", {"-csharp"}, "C#"}, {"a.d", {"-dlang"}, "D"}, {"a.go", {"-go"}, "Go"}};
  for (const auto& f : forms) {
    const std::string lf = read_file(pack(f.file, f.options));
    std::string crlf;
    // Puts a CR before each line feed and copies the other characters unchanged.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The three bytes in front are the UTF-8 byte-order mark.
    const std::string variants[] = {crlf, "\xEF\xBB\xBF" + lf, "\xEF\xBB\xBF" + crlf};
    for (const std::string& v : variants) {
      SCOPED_TRACE(std::string(f.file) + (v[0] == '\xEF' ? " with a byte-order mark" : "") +
                   (v.find('\r') != std::string::npos ? " with CR LF" : ""));
      write_file(work / f.file, v);
      result r = inspect({(work / f.file).string(), "verify"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, (work / f.file).string() + ": intact (" + f.form + " form)\n");
      r = inspect({(work / f.file).string(), "cat", "css/site.css"});
      EXPECT_EQ(r.out, read_file(site / "css/Site.css"));
    }
  }
}

TEST_F(Inspect, AFileThatShrinksAfterOpeningIsStillRead) {
  const fs::path archive = pack("a.bin", {"-binary"});
  const std::string bytes = read_file(archive);
  // In a child: a mapped file cut short kills the process that touches the lost pages.
  const pid_t pid = fork();
  if (pid == 0) {
    // The exit codes tell the steps apart: 2 for the open, 3 for the truncation, 4 for bytes that
    // differ. The file is cut to nothing after open and before bytes() is used, so the comparison
    // holds only if open took the contents into memory.
    inspect::archive_file file;
    if (!file.open(archive.c_str())) _exit(2);
    if (truncate(archive.c_str(), 0) != 0) _exit(3);
    const tool::slice<unsigned char> view = file.bytes();
    _exit(std::string(reinterpret_cast<const char*>(view.start), size_t(view.length)) == bytes ? 0 : 4);
  }
  int w = 0;
  waitpid(pid, &w, 0);
  // Reading a mapped page past the new end of a file raises SIGBUS, which is the signal this would
  // name.
  EXPECT_TRUE(WIFEXITED(w)) << "killed by signal " << (WIFSIGNALED(w) ? WTERMSIG(w) : 0);
  EXPECT_EQ(WIFEXITED(w) ? WEXITSTATUS(w) : -1, 0);
}

TEST_F(Inspect, ExtractReplacesWhatIsPlantedAtANameAndNeverWritesIntoIt) {
  const fs::path archive = pack("a.bin", {"-binary"});
  const fs::path out = work / "out", outside = work / "outside";
  fs::create_directories(out / "css");
  fs::create_directories(outside);
  write_file(outside / "precious", "precious");
  // Opening a FIFO for writing waits until someone reads it, so extract must not open the name as
  // it finds it. If it did, the alarm in run() would end it.
  ASSERT_EQ(mkfifo((out / "index.html").c_str(), 0666), 0);                       // would block
  // A second name for the file outside: truncating or writing through it would destroy "precious",
  // while replacing the name leaves that file alone.
  ASSERT_EQ(link((outside / "precious").c_str(), (out / "css/site.css").c_str()), 0);  // would overwrite
  const bool device = mknod((out / "img").c_str(), S_IFDIR | 0777, 0) == 0 &&
                      mknod((out / "img/dot.gif").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // /dev/null
  const result r = inspect({archive.string(), "extract", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(outside / "precious"), "precious");
  EXPECT_EQ(read_file(out / "index.html"), read_file(site / "Index.html"));
  EXPECT_EQ(read_file(out / "css/site.css"), read_file(site / "css/Site.css"));
  for (const char* name : {"index.html", "css/site.css", "img/dot.gif"}) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link would not pass for a regular file. A link
    // count of 1 shows that the file is new and no longer shared with the one outside.
    ASSERT_EQ(lstat((out / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
  }
  if (device) {
    EXPECT_EQ(read_file(out / "img/dot.gif"), "GIF89a");
  }
  // The top level holds css, img and index.html.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3) << "no temporary file left";
}

TEST_F(Inspect, ListAndMessagesEscapeControlCharactersInNames) {
  fs::remove_all(site);
  // The name holds a line feed, an escape sequence that clears a terminal, and U+009B in UTF-8, a
  // control character that can begin such a sequence by itself.
  write_file(site / "a\nb\x1b[2Jc\xc2\x9b.txt", "payload");
  const fs::path archive = pack("odd.bin", {"-binary"});
  result r = inspect({archive.string(), "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each control byte is printed as \x and two digits, so the entry stays on one row. The J is
  // lower case here because the archive folds names.
  EXPECT_NE(r.out.find("  a\\x0ab\\x1b[2jc\\xc2\\x9b.txt\n"), std::string::npos) << r.out;
  r = inspect({archive.string(), "cat", "no\x1b[2Jentry"});
  EXPECT_EQ(r.status, 4);
  // The message repeats the name as it was typed, so the J keeps its case while the escape byte is
  // still made visible.
  EXPECT_NE(r.err.find("no entry no\\x1b[2Jentry\n"), std::string::npos) << r.err;
}

TEST_F(Inspect, LookupByNameNeedsNoMoreMemoryThanTheArchive) {
  if (!address_space_limits_work) GTEST_SKIP() << "no address-space limit under the sanitizers";
  // 20,000 names of 512 units sharing 511: a 600 KB archive whose names spelt out take
  // 20 MB, and more while they are gathered, than the whole process may have here.
  const uint32_t prefix = 511, names = 20000;
  write_file(work / "names.bin", long_prefix_archive(prefix, names));
  limits bound;
  // The archive and the program fit in 32 MB; names gathered as 20,000 x 512 two-byte units, about
  // 20 MB before any overhead, would not.
  bound.address_space = 32u << 20;
  // The last name sits at the end of the hi chain, so lookup has to step past the 19,999 others.
  const char16_t last = char16_t(0x4E00 + names - 1);
  // The prefix is typed in capitals though the index holds 'a', so folding is tested too. The last
  // unit is turned from UTF-16 into the UTF-8 a command line carries.
  const std::string name = std::string(prefix, 'A') + tool::string(tool::slice<char16_t>(&last, 1)).c_str();
  const result r = inspect({(work / "names.bin").string(), "cat", name}, bound);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(1, char('A' + (names - 1) % 26)));
}

TEST_F(Inspect, ExtractEndedBySignalLeavesNoTemporaryFile) {
  if (system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
  const fs::path archive = pack("a.bin", {"-binary"});
  // strace interrupts the write of the second file with the signal: that file's
  // temporary copy is on disk at that moment.
  for (const char* signal_name : {"SIGINT", "SIGTERM", "SIGHUP"}) {
    SCOPED_TRACE(signal_name);
    const fs::path out = work / "out";
    fs::remove_all(out);
    // The second write call of the process fails with EINTR as the signal arrives. That is the
    // second file's write only as long as extract writes each small file in one call and prints
    // nothing before it.
    const result r = run("strace", {"-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                                    std::string("inject=write:error=EINTR:signal=") + signal_name +
                                        ":when=2",
                                    TREEBAKE_INSPECT, archive.string(), "extract", out.string()},
                         work);
    EXPECT_NE(r.status, 0) << r.err;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      // Temporary copies are recognised by a leading dot, so this check depends on extract naming
      // them that way.
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
      files += e.is_regular_file();
    }
    // The first file was complete before the signal and stays; the interrupted one must not appear
    // under its final name.
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(Inspect, ExtractFollowsNoLinkAnotherUserPlantedInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the fault is root following another user's link";
  const fs::path archive = pack("a.bin", {"-binary"});
  const fs::path pub = work / "pub", safe = work / "safe";
  fs::create_directories(pub);
  fs::create_directories(safe);
  // World-writable with the sticky bit, so that any user can add names here but not remove those
  // of others.
  chmod(pub.c_str(), 01777);  // like /tmp
  for (const bool planted_by_root : {false, true}) {
    SCOPED_TRACE(planted_by_root ? "root's own link" : "another user's link");
    fs::remove_all(safe);
    fs::create_directories(safe);
    // Removes the link from the previous round and not the folder it points to.
    fs::remove(pub / "site");
    fs::create_directory_symlink(safe, pub / "site");
    const uid_t owner = planted_by_root ? 0 : 65534;
    // lchown changes the owner of the link itself; chown would follow it and change the target.
    ASSERT_EQ(lchown((pub / "site").c_str(), owner, owner), 0);
    // The link is the folder itself in the first case and a step on the way to it in the second,
    // and both must follow the same rule.
    for (const char* folder : {"site", "site/deeper"}) {
      const result r = inspect({archive.string(), "extract", (pub / folder).string()});
      if (planted_by_root) {
        EXPECT_EQ(r.status, 0) << r.err;
      } else {
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.err, "treebake-inspect: " + archive.string() + ": cannot open folder " + (pub / folder).string() +
                             ": Permission denied\n");
      }
    }
    // Files arrive in the link's target when root planted the link, and nothing may arrive there
    // when another user did.
    EXPECT_EQ(fs::exists(safe / "index.html"), planted_by_root);
    EXPECT_EQ(fs::exists(safe / "deeper"), planted_by_root);
  }
}

}  // namespace
