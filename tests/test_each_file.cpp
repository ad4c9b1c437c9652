/*
 * Runs tool::each_file over real folder trees and compares the paths, counts and errors it reports
 * with expected lists. The fixture gives a test its own root folder under TREEBAKE_TEST_WORK,
 * which the test fills with files, folders and links before it starts a walk. Results come back
 * through callbacks in UTF-16, are narrowed to UTF-8 in most tests, and have the root prefix
 * replaced by "top", so expectations don't depend on where the tree lives. Tests of the unsorted
 * walk either sort what they collect or accept more than one order, since folder order is up to
 * the file system.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tool/each_file.h"
#include "tool/ustring.h"

namespace fs = std::filesystem;

namespace {

class EachFile : public ::testing::Test {
 protected:
  // Its length in bytes is what the tests cut off reported paths, so reported paths must begin
  // with exactly this text.
  std::string root;  // UTF-8

  void SetUp() override {
    root = (fs::path(TREEBAKE_TEST_WORK) / "each_file" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name())
               .string();
    // Nothing is removed after a test, so leftovers from an earlier run are cleared here;
    // otherwise create_symlink and mkfifo would fail on names that already exist.
    fs::remove_all(root);
    fs::create_directories(root);
  }

  void file(const std::string& relative) {
    fs::path p = fs::path(root) / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // walk sees it.
    std::ofstream(p) << relative;
  }
  void folder(const std::string& relative) { fs::create_directories(fs::path(root) / relative); }
  // The target is stored as text and may not exist yet. A relative target resolves from the folder
  // that holds the link, not from root.
  void link(const std::string& target, const std::string& relative) {
    fs::create_symlink(target, fs::path(root) / relative);
  }

  // Walks root + suffix; returns the reported paths in UTF-8, in the order reported, with
  // root spelled "top".
  std::vector<std::string> walk(const std::string& suffix = "", int* count = nullptr) {
    std::vector<std::string> seen;
    tool::ustring start((root + suffix).c_str());
    int n = tool::each_file(start.chars(), [&](tool::slice<char16_t> path) {
      // The slice carries a length, so the path is converted into a string of its own before
      // c_str() is used.
      tool::string narrow;
      narrow.set(path);
      std::string s(narrow.c_str());
      EXPECT_EQ(s.compare(0, root.size(), root), 0) << s;
      seen.push_back("top" + s.substr(root.size()));
    });
    EXPECT_EQ(size_t(n), seen.size()) << "the count is the number of calls";
    if (count) *count = n;
    return seen;
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The count includes the descriptor that the iterator itself holds open. That adds the same amount
// to each call, so two counts can be compared, but one alone is not exact.
size_t open_descriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace

TEST_F(EachFile, SkipsHiddenFilesAndFolders) {
  file("a.txt");
  file(".hidden");
  file(".git/config");
  file("sub/.env");
  EXPECT_EQ(walk(), std::vector<std::string>{"top/a.txt"});
}

TEST_F(EachFile, WalksDepthFirstAndCountsEveryLevel) {
  for (const char* f : {"a", "b", "c", "sub/d", "sub/e", "sub/deeper/f"}) file(f);
  int count = 0;
  std::vector<std::string> seen = walk("", &count);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(sorted(seen), (std::vector<std::string>{"top/a", "top/b", "top/c", "top/sub/d",
                                                    "top/sub/deeper/f", "top/sub/e"}));
  // A subfolder is walked completely where it is met: its paths are contiguous.
  auto in_sub = [](const std::string& s) { return s.rfind("top/sub/", 0) == 0; };
  auto first = std::find_if(seen.begin(), seen.end(), in_sub);
  // Three is the number of files below sub: d, e and deeper/f. A walk that put off subfolders
  // could report top/c between them and fail here.
  EXPECT_TRUE(std::all_of(first, first + 3, in_sub));
}

TEST_F(EachFile, EmptyMissingAndNonFolderStartsGiveZero) {
  folder("empty");
  file("plain");
  for (const char* suffix : {"/empty", "/missing", "/plain"}) {
    // Starts at a value that a walk can't return, so the zero below has to come from walk.
    int count = -1;
    EXPECT_TRUE(walk(suffix, &count).empty()) << suffix;
    EXPECT_EQ(count, 0) << suffix;
  }
}

TEST_F(EachFile, KeepsTheFolderPathAsGiven) {
  file("a.txt");
  // The start already ends in a slash and another is still added before the name, hence the double
  // slash.
  EXPECT_EQ(walk("/"), std::vector<std::string>{"top//a.txt"});
}

TEST_F(EachFile, FollowsLinksAndSkipsDanglingOnes) {
  file("real.txt");
  file("other/c.txt");
  link("real.txt", "alias.txt");
  link("nowhere.txt", "dangling.txt");
  link("other", "via");
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);  // not a folder, so reported
  // A file is reported at every link to it; a folder is walked once, at the path met first.
  std::vector<std::string> seen = sorted(walk());
  ASSERT_EQ(seen.size(), 4u);
  // If other is met first, c.txt sorts to index 1, after alias.txt; if via is met first, it sorts
  // to index 3, last. Whichever it is gets erased, which leaves a list that doesn't depend on
  // folder order.
  EXPECT_TRUE(seen[1] == "top/other/c.txt" || seen[3] == "top/via/c.txt");
  seen.erase(seen[1] == "top/other/c.txt" ? seen.begin() + 1 : seen.begin() + 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"top/alias.txt", "top/pipe", "top/real.txt"}));
}

TEST_F(EachFile, ALinkBackUpTheTreeIsWalkedOnce) {
  file("a.txt");
  file("sub/b.txt");
  file("side/c.txt");
  link("..", "sub/up");         // to the top
  link(".", "sub/self_link");   // to itself
  link("../side", "sub/side");  // to a sibling: not a cycle, so walked
  link("../sub", "side/back");  // sub -> side -> sub: a cycle through two links
  // Every folder once, whichever path reaches it first: no cycle, no second walk.
  std::vector<std::string> names;
  // Only the last path component is compared, because c.txt may be reached as side/c.txt or
  // sub/side/c.txt, depending on which is met first.
  for (const std::string& path : walk()) names.push_back(path.substr(path.rfind('/') + 1));
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(EachFile, NonAsciiNamesArriveAsUtf16) {
  file("caf\xc3\xa9/na\xc3\xafve.txt");
  file("\xe6\x97\xa5\xe6\x9c\xac.txt");
  file("\xf0\x9f\x98\x80.txt");
  std::vector<std::u16string> seen;
  tool::ustring start(root.c_str());
  tool::each_file(start.chars(), [&](tool::slice<char16_t> path) {
    // Both lengths count UTF-16 units, so the start prefix is dropped without converting back to
    // UTF-8.
    seen.emplace_back(path.start + start.length(), path.length - start.length());
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"/café/naïve.txt", u"/日本.txt", u"/\U0001F600.txt"}));
}

TEST_F(EachFile, ErrorsFromTheCallbackPassOutAndCloseTheStreams) {
  // Nested so that the callback throws while the walk is several folders deep, where a leaked
  // stream would show up in the count.
  file("a/b/c/d.txt");
  tool::ustring start(root.c_str());
  size_t before = open_descriptors();
  EXPECT_THROW(tool::each_file(start.chars(), [](tool::slice<char16_t>) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  // nullptr makes an empty std::function, which throws only when it is called, so this also needs
  // a file to be found.
  EXPECT_THROW(tool::each_file(start.chars(), nullptr), std::bad_function_call);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(EachFile, SortedWalkTakesUtf16CodeUnitOrderAndReportsFolders) {
  // Past the BMP, UTF-16 order differs from UTF-8 byte order: U+1F600 comes before U+FF21.
  for (const char* f : {"b", "\xef\xbc\xa1", "B", "a/z", "\xf0\x9f\x98\x80", "a/A", "a.txt", "Z"}) file(f);
  tool::walk_options options;
  options.sorted = true;
  std::vector<std::string> folders, seen;
  options.entered = [&](tool::slice<char16_t> path) {
    folders.push_back("top" + std::string(tool::string(path).c_str()).substr(root.size()));
  };
  tool::ustring start(root.c_str());
  int n = tool::each_file(start.chars(), options, [&](const tool::found_file& f) {
    // Copied into a std::string because the temporary tool::string is gone after this statement.
    const std::string path = tool::string(f.path).c_str();
    seen.push_back("top" + path.substr(root.size()));
    struct stat info;
    // A failed ASSERT returns from this callback only; the walk goes on.
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(f.device, uint64_t(info.st_dev));
    EXPECT_EQ(f.inode, uint64_t(info.st_ino));
  });
  EXPECT_EQ(n, 8);
  EXPECT_EQ(seen, (std::vector<std::string>{"top/B", "top/Z", "top/a/A", "top/a/z", "top/a.txt", "top/b",
                                            "top/\xf0\x9f\x98\x80", "top/\xef\xbc\xa1"}));
  EXPECT_EQ(folders, (std::vector<std::string>{"top", "top/a"}));
}

TEST_F(EachFile, ReportsWhatItLeavesOut) {
  file("good.txt");
  // Neither FF nor a cut-off E9 sequence is valid UTF-8, so these names have no UTF-16 form. That
  // is why left_out gets its path as bytes.
  file("bad\xff.txt");
  file("caf\xe9/inside.txt");
  struct report {
    std::string path;
    int error;
    bool folder;
    // Orders by path alone, which is enough because no path is expected twice; equality compares
    // all three fields.
    bool operator<(const report& o) const { return path < o.path; }
    bool operator==(const report&) const = default;
  };
  std::vector<report> expected = {{"top/bad\xff.txt", EILSEQ, false}, {"top/caf\xe9", EILSEQ, false}};
  if (geteuid() != 0) {  // permission bits do not stop root
    file("locked/inside.txt");
    file("listed/inside.txt");
    fs::permissions(fs::path(root) / "locked", fs::perms::none);
    // Read without search permission lets the names be listed but not the entries examined, so the
    // error falls on inside.txt. With no permissions at all, the folder itself can't be opened and
    // is the one reported.
    fs::permissions(fs::path(root) / "listed", fs::perms::owner_read);
    expected.push_back({"top/locked", EACCES, true});
    expected.push_back({"top/listed/inside.txt", EACCES, false});
  }
  // Must come before cases is built, since that copies the list.
  std::sort(expected.begin(), expected.end());

  const struct {
    std::string start;
    std::vector<report> reports;
    int count;
  } cases[] = {
      {"", expected, 1},
      {"/missing", {{"top/missing", ENOENT, true}}, 0},
      {"/good.txt", {{"top/good.txt", ENOTDIR, true}}, 0},
  };
  for (const auto& c : cases) {
    std::vector<report> reports;
    tool::walk_options options;
    options.left_out = [&](tool::slice<char> path, int error, bool folder) {
      reports.push_back({"top" + std::string(path.start, size_t(path.length)).substr(root.size()), error, folder});
    };
    tool::ustring start((root + c.start).c_str());
    EXPECT_EQ(tool::each_file(start.chars(), options, [](const tool::found_file&) {}), c.count) << c.start;
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, c.reports) << c.start;
  }
  // Without this, remove_all in the next run's SetUp could not empty these folders. The checks
  // above are EXPECTs, so a mismatch still gets here.
  if (geteuid() != 0) {
    fs::permissions(fs::path(root) / "locked", fs::perms::owner_all);
    fs::permissions(fs::path(root) / "listed", fs::perms::owner_all);
  }
}

TEST_F(EachFile, LinksThatFanOutAreWalkedOncePerFolder) {
  // 23 folders, each but the last linking twice to the next: 2^22 paths to one file.
  const int levels = 22;
  for (int i = 0; i < levels; ++i) {
    folder("f" + std::to_string(i));
    link("../f" + std::to_string(i + 1), "f" + std::to_string(i) + "/a");
    link("../f" + std::to_string(i + 1), "f" + std::to_string(i) + "/b");
  }
  file("f" + std::to_string(levels) + "/end.txt");
  int reached_again = 0;
  tool::walk_options options;
  // Sorting makes a come before b in each folder, so the one path to end.txt runs through a links
  // only: /f0, then /a 22 times. The b links are tried on the way back up, when their targets have
  // been walked, and give EEXIST.
  options.sorted = true;
  options.left_out = [&](tool::slice<char>, int error, bool folder) { reached_again += error == EEXIST && folder; };
  std::vector<std::string> seen;
  tool::ustring start((root + "/f0").c_str());
  const int count = tool::each_file(start.chars(), options, [&](const tool::found_file& f) {
    seen.push_back(tool::string(f.path).c_str());
  });
  EXPECT_EQ(count, 1);
  std::string expected = root + "/f0";
  for (int i = 0; i < levels; ++i) expected += "/a";
  EXPECT_EQ(seen, std::vector<std::string>{expected + "/end.txt"});
  EXPECT_EQ(reached_again, levels) << "each b link is reported, once";
}
