/*
 * Checks tool::mm_file, which maps a file named by a UTF-16 path, against real files on disk. Each
 * test works in its own fresh directory, writes a file through an ordinary stream, opens it by the
 * converted path and then looks at the mapped bytes, the object's public fields or errno. A failed
 * open must leave the object looking just as it does after close(). The later tests cover what the
 * system can put in the way: permissions, long names, a free descriptor 0 and a FIFO.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tool/mm_file.h"
#include "tool/ustring.h"

namespace fs = std::filesystem;

namespace {

class MmFile : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    // The directory is named after the running test, so tests do not meet each other's files;
    // clearing it first removes what an earlier run left.
    dir = fs::path(TREEBAKE_TEST_WORK) / "mm_file" /
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }

  // Writes the file under its UTF-8 name and returns the UTF-16 path for open().
  tool::ustring make(const std::string& utf8_name, const std::string& contents) {
    std::string path = dir.string() + "/" + utf8_name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are written out
    // before a test maps the file.
    std::ofstream(path, std::ios::binary) << contents;
    return tool::ustring(path.c_str());
  }

  std::string read_back(const std::string& utf8_name) {
    std::ifstream in(dir.string() + "/" + utf8_name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// A closed object holds descriptor 0, not -1, which is why open() must not keep a real descriptor
// 0.
void expect_closed(const tool::mm_file& f) {
  EXPECT_EQ(f.descriptor, 0);
  EXPECT_EQ(f.data, nullptr);
  EXPECT_EQ(f.length, 0u);
}

}  // namespace

TEST_F(MmFile, MapsASmallFileAndClosesAnyNumberOfTimes) {
  tool::ustring path = make("five.txt", "hello");
  tool::mm_file f;
  expect_closed(f);
  EXPECT_TRUE(f.read_only);
  EXPECT_TRUE(f.name.empty());

  unsigned char* p = f.open(path.c_str(), false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, f.data);
  EXPECT_EQ(f.length, 5u);
  EXPECT_NE(f.descriptor, 0);
  EXPECT_TRUE(f.read_only);
  EXPECT_TRUE(f.name.empty());  // open() leaves the name to the caller
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 5), "hello");

  f.close();
  expect_closed(f);
  f.close();
  expect_closed(f);
}

TEST_F(MmFile, NothingToMapGivesNullAndAClosedObject) {
  tool::ustring empty = make("empty.txt", "");
  tool::ustring missing((dir.string() + "/missing.txt").c_str());
  tool::ustring folder(dir.string().c_str());
  struct {
    const char* what;
    const char16_t* path;
    bool writable;
  } cases[] = {
      {"empty file", empty.c_str(), false},      {"missing file", missing.c_str(), false},
      {"missing file", missing.c_str(), true},   {"folder", folder.c_str(), false},
      {"folder", folder.c_str(), true},          {"empty path", u"", false},
      {"null path", nullptr, false},
  };
  for (const auto& c : cases) {
    tool::mm_file f;
    EXPECT_EQ(f.open(c.path, c.writable), nullptr) << c.what;
    expect_closed(f);
    // The flag follows the requested mode even when the open fails.
    EXPECT_EQ(f.read_only, !c.writable) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir / "missing.txt"));  // never created
  // Cleared first, so that ENOENT can only come from the open below.
  errno = 0;
  tool::mm_file f;
  f.open(missing.c_str());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(MmFile, AWritableMappingChangesTheFile) {
  tool::ustring path = make("data.bin", "abcdef");
  {
    tool::mm_file f;
    unsigned char* p = f.open(path.c_str(), true);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(f.read_only);
    p[0] = 'X';
    p[5] = 'Z';
  }  // the destructor unmaps and closes
  EXPECT_EQ(read_back("data.bin"), "XbcdeZ");
}

TEST_F(MmFile, AReadOnlyFileCannotBeMappedForWriting) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  tool::ustring path = make("locked.txt", "abc");
  fs::permissions(dir / "locked.txt", fs::perms::owner_read);
  tool::mm_file f;
  EXPECT_EQ(f.open(path.c_str(), true), nullptr);
  EXPECT_NE(f.open(path.c_str(), false), nullptr);
}

TEST_F(MmFile, NonAsciiAndAstralNamesOpenThroughTheirUtf8Form) {
  // "café-ñ.txt" and a grinning face (a surrogate pair in UTF-16) written as UTF-8 names.
  for (const char* name : {"caf\xc3\xa9-\xc3\xb1.txt", "\xf0\x9f\x98\x80.txt"}) {
    // The name doubles as the contents, so the mapped bytes prove that the right file was opened.
    tool::ustring path = make(name, name);
    tool::mm_file f;
    ASSERT_NE(f.open(path.c_str()), nullptr) << name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data), f.length), name);
  }
  std::u16string wide = tool::ustring(dir.string().c_str()).c_str();
  // Names the file made in the loop's second round, this time with a surrogate pair written
  // directly in UTF-16.
  wide += u"/\U0001F600.txt";
  tool::mm_file f;
  EXPECT_NE(f.open(wide.c_str()), nullptr);
}

TEST_F(MmFile, NamesLongerThan2048BytesFail) {
  make("x", "x");
  // Pad the real path with "./" so that its UTF-8 form is exactly 2047 bytes: it fits.
  std::string tail = "/x";
  std::string base = dir.string();
  std::string padded = base;
  while (padded.size() + tail.size() + 2 <= 2047) padded += "/.";
  // The loop adds two bytes at a time, so an odd byte may be left over. A 100-byte base grows to
  // 2044, the extra slash makes 2045 and the tail gives 2047.
  if (padded.size() + tail.size() < 2047) padded += "/";
  padded += tail;
  ASSERT_EQ(padded.size(), 2047u);
  tool::mm_file f;
  EXPECT_NE(f.open(tool::ustring(padded.c_str()).c_str()), nullptr);
  f.close();

  std::string too_long = "/" + padded;  // 2048 bytes and a terminator
  errno = 0;
  EXPECT_EQ(f.open(tool::ustring(too_long.c_str()).c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // The bound is on bytes, not units: 700 units of a 3-byte character.
  std::u16string euros(700, u'\u20AC');
  // 700 units would fit, but they take 2100 bytes in UTF-8.
  errno = 0;
  EXPECT_EQ(tool::wopen(euros.c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(MmFile, WorksWithStandardInputClosed) {
  tool::ustring path = make("a.txt", "abc");
  // With 0 closed, the system gives the next open the lowest free number, 0, which mm_file reads
  // as closed.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  tool::mm_file f;
  unsigned char* p = f.open(path.c_str());
  int descriptor = f.descriptor;
  f.close();
  // Standard input is put back before the checks, so a failed one does not leave later tests
  // without it.
  int restored = dup2(saved, 0);
  ::close(saved);
  ASSERT_EQ(restored, 0);
  EXPECT_NE(p, nullptr);  // the file would otherwise be skipped silently
  EXPECT_NE(descriptor, 0);
}

// A plain blocking open of a FIFO for reading waits for a writer, so a regression here would hang
// the test instead of failing it.
TEST_F(MmFile, AFifoFailsWithoutWaitingForAWriter) {
  std::string fifo = dir.string() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  tool::mm_file f;
  EXPECT_EQ(f.open(tool::ustring(fifo.c_str()).c_str()), nullptr);
  expect_closed(f);
}
