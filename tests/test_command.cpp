// Runs the built treebake command against folders made here and checks what it leaves
// on standard output, standard error, in its exit status and in the output file.
#include <gtest/gtest.h>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool/vrx.h"

namespace fs = std::filesystem;
using args = std::vector<std::string>;

namespace {

// The part of the help text up to and including the -binary line. It is kept apart from the rest
// because one test checks that --help begins with exactly this text, whatever lines come after it.
const std::string usage =
    "usage: treebake folder outfile [options]\n\n"
    "[-i \"foo/*;...\"]          include files or folders, if defined only matching items are included\n"
    "[-x \"*.ex1;*.ex2;...\"]    exclude files or folders, if defined matching items are excluded from archive\n\n"
    "[-v \"varname\"]            name of blob variable\n"
    "[-csharp]                 generates C# class with a byte[] field literal\n"
    "[-dlang]                  generates D ubyte[] literal\n"
    "[-go]                     generates Go []byte literal\n"
    "[-binary]                 generates binary file\n";
// A usage error gives the whole of --help after what was wrong.
const std::string usage_in_full =
    usage +
    "[-cpp]                    generates C++ unsigned char[] literal (the default)\n\n"
    "[-sort]                   packs each folder's names in sorted order (the default): the same bytes on every machine\n"
    "[-unsorted]               packs each folder's names in the order the system lists them, not sorted\n"
    "[-files-from \"list\"]      packs the files the list names (relative to the folder, one a line), no walk\n"
    "[-quiet]                  prints no progress lines\n"
    "[-compress]               stores name.br and name.gz beside each text, script, JSON, SVG, WebAssembly or font file\n"
    "[-d \"depfile\"]            writes a make rule listing every folder walked and file packed\n\n"
    "treebake --help | -h      prints this text\n"
    "treebake --version        prints the version\n";
// The end of a form conflict message. Such an error stops here, without the usage text that the
// other usage errors carry.
const std::string give_one = "; give one of -cpp, -csharp, -dlang, -go or -binary\n";
// How the default form begins when no -v is given. Tests compare just this opening, so they do not
// depend on the archive bytes that follow the tab.
const std::string cpp_opening = "const unsigned char resources[] = {\n\t";

// Makes one shell word of a string. Inside single quotes the shell leaves every character alone
// except the quote itself, so a quote is written as: close, escaped quote, reopen. The text it's
// becomes 'it'\''s'. An empty string becomes '', which still reaches the command as an argument.
std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q.append("'\\''");
    else q.push_back(c);
  }
  return q.append("'");
}

// Reads in binary mode so that zero bytes and line ends arrive unchanged. A file that cannot be
// opened reads as an empty string, so a test that must tell a missing file from an empty one asks
// fs::exists as well.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, so a test can name a nested file directly. An existing file is
// truncated and keeps its permissions.
void write_file(const fs::path& p, const std::string& contents) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the contents are in the file
  // before a test starts the command.
  std::ofstream(p, std::ios::binary) << contents;
}

// The archive bytes inside a source literal: every 0x.. value from the first value line on.
std::string literal_bytes(const std::string& source) {
  std::string bytes;
  // The search begins at a tab followed by 0x, which passes over the declaration in front of the
  // values. With no such line the result is empty.
  size_t first = source.find("\t0x");
  if (first == std::string::npos) return bytes;
  // Here at points to the 0 of a value, its two hex digits stand at at + 2, and the next search
  // starts behind them at at + 4. In a tab followed by 0x56,0x52 the first value is at index 1,
  // its digits at 3 and 4, and the search from 5 finds the next value at 6.
  for (size_t at = first + 1; at != std::string::npos; at = source.find("0x", at + 4))
    bytes += char(std::stoi(source.substr(at + 2, 2), nullptr, 16));
  return bytes;
}

// Looks a path up in the archive and copies the bytes by length rather than up to a zero byte, so
// binary contents compare in full.
std::string fetch(tool::vrx& archive, const char16_t* path) {
  tool::slice<unsigned char> s = archive.get(path);
  return std::string(reinterpret_cast<const char*>(s.start), size_t(s.length));
}

// What one run left behind: the exit status, or 128 plus the signal number, and the two streams in
// full.
struct result {
  int status;
  std::string out, err;
};

// Gives each test a folder of its own with the same three small files in it. There is no TearDown,
// so the files of a failed test stay for inspection until the same test runs again.
class Command : public ::testing::Test {
 protected:
  fs::path work, site;

  void SetUp() override {
    // The folder carries the test's name, so tests running at the same time in separate processes
    // do not write over one another.
    work = fs::path(TREEBAKE_TEST_WORK) / "command" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run left. Tests that close a folder open it again at their end,
    // because an ordinary user could not empty a closed one here.
    fs::remove_all(work);
    fs::create_directories(work);
    site = work / "site";
    // The sizes and names matter to the tests: 300 equal bytes compress well, Main.css has a
    // capital for lookups that ignore case, and the progress lines are expected to show 20 bytes
    // for the style sheet and 6 for the image.
    write_file(site / "index.html", std::string(300, 'h'));
    write_file(site / "css/Main.css", "body { color: red }\n");
    write_file(site / "logo.gif", "GIF89a");
  }

  // Runs the command in the work folder; shell_prefix runs first in the same shell, and
  // the command's standard output goes through pipe (such as "| cat") when one is given.
  result run(const args& arguments, const std::string& shell_prefix = "", const std::string& pipe = "") {
    // The captured streams go beside the work folder, not into it. A test that counts the entries
    // of the work folder would otherwise count them too.
    fs::path out = work.string() + ".stdout", err = work.string() + ".stderr";
    // With a pipe the shell would report the status of its last command, such as cat. Under
    // pipefail a failure of the command itself still comes through. This is a bash setting, which
    // is why the line is handed to bash below.
    std::string line = "set -o pipefail; ";
    // The finished line reads: cd 'work' && { prefix 'treebake' 'site' 'out.h' 2>'err'; } pipe
    // >'out'. The braces keep the prefix and the command in one shell, so a limit or redirection
    // set by the prefix holds for the command, and the pipe takes the output of both.
    for (const std::string& part : {std::string("cd"), shell_quoted(work.string()), std::string("&& {"), shell_prefix,
                                    shell_quoted(TREEBAKE_COMMAND)})
      line.append(part).append(" ");
    for (const auto& a : arguments) line.append(shell_quoted(a)).append(" ");
    // Standard error is redirected on the command itself, inside the braces, so it goes to its
    // file and not into the pipe. Standard output is redirected after the pipe and so catches what
    // the pipe lets through.
    line.append("2>").append(shell_quoted(err.string())).append("; } ").append(pipe);
    line.append(" >").append(shell_quoted(out.string()));
    std::string shell = "bash -c ";
    // The line is quoted a second time because system() starts a shell of its own, which must pass
    // the whole line to bash as one word.
    int w = system(shell.append(shell_quoted(line)).c_str());
    // A death by signal is turned into the number a shell would report for it, for example 137 for
    // signal 9. It can thus not be mistaken for the small exit statuses the tests expect.
    int status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return {status, read_file(out), read_file(err)};
  }

  // Reads a file by its name in the work folder. An absolute path also works, since joining it to
  // the work folder gives the absolute path itself.
  std::string output(const std::string& name = "out.h") { return read_file(work / name); }

