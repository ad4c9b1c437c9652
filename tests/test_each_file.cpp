#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tool/each_file.h"
#include "tool/ustring.h"

namespace fs = std::filesystem;

namespace {

class EachFile : public ::testing::Test {
 protected:
  std::string root;  // UTF-8

  void SetUp() override {
    root = (fs::path(TREEBAKE_TEST_WORK) / "each_file" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name())
               .string();
    fs::remove_all(root);
    fs::create_directories(root);
  }

  void file(const std::string& relative) {
    fs::path p = fs::path(root) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << relative;
  }
  void folder(const std::string& relative) { fs::create_directories(fs::path(root) / relative); }
  void link(const std::string& target, const std::string& relative) {
    fs::create_symlink(target, fs::path(root) / relative);
  }

  // Walks root + suffix; returns the reported paths in UTF-8, in the order reported, with
  // root spelled "top".
  std::vector<std::string> walk(const std::string& suffix = "", int* count = nullptr) {
    std::vector<std::string> seen;
    tool::ustring start((root + suffix).c_str());
    int n = tool::each_file(start.chars(), [&](tool::slice<char16_t> path) {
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
  EXPECT_TRUE(std::all_of(first, first + 3, in_sub));
}

TEST_F(EachFile, EmptyMissingAndNonFolderStartsGiveZero) {
  folder("empty");
  file("plain");
  for (const char* suffix : {"/empty", "/missing", "/plain"}) {
    int count = -1;
    EXPECT_TRUE(walk(suffix, &count).empty()) << suffix;
    EXPECT_EQ(count, 0) << suffix;
  }
}

TEST_F(EachFile, KeepsTheFolderPathAsGiven) {
  file("a.txt");
  EXPECT_EQ(walk("/"), std::vector<std::string>{"top//a.txt"});
}

TEST_F(EachFile, FollowsLinksAndSkipsDanglingOnes) {
  file("real.txt");
  file("other/c.txt");
  link("real.txt", "alias.txt");
  link("nowhere.txt", "dangling.txt");
  link("other", "via");
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);  // not a folder, so reported
  EXPECT_EQ(sorted(walk()), (std::vector<std::string>{"top/alias.txt", "top/other/c.txt", "top/pipe",
                                                      "top/real.txt", "top/via/c.txt"}));
}

TEST_F(EachFile, ALinkBackUpTheTreeIsWalkedOnce) {
  file("a.txt");
  file("sub/b.txt");
  file("side/c.txt");
  link("..", "sub/up");         // to the top
  link(".", "sub/self_link");   // to itself
  link("../side", "sub/side");  // to a sibling: not a cycle, so walked
  link("../sub", "side/back");  // sub -> side -> sub: a cycle through two links
  int count = 0;
  std::vector<std::string> seen = walk("", &count);
  EXPECT_EQ(sorted(seen),
            (std::vector<std::string>{"top/a.txt", "top/side/back/b.txt", "top/side/c.txt",
                                      "top/sub/b.txt", "top/sub/side/c.txt"}));
}

TEST_F(EachFile, NonAsciiNamesArriveAsUtf16) {
  file("caf\xc3\xa9/na\xc3\xafve.txt");
  file("\xe6\x97\xa5\xe6\x9c\xac.txt");
  file("\xf0\x9f\x98\x80.txt");
  std::vector<std::u16string> seen;
  tool::ustring start(root.c_str());
  tool::each_file(start.chars(), [&](tool::slice<char16_t> path) {
    seen.emplace_back(path.start + start.length(), path.length - start.length());
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"/café/naïve.txt", u"/日本.txt", u"/\U0001F600.txt"}));
}

TEST_F(EachFile, ErrorsFromTheCallbackPassOutAndCloseTheStreams) {
  file("a/b/c/d.txt");
  tool::ustring start(root.c_str());
  size_t before = open_descriptors();
  EXPECT_THROW(tool::each_file(start.chars(), [](tool::slice<char16_t>) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_THROW(tool::each_file(start.chars(), nullptr), std::bad_function_call);
  EXPECT_EQ(open_descriptors(), before);
}
