// Runs the built treebake command against folders made here and checks what it leaves
// on standard output, standard error, in its exit status and in the output file.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tool/vrx.h"

namespace fs = std::filesystem;
using args = std::vector<std::string>;

namespace {

const std::string usage =
    "usage: treebake.exe folder outfile [options]\n\n"
    "[-i \"foo/*;...\"]          include files or folders, if defined only matching items are included\n"
    "[-x \"*.ex1;*.ex2;...\"]    exclude files or folders, if defined matching items are excluded from archive\n\n"
    "[-v \"varname\"]            name of blob variable\n"
    "[-csharp]                 generates C# class with a byte[] field literal\n"
    "[-dlang]                  generates D ubyte[] literal\n"
    "[-go]                     generates Go []byte literal\n"
    "[-binary]                 generates binary file\n";
const std::string conflict = "Error: either one of: -go, -dlang, -csharp or -binary\n";
const std::string cpp_opening = "const unsigned char resources[] = {\n\t";

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q.append("'\\''");
    else q.push_back(c);
  }
  return q.append("'");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& contents) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contents;
}

// The archive bytes inside a source literal: every 0x.. value from the first value line on.
std::string literal_bytes(const std::string& source) {
  std::string bytes;
  size_t first = source.find("\t0x");
  if (first == std::string::npos) return bytes;
  for (size_t at = first + 1; at != std::string::npos; at = source.find("0x", at + 4))
    bytes += char(std::stoi(source.substr(at + 2, 2), nullptr, 16));
  return bytes;
}

std::string fetch(tool::vrx& archive, const char16_t* path) {
  tool::slice<unsigned char> s = archive.get(path);
  return std::string(reinterpret_cast<const char*>(s.start), size_t(s.length));
}

struct result {
  int status;
  std::string out, err;
};

class Command : public ::testing::Test {
 protected:
  fs::path work, site;

  void SetUp() override {
    work = fs::path(TREEBAKE_TEST_WORK) / "command" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(work);
    fs::create_directories(work);
    site = work / "site";
    write_file(site / "index.html", std::string(300, 'h'));
    write_file(site / "css/Main.css", "body { color: red }\n");
    write_file(site / "logo.gif", "GIF89a");
  }

  // Runs the command in the work folder; shell_prefix runs first in the same shell.
  result run(const args& arguments, const std::string& shell_prefix = "") {
    fs::path out = work.string() + ".stdout", err = work.string() + ".stderr";
    std::string line;
    for (const std::string& part : {std::string("cd"), shell_quoted(work.string()), std::string("&&"), shell_prefix,
                                    shell_quoted(TREEBAKE_COMMAND)})
      line.append(part).append(" ");
    for (const auto& a : arguments) line.append(shell_quoted(a)).append(" ");
    line.append(">").append(shell_quoted(out.string())).append(" 2>").append(shell_quoted(err.string()));
    std::string shell = "bash -c ";
    int w = system(shell.append(shell_quoted(line)).c_str());
    int status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return {status, read_file(out), read_file(err)};
  }

  std::string output(const std::string& name = "out.h") { return read_file(work / name); }
};

TEST_F(Command, UsageErrorsTouchNothing) {
  const args cases[] = {{}, {"site"}, {"site", "out.h", "-v"}, {"site", "out.h", "-go", "-i"},
                        {"site", "out.h", "-go", "-go", "-x"}};
  for (const auto& c : cases) {
    write_file(work / "out.h", "old");
    result r = run(c);
    EXPECT_EQ(r.status, 1) << c.size();
    EXPECT_EQ(r.err, usage) << c.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(output(), "old");
  }
}

TEST_F(Command, MoreThanOneFormIsAConflict) {
  const args cases[] = {{"-go", "-go"}, {"-cpp", "-binary"}, {"-cpp", "-cpp"}, {"-csharp", "-v", "x", "-dlang"}};
  for (const auto& c : cases) {
    write_file(work / "out.h", "old");
    args a = {"site", "out.h"};
    a.insert(a.end(), c.begin(), c.end());
    result r = run(a);
    EXPECT_EQ(r.status, 1) << c[0] << " " << c[1];
    EXPECT_EQ(r.err, conflict);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(output(), "old");
  }
}