  // The shell prefix that runs the command as a user whom permission bits bind: none for
  // an ordinary user; as root, nobody, once the work folder is handed to it. False when
  // that cannot be done here. Call it once the work folder holds its files.
  bool as_bound_user(std::string& prefix) {
    prefix.clear();
    // Permission bits already bind an ordinary user, so the empty prefix is right and nothing
    // changes hands.
    if (geteuid() != 0) return true;
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    // Tries the prefix before anything is changed. Running test through it shows that setpriv
    // works here and that the other user can get to the work folder through all the folders above
    // it.
    if (system((prefix + " test -w /dev/null -a -x " + shell_quoted(work.string())).c_str()) != 0) return false;
    // The lchown call changes a link itself and not what it points to. Files made after this call
    // still belong to root, so a test that adds some and needs them handed over calls the function
    // again.
    if (lchown(work.c_str(), 65534, 65534) != 0) return false;
    for (const auto& e : fs::recursive_directory_iterator(work))
      if (lchown(e.path().c_str(), 65534, 65534) != 0) return false;
    return true;
  }
};

// The length is given because the zero bytes would otherwise end the string after VRx. The twelve
// bytes are the four of the magic and eight zeros.
const std::string empty_archive("VRx\0\0\0\0\0\0\0\0\0", 12);

// The progress lines of a run without its closing lines.
std::string file_lines(const std::string& out) { return out.substr(0, out.find("-----")); }

// Each usage error says what was wrong, then gives the usage text; a form conflict says
// which two options clash.
TEST_F(Command, UsageErrorsSayWhatIsWrongAndTouchNothing) {
  struct expectation {
    args arguments;
    std::string err;
  };
  // The cases also fix the order of the checks. The folder and output file are looked at first,
  // then missing values and unknown options, and form conflicts last: -go -go -x is reported as a
  // missing value, not as a conflict. A conflict names the first two forms, so -cpp -binary -go
  // gives -cpp and -binary, and the same form twice counts as a conflict too.
  const expectation cases[] = {
      {{}, "no folder and no output file given\n" + usage_in_full},
      {{"site"}, "no output file given\n" + usage_in_full},
      {{"-quiet"}, "the folder and the output file come first, then the options (-quiet is an option)\n" + usage_in_full},
      {{"--quiet"}, "unknown option --quiet (did you mean -quiet?)\n" + usage_in_full},
      {{"site", "-go"}, "the folder and the output file come first, then the options (-go is an option)\n" + usage_in_full},
      // Options put first: a usage error, not a folder named "-v" (unless there is one).
      {{"-v", "web"}, "the folder and the output file come first, then the options (-v is an option)\n" + usage_in_full},
      {{"-v", "web", "site", "out.h"}, "the folder and the output file come first, then the options (-v is an option)\n" + usage_in_full},
      {{"site", "-binary", "out.bin"}, "the folder and the output file come first, then the options (-binary is an option)\n" + usage_in_full},
      {{"site", "out.h", "-v"}, "option -v needs a value\n" + usage_in_full},
      {{"site", "out.h", "-go", "-i"}, "option -i needs a value\n" + usage_in_full},
      {{"site", "out.h", "-go", "-go", "-x"}, "option -x needs a value\n" + usage_in_full},
      {{"site", "out.h", "-d"}, "option -d needs a value\n" + usage_in_full},
      {{"site", "out.h", "--quiet"}, "unknown option --quiet (did you mean -quiet?)\n" + usage_in_full},
      {{"site", "out.h", "--go"}, "unknown option --go (did you mean -go?)\n" + usage_in_full},
      {{"site", "out.h", "-qiet"}, "unknown option -qiet\n" + usage_in_full},
      {{"site", "out.h", "-z"}, "unknown option -z\n" + usage_in_full},
      {{"site", "out.h", "-GO"}, "unknown option -GO\n" + usage_in_full},
      {{"site", "out.h", "-go=1"}, "unknown option -go=1\n" + usage_in_full},
      {{"site", "out.h", "-binary2"}, "unknown option -binary2\n" + usage_in_full},
      {{"site", "out.h", "--help"}, "unknown option --help\n" + usage_in_full},
      {{"site", "out.h", "-sort", "extra"}, "unexpected argument extra\n" + usage_in_full},
      {{"site", "out.h", "-"}, "unexpected argument -\n" + usage_in_full},
      // A value missing or an option unknown is reported before a conflict.
      {{"site", "out.h", "-go", "-cpp", "-z"}, "unknown option -z\n" + usage_in_full},
      {{"site", "out.h", "-go", "-go"}, "more than one form option: -go and -go" + give_one},
      {{"site", "out.h", "-cpp", "-go"}, "more than one form option: -cpp and -go" + give_one},
      {{"site", "out.h", "-cpp", "-binary", "-go"}, "more than one form option: -cpp and -binary" + give_one},
      {{"site", "out.h", "-csharp", "-v", "x", "-dlang"}, "more than one form option: -csharp and -dlang" + give_one},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so that an output spoiled by one case cannot change the verdict
    // on the next.
    write_file(work / "out.h", "old");
    result r = run(c.arguments);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(output(), "old");
  }
}

TEST_F(Command, UsageNamesTheProgramAsItWasRun) {
  for (const char* name : {"pack-site", "/some/folder/pack-site", "./pack-site"}) {
    // The bash command exec -a sets the name the program sees as its own. The prefix stands
    // directly before the quoted path in the line that run() builds, so the two form one command.
    const std::string as_run = std::string("exec -a ") + shell_quoted(name);
    EXPECT_TRUE(run({"--help"}, as_run).out.starts_with("usage: pack-site folder outfile [options]\n")) << name;
    // Only the name on the first usage line is expected to change. The substr call cuts off the
    // old first words and keeps the rest as it is, including the later lines that begin with
    // treebake.
    EXPECT_EQ(run({"site", "out.h", "-v"}, as_run).err, "option -v needs a value\nusage: pack-site" + usage_in_full.substr(strlen("usage: treebake")));
  }
}

TEST_F(Command, OptionsChooseFormAndName) {
  const std::map<std::string, args> cases = {
      {cpp_opening, {}},
      {cpp_opening, {"-cpp"}},
      {"const unsigned char -go[] = {\n\t", {"-v", "-go"}},
      {"const unsigned char blob[] = {\n\t", {"-v", "first", "-v", "blob"}},
      {"const unsigned char [] = {\n\t", {"-v", ""}},
      {"package main\n\nvar resources []byte = []byte {\n\t", {"-go"}},
      {"ubyte[] blob = [\n\t", {"-dlang", "-v", "blob"}},
      {"#if !KORVAN_APP_RESOURCE_SKIP\nnamespace KorvanAppResource\n", {"-csharp"}},
  };
  // The word after -v is taken as its value even when it looks like an option, so -v -go gives a
  // C++ literal named -go and not a Go one. An empty name is accepted as well and leaves nothing
  // between the type and the brackets.
  for (const auto& [opening, extra] : cases) {
    args a = {"site", "out.h"};
    a.insert(a.end(), extra.begin(), extra.end());
    result r = run(a);
    EXPECT_EQ(r.status, 0) << opening;
    EXPECT_EQ(output().substr(0, opening.size()), opening);
    // Removed so that the next case has to write the file itself and cannot pass on what this one
    // left.
    fs::remove(work / "out.h");
  }
  run({"site", "out.cs", "-csharp", "-v", "blob"});
  // The C# variable stands inside a class, so it is searched for rather than expected at the
  // start. The first value 0x56 is the V that opens the archive.
  EXPECT_NE(output("out.cs").find("\n\t\tpublic static readonly byte[] blob = new byte[] {\n\t0x56,"), std::string::npos);
}

