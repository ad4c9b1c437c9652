#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tool/exe_path.h"
#include "tool/url.h"
#include "tool/utf.h"

using tool::string;
using tool::url;
using tool::ustring;

namespace {

std::string s(const string& t) { return std::string(t.c_str(), t.length()); }
std::string s(const ustring& t) { return s(tool::to_narrow(t, false)); }

std::string real(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  std::string out = r ? r : "";
  free(r);
  return out;
}

void make_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fputs("x", f);
  fclose(f);
}

// A fresh folder of files with awkward names, and a link into one of its folders.
class FileUrls : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    mkdir(TREEBAKE_TEST_WORK, 0755);
    std::string base = std::string(TREEBAKE_TEST_WORK) + "/url_file";
    mkdir(base.c_str(), 0755);
    root = base + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    system(("rm -rf '" + root + "'").c_str());
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    root = real(root);
    ASSERT_EQ(mkdir((root + "/sub dir").c_str(), 0755), 0);
    make_file(root + "/my file.txt");
    make_file(root + "/na\xC3\xAFve \xE2\x80\x94 \xC3\xBC.txt");
    make_file(root + "/\xF0\x9F\x98\x80.txt");
    make_file(root + "/sub dir/inner#1?.txt");
    ASSERT_EQ(symlink("sub dir", (root + "/link").c_str()), 0);
  }
};

}  // namespace

TEST(FileUrl, PathToFileUrl) {
  EXPECT_EQ(s(url::path_to_file_url(u"/tmp/my file.txt")), "file:///tmp/my%20file.txt");
  EXPECT_EQ(s(url::path_to_file_url(u"docs/a b.txt")), "docs/a%20b.txt");
  EXPECT_EQ(s(url::path_to_file_url(u"file:///already%20so")), "file:///already%20so");
  EXPECT_EQ(s(url::path_to_file_url(u"/\u00E9/\U0001F600#")), "file:///%C3%A9/%F0%9F%98%80%23");
  EXPECT_EQ(s(url::path_to_file_url(u"")), "");
}

TEST(FileUrl, TextsThatAreNoFileUrlComeBackUnchanged) {
  const char* texts[] = {"plain text", "http://host/x", "file:/x", "FILE:///x", "home:/x", ""};
  for (const char* t : texts) {
    EXPECT_EQ(s(url::file_url_to_path(string(t))), t);
    EXPECT_EQ(s(url::file_url_to_path(ustring(t))), t);
  }
}

TEST(FileUrl, UnresolvableFileUrlsGiveTheDecodedPath) {
  EXPECT_EQ(s(url::file_url_to_path("file:///no/such/dir/a%20b%C3%A9")), "/no/such/dir/a b\xC3\xA9");
  EXPECT_EQ(s(url::file_url_to_path(u"file:///no/such/%41")), "/no/such/A");
  // The system would stop reading at the NUL and resolve /etc/passwd instead.
  ustring cut = url::file_url_to_path("file:///etc/passwd%00.png");
  EXPECT_EQ(cut.length(), 16u);
  EXPECT_NE(s(cut), "/etc/passwd");
}

TEST_F(FileUrls, RoundTripThroughFileUrls) {
  const std::string names[] = {"my file.txt", "na\xC3\xAFve \xE2\x80\x94 \xC3\xBC.txt", "\xF0\x9F\x98\x80.txt",
                               "sub dir", "sub dir/inner#1?.txt"};
  for (const std::string& name : names) {
    std::string path = root + "/" + name;
    string file_url = url::path_to_file_url(ustring(path.c_str()));
    EXPECT_EQ(s(file_url).find(' '), std::string::npos) << s(file_url);
    EXPECT_EQ(s(url::file_url_to_path(file_url)), path) << s(file_url);
    EXPECT_EQ(s(url::file_url_to_path(ustring(file_url))), path) << s(file_url);
  }
}

TEST_F(FileUrls, LinksAndDotsAreResolved) {
  string through_link = url::path_to_file_url(ustring((root + "/link/./inner#1?.txt").c_str()));
  EXPECT_EQ(s(url::file_url_to_path(through_link)), root + "/sub dir/inner#1?.txt");
  string up = url::path_to_file_url(ustring((root + "/sub dir/../my file.txt").c_str()));
  EXPECT_EQ(s(url::file_url_to_path(up)), root + "/my file.txt");
}

TEST_F(FileUrls, PathsLongerThanAKilobyteResolve) {
  std::string path = root;
  const std::string segment(200, 'd');
  for (int i = 0; i < 7; ++i) {
    path += "/" + segment;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  make_file(path + "/f.txt");
  ASSERT_GT(path.size(), 1024u);
  // Through a link, so realpath has to write the whole long result itself.
  ASSERT_EQ(symlink((path + "/f.txt").c_str(), (root + "/long link").c_str()), 0);
  std::string link = root + "/long link";
  string file_url = string("file://") + url::escape_file_path(tool::slice<char>(link.c_str()));
  EXPECT_EQ(s(url::file_url_to_path(file_url)), path + "/f.txt");
}

namespace {
// The test programs are built into the folder that holds the scratch folder.
std::string test_program_folder() { return real(std::string(TREEBAKE_TEST_WORK) + "/..") + "/"; }
}  // namespace

TEST(ExecutableFolder, IsTheFolderOfThisProgram) {
  std::string expected = test_program_folder();
  EXPECT_EQ(s(tool::executable_folder()), expected);
  EXPECT_EQ(s(tool::detail::executable_folder_from_proc()), expected);
  EXPECT_EQ(s(tool::detail::executable_folder_from_exec_name()), expected);
}

TEST_F(FileUrls, HomeUrlsNameFilesOfTheProgramsFolder) {
  std::string folder = test_program_folder();
  ASSERT_EQ(root.compare(0, folder.size(), folder), 0) << "scratch folder outside " << folder;
  std::string inside = root.substr(folder.size());
  string home = string("home://") + url::escape_file_path(tool::slice<char>((inside + "/my file.txt").c_str()));
  EXPECT_EQ(s(url::file_url_to_path(home)), root + "/my file.txt");
  EXPECT_EQ(s(url::file_url_to_path(ustring(home))), root + "/my file.txt");

  // A ".." that stays inside, and a leading "/", are fine.
  string back_in = string("home://") + string(inside.c_str()) + "/sub%20dir/../my%20file.txt";
  EXPECT_EQ(s(url::file_url_to_path(back_in)), root + "/my file.txt");
  EXPECT_EQ(s(url::file_url_to_path("home://work/../test_url_file")), folder + "test_url_file");
  EXPECT_EQ(s(url::file_url_to_path("home:///no-such-file")), folder + "/no-such-file");
  EXPECT_EQ(s(url::file_url_to_path("home://")), folder.substr(0, folder.size() - 1));
}

TEST(HomeUrl, EscapesFromTheProgramsFolderAreRefused) {
  const char* escapes[] = {
      "home://../../etc/passwd",
      "home://..",
      "home://work/../../x",
      "home://a/./../../etc/passwd",
      "home://%2e%2e/%2E%2E/etc/passwd",
      "home://..%2f..%2fetc%2fpasswd",
      "home://work%2F..%2F..%2F..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd",
      "home://.%2e/x",
      "home://..%00/x",
      "home://x%00/../..",
  };
  for (const char* text : escapes) {
    EXPECT_EQ(s(url::file_url_to_path(text)), text);
    EXPECT_EQ(s(url::file_url_to_path(ustring(text))), text);
  }
}