TEST_F(Command, OptionsChooseFormAndName) {
  const std::map<std::string, args> cases = {
      {cpp_opening, {}},
      {cpp_opening, {"--go", "-GO", "-go=1", "-binary2", "extra"}},
      {cpp_opening, {"-cpp"}},
      {"const unsigned char -go[] = {\n\t", {"-v", "-go"}},
      {"const unsigned char blob[] = {\n\t", {"-v", "first", "-v", "blob"}},
      {"const unsigned char [] = {\n\t", {"-v", ""}},
      {"package main\n\nvar resources []byte = []byte {\n\t", {"-go"}},
      {"ubyte[] blob = [\n\t", {"-dlang", "-v", "blob"}},
      {"#if !KORVAN_APP_RESOURCE_SKIP\nnamespace KorvanAppResource\n", {"-csharp"}},
  };
  for (const auto& [opening, extra] : cases) {
    args a = {"site", "out.h"};
    a.insert(a.end(), extra.begin(), extra.end());
    result r = run(a);
    EXPECT_EQ(r.status, 0) << opening;
    EXPECT_EQ(output().substr(0, opening.size()), opening);
    fs::remove(work / "out.h");
  }
  run({"site", "out.cs", "-csharp", "-v", "blob"});
  EXPECT_NE(output("out.cs").find("\n\t\tpublic static readonly byte[] blob = new byte[] {\n\t0x56,"), std::string::npos);
}

TEST_F(Command, EveryFormCarriesTheBinaryArchive) {
  result binary = run({"site", "out.bin", "-binary"});
  ASSERT_EQ(binary.status, 0) << binary.err;
  std::string archive = output("out.bin");
  ASSERT_EQ(archive.substr(0, 4), std::string("VRx\0", 4));
  EXPECT_EQ(binary.out.substr(binary.out.find("-----")),
            "-----------------------------\ncompressed size " + std::to_string(archive.size()) + " bytes\n");

  EXPECT_EQ(run({"site", "named.bin", "-v", "name", "-binary"}).status, 0);
  EXPECT_EQ(output("named.bin"), archive) << "-v changed the binary form";

  const char* forms[] = {"-cpp", "-csharp", "-dlang", "-go"};
  for (const char* form : forms) {
    result r = run({"site", "out.txt", form});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.out, binary.out) << form;
    EXPECT_EQ(literal_bytes(output("out.txt")), archive) << form;
    fs::remove(work / "out.txt");
  }

  tool::vrx reader(tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(archive.data()), archive.size()));
  EXPECT_EQ(fetch(reader, u"INDEX.html"), std::string(300, 'h'));
  EXPECT_EQ(fetch(reader, u"css/main.css"), "body { color: red }\n");
  EXPECT_EQ(fetch(reader, u"logo.gif"), "GIF89a");
}