TEST_F(Command, EveryFormCarriesTheBinaryArchive) {
  // The binary form is the reference here: the other forms must decode to these same bytes.
  result binary = run({"site", "out.bin", "-binary"});
  ASSERT_EQ(binary.status, 0) << binary.err;
  std::string archive = output("out.bin");
  ASSERT_EQ(archive.substr(0, 4), std::string("VRx\0", 4));
  // The reported size is the length of the archive, which for the binary form equals the length of
  // the file.
  EXPECT_EQ(binary.out.substr(binary.out.find("-----")),
            "-----------------------------\ncompressed size " + std::to_string(archive.size()) + " bytes\n");

  EXPECT_EQ(run({"site", "named.bin", "-v", "name", "-binary"}).status, 0);
  EXPECT_EQ(output("named.bin"), archive) << "-v changed the binary form";

  const char* forms[] = {"-cpp", "-csharp", "-dlang", "-go"};
  for (const char* form : forms) {
    result r = run({"site", "out.txt", form});
    EXPECT_EQ(r.status, 0) << form;
    // The whole output must equal that of the binary run, so the size printed for a source literal
    // is also that of the archive and not of the much longer text.
    EXPECT_EQ(r.out, binary.out) << form;
    EXPECT_EQ(literal_bytes(output("out.txt")), archive) << form;
    fs::remove(work / "out.txt");
  }

  tool::vrx reader(tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(archive.data()), archive.size()));
  // The lookups use other letter case than the names on disk, INDEX.html for index.html and
  // main.css for Main.css, so they pass only if the archive ignores case.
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
  // The exact size is fixed for an archive of one three-byte file. A change to the layout shows up
  // here even if writer and reader still agree with each other.
  EXPECT_EQ(output("a.bin").size(), 75u);
}

TEST_F(Command, RepeatedOptionKeepsTheLastValue) {
  // Both patterns would select a file of their own. Since the last -i replaces the first, logo.gif
  // is gone and only the style sheet remains, found inside its subfolder.
  result r = run({"site", "out.bin", "-binary", "-i", "logo.gif", "-i", "*.css"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find("-----")), "css/Main.css 20\n");
  // The mirror of the case above: the first -x would drop the style sheet, but the second replaces
  // it and drops the other two files, so the same single line remains.
  r = run({"site", "out.bin", "-binary", "-x", "*.css", "-x", "*.gif;*.html"});
  EXPECT_EQ(r.out.substr(0, r.out.find("-----")), "css/Main.css 20\n");
  r = run({"site", "out.bin", "-binary", "-d", "first.d", "-d", "last.d"});
  EXPECT_EQ(r.status, 0);
  // The depfile given first is not even created, so the earlier value has no effect on the disk.
  EXPECT_FALSE(fs::exists(work / "first.d"));
  EXPECT_TRUE(read_file(work / "last.d").starts_with("out.bin: \\\n  site \\\n"));
}

TEST_F(Command, UnchangedOutputIsLeftAlone) {
  ASSERT_EQ(run({"site", "out.h"}).status, 0);
  std::string first = output();
  // An old access and modification time is put on the output. If the second run rewrote or
  // replaced the file, its modification time would jump to the present.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (work / "out.h").c_str(), old_times, 0), 0);

  result r = run({"site", "out.h"});
  EXPECT_EQ(r.status, 0);
  // The expected closing line is 22 characters long, counting the line feed.
  EXPECT_EQ(r.out.substr(r.out.size() - 22), "resources not changed\n");
  struct stat st;
  ASSERT_EQ(stat((work / "out.h").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);

  // One more file changes the archive, so this run has to write. It guards against a comparison
  // that calls everything unchanged.
  write_file(site / "new.txt", "new");
  r = run({"site", "out.h"});
  EXPECT_EQ(r.out.find("not changed"), std::string::npos);
  EXPECT_NE(output(), first);
}

TEST_F(Command, EmptyExistingOutputIsRewritten) {
  for (const char* form : {"-cpp", "-binary"}) {
    // An existing file of length zero has no bytes that could differ from the new contents, so a
    // comparison that stops at the end of the old file would wrongly find it equal.
    write_file(work / "out", "");
    result r = run({"site", "out", form});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("not changed"), std::string::npos) << form;
    EXPECT_FALSE(output("out").empty()) << form;
  }
}

// Found before the walk: no progress line, and the output is not written when only the
// depfile cannot be.
TEST_F(Command, OutputThatCannotBeOpened) {
  fs::create_directories(work / "taken");
  struct failure {
    args arguments;
    std::string path;
  };
  // The paths cover a missing parent folder, a folder in place of a file, the same with a slash
  // behind it, an empty name and a regular file used as a folder. The message repeats the path
  // exactly as it was given.
  const failure cases[] = {
      {{"site", "missing/x.h"}, "missing/x.h"}, {{"site", "taken"}, "taken"},
      {{"site", "taken/"}, "taken/"},           {{"site", ""}, ""},
      {{"site", "out.h", "-d", "missing/x.d"}, "missing/x.d"},
      {{"site", "out.h", "-d", "taken"}, "taken"},
      {{"site", "site/logo.gif/x.h"}, "site/logo.gif/x.h"},
  };
  for (const failure& c : cases) {
    result r = run(c.arguments);
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_EQ(r.err, "cannot open " + c.path + " for writing\n");
    EXPECT_EQ(r.out, "") << c.path;
  }
  // A missing parent folder is not created, and a failing depfile leaves no output file although
  // the output path itself was good.
  EXPECT_FALSE(fs::exists(work / "missing"));
  EXPECT_FALSE(fs::exists(work / "out.h"));
  EXPECT_TRUE(fs::is_empty(work / "taken"));
}

TEST_F(Command, OutputWithoutPermission) {
  write_file(work / "locked.h", "old");
  // The old contents and these permissions are set before as_bound_user(), which passes on
  // whatever is in the work folder at that moment. The folder shut can be entered and listed, but
  // no name can be added to it.
  fs::permissions(work / "locked.h", fs::perms::owner_read);
  fs::create_directories(work / "shut");
  fs::permissions(work / "shut", fs::perms::owner_read | fs::perms::owner_exec);
  std::string as_user;
  if (!as_bound_user(as_user)) GTEST_SKIP() << "cannot run as another user here";

  for (const char* path : {"locked.h", "shut/x.h"}) {
    result r = run({"site", path}, as_user);
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_EQ(r.err, std::string("cannot open ") + path + " for writing\n");
    EXPECT_EQ(r.out, "") << path;
  }
  EXPECT_EQ(output("locked.h"), "old");
  // The same user can write elsewhere in the work folder. The two failures above therefore come
  // from the permissions and not from the change of user.
  EXPECT_EQ(run({"site", "allowed.h"}, as_user).status, 0);
  fs::permissions(work / "shut", fs::perms::owner_all);
}