TEST_F(Command, StandardOutputAndArchiveOfOneFile) {
  fs::path one = work / "one";
  write_file(one / "A.gif", "\x01\x02\x03");
  result r = run({"one", "a.bin", "-binary"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "A.gif 3\n-----------------------------\ncompressed size 75 bytes\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(output("a.bin").size(), 75u);
}

TEST_F(Command, RepeatedIncludeKeepsTheLastList) {
  result r = run({"site", "out.bin", "-binary", "-i", "logo.gif", "-i", "*.css"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find("-----")), "css/Main.css 20\n");
  r = run({"site", "out.bin", "-binary", "-x", "*.css", "-x", "*.gif;*.html"});
  EXPECT_EQ(r.out.substr(0, r.out.find("-----")), "css/Main.css 20\n");
}

TEST_F(Command, UnchangedOutputIsLeftAlone) {
  ASSERT_EQ(run({"site", "out.h"}).status, 0);
  std::string first = output();
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (work / "out.h").c_str(), old_times, 0), 0);

  result r = run({"site", "out.h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 22), "resources not changed\n");
  struct stat st;
  ASSERT_EQ(stat((work / "out.h").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);

  write_file(site / "new.txt", "new");
  r = run({"site", "out.h"});
  EXPECT_EQ(r.out.find("not changed"), std::string::npos);
  EXPECT_NE(output(), first);
}

TEST_F(Command, EmptyExistingOutputIsRewritten) {
  for (const char* form : {"-cpp", "-binary"}) {
    write_file(work / "out", "");
    result r = run({"site", "out", form});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("not changed"), std::string::npos) << form;
    EXPECT_FALSE(output("out").empty()) << form;
  }
}

TEST_F(Command, OutputThatCannotBeOpened) {
  fs::create_directories(work / "taken");
  for (const char* path : {"missing/x.h", "taken", "taken/", ""}) {
    result r = run({"site", path});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_EQ(r.err, std::string("cannot open ") + path + " for writing\n");
  }
  EXPECT_FALSE(fs::exists(work / "missing"));
  EXPECT_TRUE(fs::is_empty(work / "taken"));
}

TEST_F(Command, OutputWithoutPermission) {
  std::string as_user;
  if (geteuid() == 0) {  // permissions do not bind the superuser: run as nobody
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    if (system((as_user + " test -w /dev/null -a -x " + shell_quoted(work.string())).c_str()) != 0)
      GTEST_SKIP() << "cannot run as another user here";
  }
  write_file(work / "locked.h", "old");
  fs::permissions(work / "locked.h", fs::perms::owner_read);
  fs::create_directories(work / "shut");
  fs::permissions(work / "shut", fs::perms::owner_read | fs::perms::owner_exec);
  if (!as_user.empty()) {
    ASSERT_EQ(lchown(work.c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(work)) {
      ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
    }
  }

  for (const char* path : {"locked.h", "shut/x.h"}) {
    result r = run({"site", path}, as_user);
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_EQ(r.err, std::string("cannot open ") + path + " for writing\n");
  }
  EXPECT_EQ(output("locked.h"), "old");
  EXPECT_EQ(run({"site", "allowed.h"}, as_user).status, 0);
  fs::permissions(work / "shut", fs::perms::owner_all);
}

// A file-size limit makes a write fail half way: the output must not become a truncated
// file that a build would then compile.
TEST_F(Command, FailedWriteLeavesNoPartialOutput) {
  std::string noise;
  for (unsigned x = 1; noise.size() < 8000;) noise += char((x = x * 1103515245 + 12345) >> 16);
  write_file(site / "noise.bin", noise);

  result r = run({"site", "out.h"}, "ulimit -f 4;");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "cannot write out.h\n");
  EXPECT_FALSE(fs::exists(work / "out.h"));

  write_file(work / "out.h", "previous output");
  r = run({"site", "out.h"}, "ulimit -f 4;");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(output(), "previous output");

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), 2u) << "a temporary file was left behind";

  if (fs::exists("/dev/full")) {
    r = run({"site", "/dev/full", "-binary"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cannot write /dev/full\n");
  }
}

TEST_F(Command, WritesThroughSymbolicLinksAndKeepsPermissions) {
  write_file(work / "real/target.h", "old");
  fs::permissions(work / "real/target.h", fs::perms(0640));
  fs::create_symlink("real/target.h", work / "link.h");
  fs::create_symlink("real/new.h", work / "dangling.h");

  EXPECT_EQ(run({"site", "link.h"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(work / "link.h"));
  EXPECT_EQ(output("real/target.h").substr(0, cpp_opening.size()), cpp_opening);
  EXPECT_EQ(fs::status(work / "real/target.h").permissions() & fs::perms::mask, fs::perms(0640));

  EXPECT_EQ(run({"site", "dangling.h"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(work / "dangling.h"));
  EXPECT_EQ(output("real/new.h"), output("real/target.h"));

  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(run({"site", "fresh.h"}).status, 0);
  EXPECT_EQ(fs::status(work / "fresh.h").permissions() & fs::perms::mask, fs::perms(0666 & ~mask));
}

TEST_F(Command, LongVariableNameIsFormattedInFull) {
  std::string name(3000, 'n');
  name += "_end";
  EXPECT_EQ(run({"site", "out.h", "-v", name}).status, 0);
  EXPECT_TRUE(output().starts_with("const unsigned char " + name + "[] = {\n\t0x56,"));
  EXPECT_EQ(run({"site", "out.cs", "-csharp", "-v", name}).status, 0);
  EXPECT_TRUE(output("out.cs").find("byte[] " + name + " = new byte[] {\n\t0x56,") != std::string::npos);
}

TEST_F(Command, FolderPastTheCompactIndexIsPackedWideWithANote) {
  fs::path big = work / "big";
  fs::create_directories(big);
  // 300 names of 240 units share almost nothing: well over 65535 index nodes.
  for (int i = 0; i < 300; ++i) {
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%03d", i);
    write_file(big / (prefix + std::string(237, char('a' + i % 26))), "x");
  }
  result r = run({"big", "out.h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("note: the archive uses the wide index form (", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_TRUE(output().starts_with("const unsigned char resources[] = {\n\t0x56,0x52,0x77,0x00,"));
  // A folder that fits the compact form prints no note.
  EXPECT_EQ(run({"site", "small.h"}).err, "");
}

}  // namespace