// A file-size limit makes a write fail half way: the output must not become a truncated
// file that a build would then compile.
TEST_F(Command, FailedWriteLeavesNoPartialOutput) {
  std::string noise;
  // Bits 16 to 23 of a simple generator give bytes that hardly compress, so the output must
  // outgrow the limit set below. The arithmetic is unsigned and wraps by definition, and the fixed
  // start makes the noise the same each time.
  for (unsigned x = 1; noise.size() < 8000;) noise += char((x = x * 1103515245 + 12345) >> 16);
  write_file(site / "noise.bin", noise);

  // In bash the unit of this limit is 1024 bytes, so no file may grow past 4096. Writing beyond it
  // raises SIGXFSZ, which kills a process by default, so status 2 also shows that the command
  // lives on to report the error.
  result r = run({"site", "out.h"}, "ulimit -f 4;");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "cannot write out.h\n");
  EXPECT_FALSE(fs::exists(work / "out.h"));

  write_file(work / "out.h", "previous output");
  // The same failure with an output already there: the old contents must survive in full, which
  // rules out truncating the file before the new bytes are known to fit.
  r = run({"site", "out.h"}, "ulimit -f 4;");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(output(), "previous output");

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename().string());
  // The two entries are the folder site and out.h. A third would be a leftover of the failed
  // writes.
  EXPECT_EQ(left.size(), 2u) << "a temporary file was left behind";

  // This device can be opened but refuses every write with "no space left", so the message is
  // "cannot write" and not "cannot open".
  if (fs::exists("/dev/full")) {
    r = run({"site", "/dev/full", "-binary"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cannot write /dev/full\n");
  }
}

TEST_F(Command, WritesThroughSymbolicLinksAndKeepsPermissions) {
  write_file(work / "real/target.h", "old");
  fs::permissions(work / "real/target.h", fs::perms(0640));
  // A relative link target is resolved from the folder of the link. The first link leads to an
  // existing file, the second to a name that does not exist yet in a folder that does.
  fs::create_symlink("real/target.h", work / "link.h");
  fs::create_symlink("real/new.h", work / "dangling.h");

  EXPECT_EQ(run({"site", "link.h"}).status, 0);
  // The link must still be a link afterwards. Renaming a finished file onto the given path would
  // replace the link and leave its target old.
  EXPECT_TRUE(fs::is_symlink(work / "link.h"));
  EXPECT_EQ(output("real/target.h").substr(0, cpp_opening.size()), cpp_opening);
  // The mode 0640 of the old target has to carry over to the new contents, even if they arrive in
  // a new file.
  EXPECT_EQ(fs::status(work / "real/target.h").permissions() & fs::perms::mask, fs::perms(0640));

  EXPECT_EQ(run({"site", "dangling.h"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(work / "dangling.h"));
  EXPECT_EQ(output("real/new.h"), output("real/target.h"));

  // The mask can be read only by setting it, so it is set to 0 for a moment and then put back.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(run({"site", "fresh.h"}).status, 0);
  // A new output gets the mode any newly created file would get, for example 0644 under a mask of
  // 022. A temporary file's private mode must not show through.
  EXPECT_EQ(fs::status(work / "fresh.h").permissions() & fs::perms::mask, fs::perms(0666 & ~mask));
}

TEST_F(Command, LongVariableNameIsFormattedInFull) {
  // A name of 3004 characters with a distinct end: text cut off at some fixed buffer size would
  // lose _end and what follows it.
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
    // Three digits and 237 letters make a name of 240 characters, and 300 of them make 72000. The
    // digits come first, so two names part within their first three characters and share next to
    // no beginnings.
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%03d", i);
    write_file(big / (prefix + std::string(237, char('a' + i % 26))), "x");
  }
  result r = run({"big", "out.h"});
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the note. The count on the next line then makes sure that nothing else was
  // printed.
  EXPECT_EQ(r.err.rfind("note: the archive uses the wide index form (", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // The third byte tells the two index forms apart: 0x77 is w, where the compact form has the x of
  // VRx.
  EXPECT_TRUE(output().starts_with("const unsigned char resources[] = {\n\t0x56,0x52,0x77,0x00,"));
  // A folder that fits the compact form prints no note.
  EXPECT_EQ(run({"site", "small.h"}).err, "");
}

TEST_F(Command, HelpAndVersionAlone) {
  std::smatch project;
  // The expected version is read from the project file, so raising it there needs no change here.
  // The text needs a variable of its own because the match refers into it while the cases below
  // use it.
  const std::string cmake = read_file(fs::path(TREEBAKE_TEST_DATA) / ".." / "CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(cmake, project, std::regex("project\\(treebake VERSION ([0-9.]+)")));
  const result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with(usage)) << help.out;
  for (const char* added : {"\n[-sort] ", "\n[-unsorted] ", "\n[-files-from \"list\"] ", "\n[-quiet] ", "\n[-compress] ", "\n[-d \"depfile\"] ", "\n[-cpp] "})
    EXPECT_NE(help.out.find(added), std::string::npos) << added;

  struct expectation {
    args arguments;
    int status;
    std::string out, err;
  };
  // The output of --help, checked above, serves as the expected output of -h. When --help is
  // followed by a second argument it is taken as the name of a folder, hence the status 4 of a
  // folder that cannot be opened.
  const expectation cases[] = {
      {{"-h"}, 0, help.out, ""},
      {{"--version"}, 0, "treebake " + project[1].str() + "\n", ""},
      {{"-H"}, 1, "", "unknown option -H\n" + usage_in_full},
      {{"-help"}, 1, "", "unknown option -help\n" + usage_in_full},
      // Anywhere else they are no options.
      {{"--help", "out.h"}, 4, "", "cannot open folder --help: No such file or directory\n"},
      {{"site", "out.h", "--version", "-quiet"}, 1, "", "unknown option --version\n" + usage_in_full},
  };
  for (const expectation& c : cases) {
    result r = run(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments[0];
    EXPECT_EQ(r.out, c.out) << c.arguments[0];
    EXPECT_EQ(r.err, c.err) << c.arguments[0];
  }
}

TEST_F(Command, FolderThatCannotBeOpenedFailsAndTouchesNothing) {
  // The byte e9 on its own is a Latin-1 letter and not valid UTF-8. The folder exists, so the
  // message must be about its name and not about a missing folder.
  fs::create_directories(work / "caf\xe9");
  fs::create_directories(work / "shut");
  fs::permissions(work / "shut", fs::perms::none);
  std::string as_user;
  // The answer is kept instead of skipping the test, because just one of the cases depends on
  // permissions. Root would open the closed folder in spite of its bits.
  const bool bound = as_bound_user(as_user);
  struct failure {
    args arguments;
    std::string message;
    bool needs_bound_user = false;
  };
  const failure cases[] = {
      {{"sitee", "out.h"}, "cannot open folder sitee: No such file or directory\n"},
      {{"site/logo.gif", "out.h", "-binary"}, "cannot open folder site/logo.gif: Not a directory\n"},
      {{"caf\xe9", "out.h"}, "cannot open folder caf\xe9: the name is not valid UTF-8\n"},
      {{"shut", "out.h", "-d", "out.d"}, "cannot open folder shut: Permission denied\n", true},
  };
  for (const failure& c : cases) {
    if (c.needs_bound_user && !bound) continue;
    write_file(work / "out.h", "old");
    result r = run(c.arguments, c.needs_bound_user ? as_user : "");
    EXPECT_EQ(r.status, 4) << c.message;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(output(), "old");
  }
  EXPECT_FALSE(fs::exists(work / "web"));
  // The depfile asked for in the last case must not appear either when the folder cannot be
  // opened.
  EXPECT_FALSE(fs::exists(work / "out.d"));
  // Opened again so that the next SetUp can look into the folder and remove it when the tests run
  // as an ordinary user.
  fs::permissions(work / "shut", fs::perms::owner_all);
}

TEST_F(Command, EmptyFolderOrSelectionGivesTheEmptyArchive) {
  fs::create_directories(work / "empty");
  write_file(work / "hollow/nothing.txt", "");  // chosen, but there is nothing to store
  // The warning is meant for lists that match nothing. An empty folder, or one whose only file is
  // empty, gives the same archive without a word.
  const std::string nothing_matches =
      "warning: no file in site matches the include and exclude lists, the archive is empty\n";
  struct expectation {
    args arguments;
    std::string err;
  };
  // An include list of a lone semicolon holds no pattern, yet it counts as given and so selects
  // nothing, unlike leaving out -i.
  const expectation cases[] = {
      {{"empty"}, ""},
      {{"hollow"}, ""},
      {{"site", "-i", "*.none"}, nothing_matches},
      {{"site", "-x", "*"}, nothing_matches},
      {{"site", "-i", ";"}, nothing_matches},
  };
  for (const expectation& c : cases) {
    args a = {c.arguments[0], "out.bin", "-binary"};
    a.insert(a.end(), c.arguments.begin() + 1, c.arguments.end());
    // Without this the second case would find an equal archive in place and print one line more
    // than the exact output expected below.
    fs::remove(work / "out.bin");
    result r = run(a);
    EXPECT_EQ(r.status, 0) << c.arguments[0];
    EXPECT_EQ(r.err, c.err) << c.arguments[0];
    EXPECT_EQ(r.out, "-----------------------------\ncompressed size 12 bytes\n");
    EXPECT_EQ(output("out.bin"), empty_archive);
  }
}

// Lets two texts be compared as collections of lines where the order is not under test. Repeated
// lines stay repeated, so a warning given twice is noticed.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(Command, WhatTheWalkCannotReadIsNamedOnStandardError) {
  // The progress lines of the good files are taken before any bad name is added. Later runs must
  // show these same lines and nothing for what was left out.
  const std::string packed = file_lines(run({"site", "ref.bin", "-binary"}).out);
  fs::remove(work / "ref.bin");
  write_file(site / "bad\xff.txt", "lost");
  write_file(site / "caf\xe9/inside.txt", "lost");
  // Valid sequences stay as they are; an overlong one and a line feed are escaped.
  write_file(site / "m\xc3\xa4\xc0\xafn\ny.txt", "lost");
  // The doubled backslashes stand for the escapes as printed. In the third name the valid two-byte
  // letter stays readable, while the bytes c0 and af and the line feed appear as \xc0, \xaf and
  // \x0a, so the warning stays on one line.
  std::vector<std::string> warnings = {"warning: site/bad\\xff.txt is left out: its name is not valid UTF-8",
                                       "warning: site/caf\\xe9 is left out: its name is not valid UTF-8",
                                       "warning: site/m\xc3\xa4\\xc0\\xafn\\x0ay.txt is left out: its name is not valid UTF-8"};
  std::string as_user;
  if (as_bound_user(as_user)) {
    write_file(site / "locked/inside.txt", "lost");
    write_file(site / "listed/inside.txt", "lost");
    // A folder without permissions cannot be listed, so the warning names the folder. The next one
    // can be listed but not entered, so there the warning names the file inside.
    fs::permissions(site / "locked", fs::perms::none);
    fs::permissions(site / "listed", fs::perms::owner_read);  // names readable, entries not
    warnings.push_back("warning: cannot read folder site/locked, left out");
    warnings.push_back("warning: cannot read site/listed/inside.txt, left out");
    // A non-empty prefix means the tests run as root. The two folders were made after the first
    // call and still belong to root, so the work folder is handed over once more.
    if (!as_user.empty()) {
      ASSERT_TRUE(as_bound_user(as_user));
    }
  }
  std::sort(warnings.begin(), warnings.end());

  // With -quiet the progress lines go away but the warnings must stay the same. Leaving something
  // out is not a failure, so the status is 0 both times.
  for (bool quiet : {false, true}) {
    args a = {"site", "out.bin", "-binary"};
    if (quiet) a.push_back("-quiet");
    result r = run(a, as_user);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted_lines(r.err), warnings);
    if (quiet) EXPECT_EQ(r.out, "");
    else EXPECT_EQ(sorted_lines(file_lines(r.out)), sorted_lines(packed));
  }
  fs::permissions(site / "locked", fs::perms::owner_all);
  fs::permissions(site / "listed", fs::perms::owner_all);
}

TEST_F(Command, OutputInsideTheFolderIsNotPackedIntoItself) {
  ASSERT_EQ(run({"site", "ref.bin", "-binary", "-sort"}).status, 0);
  const std::string archive = output("ref.bin");
  // The link points to a name inside the packed folder that does not exist yet. The output path
  // does not look as if it were in the folder, but the file it creates is.
  fs::create_symlink("site/css/linked.bin", work / "link.bin");
  for (const char* path : {"site/out.bin", "link.bin"}) {
    // The second round finds the output and the depfile of the first inside the folder. If either
    // were packed, the archive would differ from the reference and the run would not end with "not
    // changed".
    for (int round = 0; round < 2; ++round) {
      result r = run({"site", path, "-binary", "-sort", "-d", "site/out.d"});
      EXPECT_EQ(r.status, 0) << path;
      EXPECT_EQ(output(path), archive) << path << " round " << round;
      EXPECT_EQ(r.out.ends_with("resources not changed\n"), round == 1) << path;
    }
    // Cleared before the other output path is tried, since there the old output would be an
    // ordinary file of the folder and would rightly be packed.
    fs::remove(work / "site/out.bin");
    fs::remove(work / "site/css/linked.bin");
    fs::remove(work / "site/out.d");
  }
}

TEST_F(Command, ProgressLinesStayOutOfAnOutputOnStandardOutput) {
  const result reference = run({"site", "ref.bin", "-binary"});
  const std::string archive = output("ref.bin");
  struct expectation {
    std::string pipe;
    bool quiet;
  };
  // Standard output is a regular file in the first case and a pipe in the other two. The archive
  // has to arrive unmixed in both, with the progress lines on standard error unless -quiet drops
  // them.
  for (const expectation& c : {expectation{"", false}, expectation{"| cat", false}, expectation{"| cat", true}}) {
    args a = {"site", "/dev/stdout", "-binary"};
    if (c.quiet) a.push_back("-quiet");
    result r = run(a, "", c.pipe);
    EXPECT_EQ(r.status, 0) << c.pipe;
    EXPECT_EQ(r.out, archive) << c.pipe;
    EXPECT_EQ(r.err, c.quiet ? "" : reference.out) << c.pipe;
  }

  // Standard output appending to the output file itself: even "resources not changed"
  // would have been added to the archive.
  result r = run({"site", "ref.bin", "-binary"}, "exec >>ref.bin;");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, reference.out + "resources not changed\n");
  EXPECT_EQ(output("ref.bin"), archive);
}

bool on_tmpfs(const fs::path& p) {
  struct statfs info;
  // A path that does not exist makes statfs fail and gives false, so the caller needs no separate
  // check.
  return statfs(p.c_str(), &info) == 0 && info.f_type == 0x01021994;  // TMPFS_MAGIC
}

TEST_F(Command, SortGivesTheSameBytesWhateverTheFileSystemAndCreationOrder) {
  // Past the BMP, UTF-16 order differs from UTF-8 byte order: U+1F600 comes before U+FF21.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"b.txt", "b"},         {"Logo.png", "upper"}, {"logo.png", "lower"},
      {"a/z.txt", "z"},       {"a/A.txt", "A"},      {"\xef\xbc\xa1.txt", "fullwidth"},
      {"\xf0\x9f\x98\x80.txt", "face"}, {"a.txt", "a"},
  };
  // Folders are compared name by name and not as whole paths: the name a comes before a.txt, so
  // the contents of a come first, although . sorts before / in a plain comparison of paths.
  // Capitals come before small letters, and U+1F600 comes before U+FF21 because its first UTF-16
  // unit is d83d, which is below ff21.
  const std::string walk_order =
      "Logo.png 5\na/A.txt 1\na/z.txt 1\na.txt 1\nb.txt 1\nlogo.png 5\n\xf0\x9f\x98\x80.txt 4\n"
      "\xef\xbc\xa1.txt 9\n";
  std::vector<fs::path> roots = {work};
  // The process number keeps two runs on one machine from sharing this folder, which lies outside
  // the work folder. A folder that already exists is not used, because create_directories then
  // returns false.
  const fs::path shm = fs::path("/dev/shm") / ("treebake-sort-" + std::to_string(getpid()));
  if (on_tmpfs("/dev/shm") && fs::create_directories(shm)) roots.push_back(shm);

  std::vector<std::string> archives;
  for (const fs::path& root : roots) {
    for (bool backwards : {false, true}) {
      const fs::path tree = root / (backwards ? "backwards" : "forwards");
      for (size_t i = 0; i < files.size(); ++i) {
        // For the backward tree the index counts down from the end, so i = 0 takes the last of the
        // eight files. Creating names in another order can change the order in which a file system
        // lists them.
        const auto& [name, contents] = files[backwards ? files.size() - 1 - i : i];
        write_file(tree / name, contents);
      }
      // The -quiet run gives no order at all and so tests the default. The second letter of the
      // option tells below whether progress lines are expected.
      for (const char* sort : {"-sort", "-quiet"}) {  // sorted by default
        result r = run({tree.string(), "out.bin", "-binary", sort});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(file_lines(r.out), sort[1] == 's' ? walk_order : "") << tree;
        archives.push_back(output("out.bin"));
      }
    }
  }
  // Removed here because SetUp clears only the work folder.
  fs::remove_all(shm);
  if (roots.size() < 2) std::cerr << "no tmpfs at /dev/shm: compared one file system only\n";
  for (const std::string& a : archives) EXPECT_EQ(a, archives[0]);

  tool::vrx reader(tool::slice<unsigned char>(reinterpret_cast<const unsigned char*>(archives[0].data()),
                                              archives[0].size()));
  // Logo.png and logo.png are one name to the archive. The small letter sorts later, so its
  // contents are the ones found.
  EXPECT_EQ(fetch(reader, u"LOGO.PNG"), "lower") << "of two names equal but for case, the later one is kept";
}

TEST_F(Command, UnsortedKeepsTheOrderTheSystemListsNamesIn) {
  // Created in an order that neither sorting nor its reverse gives.
  for (const char* name : {"m.txt", "z.txt", "a.txt", "q.txt", "c.txt", "x.txt"}) write_file(work / "flat" / name, "x");
  // The expected order is read from the system itself with readdir, since it differs between file
  // systems. Each file holds one byte, hence the 1 behind each name.
  std::string listing;
  DIR* dir = opendir((work / "flat").c_str());
  ASSERT_TRUE(dir);
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') listing += std::string(e->d_name) + " 1\n";
  closedir(dir);
  // Unlike two form options, -sort and -unsorted together are no error. The later one decides.
  result r = run({"flat", "out.bin", "-binary", "-sort", "-unsorted"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(file_lines(r.out), listing);
}

TEST_F(Command, FilesFromPacksWhatTheListNamesAsTheWalkWould) {
  // Chosen by the list but excluded by -x, so the test shows that the exclude list still applies
  // to files named in a list.
  write_file(site / "css/skip.map", "left out by -x");
  write_file(site / "css.txt", "sorts after the folder css, level by level");
  write_file(site / "with space$#.txt", "odd name");
  ASSERT_EQ(run({"site", "walked.bin", "-binary", "-quiet", "-x", "*.map"}).status, 0);
  // Any order, a blank line and a name given twice: the archive the walk gives.
  write_file(work / "list", "logo.gif\ncss.txt\n\nwith space$#.txt\ncss/Main.css\ncss/skip.map\nindex.html\nlogo.gif\n");
  result r = run({"site", "listed.bin", "-binary", "-x", "*.map", "-files-from", "list", "-d", "deps.d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(output("listed.bin"), output("walked.bin"));
  // The list begins with logo.gif, so a first line for css/Main.css shows that listed names are
  // sorted by default too.
  EXPECT_TRUE(file_lines(r.out).starts_with("css/Main.css ")) << r.out;
  // Nothing was walked, so the rule names no folder but has the list itself as an input. In the
  // last name the space and the # get a backslash and the $ is doubled, as make needs them.
  EXPECT_EQ(output("deps.d"), "listed.bin: \\\n  list \\\n  site/css/Main.css \\\n  site/css.txt \\\n  site/index.html \\\n"
                              "  site/logo.gif \\\n  site/with\\ space$$\\#.txt\n");
  r = run({"site", "listed.bin", "-binary", "-unsorted", "-files-from", "list"});  // the list's order
  EXPECT_TRUE(file_lines(r.out).starts_with("logo.gif 6\ncss.txt ")) << r.out;

  // Each refused name is named with its line; nothing is written.
  write_file(work / "outside/secret.txt", "not in the folder");
  fs::create_symlink("../outside/secret.txt", site / "leak.txt");
  fs::create_symlink("../outside", site / "leaked");
  fs::create_symlink("css/Main.css", site / "inside.txt");
  write_file(site / ".git/config", "hidden");
  // A named pipe has no contents to pack, and opening one to read waits for a writer. The command
  // must refuse it without waiting.
  ASSERT_EQ(mkfifo((site / "pipe").c_str(), 0600), 0);
  const std::pair<std::string, std::string> refused[] = {
      {"../outside/secret.txt", "the name leads out of the folder"},
      {"css/../../outside/secret.txt", "the name leads out of the folder"},
      {"/etc/passwd", "the name is not relative to the folder"},
      {".git/config", "the name is hidden (a part starts with '.'), and the walk leaves such names out"},
      {"./index.html", "the name is hidden (a part starts with '.'), and the walk leaves such names out"},
      {"css//Main.css", "the name has an empty part"},
      {"css", "it is a folder, not a file"},
      {"pipe", "it is not a regular file"},
      {"missing.txt", "No such file or directory"},
      {"\xff.txt", "the name is not valid UTF-8"},
      {"tab\there\x1b[2J.txt", "No such file or directory"},
  };
  std::string list = "inside.txt\n", expected;
  int line = 2;
  for (const auto& [name, why] : refused) {
    list += name + "\n";
    std::string shown;  // control characters and bytes outside UTF-8 escaped, as on a terminal
    for (unsigned char c : name) {
      // Room for a backslash, an x, two digits and the closing zero. A tab thus appears as \x09
      // and the escape character as \x1b.
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += c < 0x20 || c == 0xff ? std::string(escaped) : std::string(1, char(c));
    }
    expected += "bad:" + std::to_string(line++) + ": cannot pack " + shown + ": " + why + "\n";
  }
  write_file(work / "bad", list);
  r = run({"site", "refused.bin", "-files-from", "bad"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, expected);
  EXPECT_FALSE(fs::exists(work / "refused.bin"));

  // Links are followed wherever they lead, as the walk follows them.
  write_file(work / "links", "leak.txt\nleaked/secret.txt\n");
  r = run({"site", "links.bin", "-binary", "-files-from", "links"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_lines(r.out).starts_with("leak.txt 17\nleaked/secret.txt 17\n")) << r.out;

  r = run({"site", "refused.bin", "-files-from", "no-such-list"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "cannot read file list no-such-list: No such file or directory\n");
  std::string as_nobody;
  if (as_bound_user(as_nobody)) {
    // As root, the files now belong to the other user, so the owner bits decide what that user can
    // read.
    fs::permissions(work / "list", fs::perms::none);
    fs::permissions(site / "index.html", fs::perms::none);
    r = run({"site", "refused.bin", "-files-from", "list"}, as_nobody);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "cannot read file list list: Permission denied\n");
    fs::permissions(work / "list", fs::perms::owner_read);
    r = run({"site", "refused.bin", "-files-from", "list"}, as_nobody);
    EXPECT_EQ(r.status, 4);
    // The blank line counts: index.html is the seventh line of the list, though the sixth name in
    // it.
    EXPECT_EQ(r.err, "list:7: cannot pack index.html: Permission denied\n");
  }
}

TEST_F(Command, DepfileListsEveryFolderWalkedAndFileChosen) {
  write_file(site / "with space$#.txt", "odd name");
  write_file(site / "empty.txt", "");  // chosen though empty: when it fills, the archive changes
  write_file(site / ".hidden", "hidden");
  write_file(site / "css/skip.map", "left out by -x");
  // Folders stand in the rule along with the files, so a name added to or removed from one of them
  // also makes the output out of date. The hidden file and the one excluded by -x are missing from
  // it.
  const std::string rule =
      "out.h: \\\n  site \\\n  site/css \\\n  site/css/Main.css \\\n  site/empty.txt \\\n"
      "  site/index.html \\\n  site/logo.gif \\\n  site/with\\ space$$\\#.txt\n";
  const args command = {"site", "out.h", "-sort", "-quiet", "-x", "*.map", "-d", "deps.d"};
  for (int round = 0; round < 2; ++round) {  // the second run leaves out.h as it was
    // Removed before both rounds, so the second round shows that the depfile is written even when
    // the output is left as it was.
    fs::remove(work / "deps.d");
    result r = run(command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(output("deps.d"), rule);
  }
  struct failure {
    std::string path, message;
  };
  std::vector<failure> failures = {{"missing/deps.d", "cannot open missing/deps.d for writing\n"}};
  const bool full = fs::exists("/dev/full");
  if (full) failures.push_back({"/dev/full", "cannot write /dev/full\n"});
  for (const failure& f : failures) {
    result r = run({"site", "other.h", "-quiet", "-d", f.path});
    EXPECT_EQ(r.status, 2) << f.path;
    EXPECT_EQ(r.err, f.message);
  }
  // A clean-up that removed any failed output would delete the device node when the tests run as
  // root.
  EXPECT_EQ(fs::exists("/dev/full"), full) << "a failed depfile write removes only a regular file";

  // make reads the names back as they are on disk: a newer one makes out.h out of date.
  write_file(work / "Makefile", "out.h:\n\t@false\ninclude deps.d\n");
  // With -q make runs no recipe and answers by its status, 0 for up to date and 1 for out of date.
  // What comes back here is the raw value of system(), so the caller takes the exit status out of
  // it.
  const auto make_sees_out_of_date = [&]() {
    return system(("cd " + shell_quoted(work.string()) + " && make -q out.h 2>&1").c_str());
  };
  const auto now = fs::file_time_type::clock::now();
  const char* inputs[] = {"site", "site/css", "site/css/Main.css", "site/empty.txt", "site/index.html",
                          "site/logo.gif", "site/with space$#.txt"};
  for (const char* input : inputs) fs::last_write_time(work / input, now - std::chrono::seconds(200));
  // The inputs are 200 seconds old and the output 100, so make finds it up to date. Below, one
  // input at a time is set to now and then put back, so each must be seen by itself.
  fs::last_write_time(work / "out.h", now - std::chrono::seconds(100));
  EXPECT_EQ(make_sees_out_of_date(), 0);
  for (const char* input : inputs) {
    fs::last_write_time(work / input, now);
    EXPECT_EQ(WEXITSTATUS(make_sees_out_of_date()), 1) << input;
    fs::last_write_time(work / input, now - std::chrono::seconds(200));
  }
}

TEST_F(Command, NamesInMessagesAndProgressLinesAreEscaped) {
  // The usual files are removed, which leaves just names with control characters, as might change
  // a terminal's title or clear its screen.
  fs::remove_all(site);
  write_file(site / "a\nb\x1b[2J.txt", "x");
  write_file(site / "Q\x1b]0;t\x07.txt", "upper");
  write_file(site / "q\x1b]0;t\x07.txt", "lower");
  // Opening a pipe to read would wait for a writer that does not come, so this also shows that the
  // walk does not hang on one.
  ASSERT_EQ(mkfifo((site / "p\x1b[2J").c_str(), 0666), 0);  // cannot be read
  const result r = run({"site", "out.bin", "-binary"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("a\\x0ab\\x1b[2J.txt 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warning: cannot read site/p\\x1b[2J, left out\n"), std::string::npos) << r.err;
  // The two names differ only in their first letter. Q sorts before q, so the later one is kept,
  // and the warning escapes both names each time it prints them.
  EXPECT_NE(r.err.find("warning: Q\\x1b]0;t\\x07.txt and q\\x1b]0;t\\x07.txt differ only in letter case, "
                       "the archive keeps q\\x1b]0;t\\x07.txt\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos);
}

TEST_F(Command, DepfileKeepsNinjaAndMakeBuildsWorking) {
  // Names each build tool reads back as themselves, and names one of them cannot: those
  // are named through links beside the depfile (both tools stat through links), so the
  // build neither breaks nor re-packs every time, and still sees each file change.
  const std::vector<std::string> kept = {"colon:x", "space x", "hash#x", "dollar$x", "per%cent", "back\\slash"};
  // A backslash is harmless in the middle of a name, as in the list above, but not at the end or
  // before a space, where it would run into the escaping of what follows.
  const std::vector<std::string> linked = {"new\nline", "cr\rx",  "tab\tx", "star*x",  "what?x", "semi;x",
                                             "pipe|x",    "amp&x",   "dq\"x",  "sq'x",    "bq`x",   "eq=x",
                                             "trail\\", "esc\\ x"};
  fs::remove_all(site);
  for (const std::string& n : kept) write_file(site / n, n);
  for (const std::string& n : linked) write_file(site / n, n);
  write_file(work / "build.ninja", "rule pack\n  command = " + shell_quoted(TREEBAKE_COMMAND) +
                                       " site out.h -quiet -d deps.d\n  depfile = deps.d\nbuild out.h: pack\n");
  // The leading minus lets make go on when deps.d does not exist, as on the first build.
  write_file(work / "Makefile", "out.h:\n\t" + shell_quoted(TREEBAKE_COMMAND) + " site out.h -quiet -d deps.d\n"
                                "-include deps.d\n");
  const std::string in_work = "cd " + shell_quoted(work.string()) + " && ";
  // Runs a build tool in the work folder and returns what it printed on both streams. The status
  // is the raw value of system(), which is 0 only for success. The capture file stands beside the
  // work folder, as in run().
  auto tool_output = [&](const std::string& command, int& status) {
    const std::string captured = work.string() + ".tool";
    status = system((in_work + command + " >" + shell_quoted(captured) + " 2>&1").c_str());
    return read_file(captured);
  };
  int status = 0;
  for (const char* build : {"ninja", "make"}) {
    SCOPED_TRACE(build);
    fs::remove(work / "deps.d");
    fs::remove(work / "out.h");
    const std::string first = tool_output(build, status);
    EXPECT_EQ(status, 0) << first;
    EXPECT_EQ(first.find("cannot be written in the depfile"), std::string::npos) << first;
    const std::string deps = output("deps.d");
    // A name that cannot be written must not appear in any form, as even a part of it could be
    // read as another file or as the end of the rule.
    for (const std::string& n : linked) EXPECT_EQ(deps.find(n), std::string::npos) << n;
    // The links are numbered from 1 in the depfile and come last in the rule. With 14 such names,
    // deps.d.links/1 is followed by a backslash and deps.d.links/14 by the plain line feed that
    // ends the rule.
    for (size_t i = 1; i <= linked.size(); ++i)
      EXPECT_NE(deps.find("  deps.d.links/" + std::to_string(i) + (i < linked.size() ? " \\\n" : "\n")),
                std::string::npos)
          << i << deps;
    // Nothing changed: nothing to do, every time.
    const std::string check = std::string(build) == "ninja" ? "ninja -n" : "make -q out.h";
    for (int round = 0; round < 2; ++round) {
      const std::string again = tool_output(check, status);
      EXPECT_EQ(status, 0) << again;
      // A dry run of ninja succeeds whether or not there is work, so its text has to be read. For
      // make the status says enough.
      if (std::string(build) == "ninja") {
        EXPECT_NE(again.find("no work to do"), std::string::npos) << again;
      }
    }
    // A change to any file packed is seen, named by the depfile or through a link.
    std::vector<std::string> all = kept;
    all.insert(all.end(), linked.begin(), linked.end());
    for (const std::string& n : all) {
      // Times are set relative to the output: ten seconds later makes the file newer, and ten
      // seconds earlier afterwards makes the build up to date again for the next name.
      const auto then = fs::last_write_time(work / "out.h");
      fs::last_write_time(site / n, then + std::chrono::seconds(10));
      const std::string dirty = tool_output(check, status);
      if (std::string(build) == "ninja") {
        EXPECT_NE(dirty.find("[1/1]"), std::string::npos) << n << dirty;
      } else {
        EXPECT_NE(status, 0) << n;
      }
      fs::last_write_time(site / n, then - std::chrono::seconds(10));
    }
  }
}

TEST_F(Command, LinksPlantedInASharedFolderAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the fault is root following another user's link";
  const uid_t other = 65534;
  // pub: sticky and world-writable, owned by root, like /tmp; theirs: the same, owned by
  // the other user; safe: root's own folder that only root may write.
  for (const char* f : {"pub", "theirs", "safe"}) fs::create_directories(work / f);
  // Set with chmod because the mode given to a new folder is cut down by the mask, and the sticky
  // bit matters to these cases.
  chmod((work / "pub").c_str(), 01777);
  chmod((work / "theirs").c_str(), 01777);
  ASSERT_EQ(chown((work / "theirs").c_str(), other, other), 0);
  chmod((work / "safe").c_str(), 0755);
  write_file(work / "safe/precious", "precious");
  auto plant = [&](const std::string& target, const std::string& at, uid_t owner) {
    // Removes the link of the case before and not its target, since fs::remove does not follow a
    // link.
    fs::remove(work / at);
    fs::create_symlink(target, work / at);
    // The owner of the link itself is what separates the cases, so it is set without following the
    // link.
    ASSERT_EQ(lchown((work / at).c_str(), owner, owner), 0);
  };
  // The expected rule for these sticky folders: a link is followed if it belongs to the user who
  // writes or to the owner of the folder it lies in, and refused otherwise. It holds for the
  // output, for a folder on the way to it and for the depfile.
  const struct {
    const char* name;
    std::string target, at;
    uid_t owner;
    args options;
    bool followed;
  } cases[] = {
      {"another user's link to a root file", (work / "safe/precious").string(), "pub/out.h", other, {}, false},
      {"another user's link to a new file", (work / "safe/created").string(), "pub/out.h", other, {}, false},
      {"another user's link as a folder", (work / "safe").string(), "pub/dir", other, {}, false},
      {"another user's link as the depfile", (work / "safe/precious").string(), "pub/deps.d", other,
       {"-d", "pub/deps.d"}, false},
      {"the writer's own link", (work / "safe/mine").string(), "pub/out.h", 0, {}, true},
      {"a link of the folder's owner", (work / "safe/theirs").string(), "theirs/out.h", other, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.target, c.at, c.owner);
    // Turns the place of the link into an output path. A link that stands for a folder gets out.h
    // added behind it, and a link that stands for the depfile is paired with a plain output that
    // is not a link.
    const std::string out_path = c.at == "pub/dir" ? "pub/dir/out.h" : c.at == "pub/deps.d" ? "pub/x.h" : c.at;
    args a = {"site", out_path, "-quiet"};
    a.insert(a.end(), c.options.begin(), c.options.end());
    const result r = run(a);
    EXPECT_EQ(read_file(work / "safe/precious"), "precious");
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::is_symlink(work / c.at));
      EXPECT_EQ(output(c.target).rfind(cpp_opening, 0), 0u) << "the link's target is replaced";
    } else {
      EXPECT_EQ(r.status, 2);
      // The message names the path that was refused: the depfile if the case gives one, otherwise
      // the output.
      EXPECT_EQ(r.err, "cannot open " + (c.options.empty() ? out_path : c.options[1]) + " for writing\n");
      // Links to names that did not exist are checked as well: nothing may have been created
      // through them in the folder that belongs to root.
      EXPECT_FALSE(fs::exists(work / "safe/created"));
      EXPECT_FALSE(fs::exists(work / "safe/out.h"));
    }
  }
}

}  // namespace
