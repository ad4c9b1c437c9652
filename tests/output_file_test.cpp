// The output file written while it is produced: compared with the existing file as long
// as they agree, replaced only from a difference on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "treebake/output_file.h"

namespace fs = std::filesystem;
using tool::slice;
using treebake::output_file;
using treebake::write_result;

namespace {

fs::path folder() {
  fs::path p = fs::path(TREEBAKE_TEST_WORK) / ("output_file." + std::to_string(getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

std::string got(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string noise(size_t n, unsigned seed) {
  std::string s(n, 0);
  unsigned x = seed;
  for (char& c : s) c = char((x = x * 1103515245 + 12345) >> 16);
  return s;
}

// Writes text through the output in pieces of the given size.
void produce(output_file& out, const std::string& text, size_t piece) {
  for (size_t at = 0; at < text.size(); at += piece)
    out.append(slice<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()) + at,
                                    std::min(piece, text.size() - at)));
}

size_t entries(const fs::path& dir) {
  return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(OutputFile, ReplacedFromTheFirstDifferenceUnchangedOnlyWhenEqual) {
  const fs::path dir = folder(), path = dir / "out.h";
  const std::string text = noise(5 << 20, 1);  // past the buffer and the compared blocks
  std::string late = text;
  late[late.size() - 3] ^= 1;
  struct {
    const char* what;
    bool exists;
    std::string before;
    write_result want;
  } cases[] = {
      {"no file", false, "", write_result::written},
      {"equal", true, text, write_result::unchanged},
      {"empty file", true, "", write_result::written},
      {"first byte differs", true, std::string("x").append(text, 1), write_result::written},
      {"differs near the end", true, late, write_result::written},
      {"shorter", true, text.substr(0, 3 << 20), write_result::written},
      {"longer", true, std::string(text).append("tail"), write_result::written},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1) << 22, size_t(100000), size_t(7)}) {
      if (piece == 7 && c.before.size() < text.size()) continue;  // slow; the large cases suffice
      fs::remove(path);
      if (c.exists) put(path, c.before);
      struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
      if (c.exists) utimensat(AT_FDCWD, path.c_str(), old_times, 0);
      {
        output_file out(path.c_str());
        produce(out, text, piece);
        EXPECT_EQ(out.finish(), c.want) << c.what << ", pieces of " << piece;
      }
      EXPECT_TRUE(got(path) == text) << c.what;
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      if (c.want == write_result::unchanged) {
        EXPECT_EQ(st.st_mtime, 1000000000) << c.what;
      }
      EXPECT_EQ(entries(dir), 1u) << c.what << ": a temporary file was left behind";
    }
  }
}

// A run that stops before finish() (a refused folder, an error) leaves the old output as
// it was, even after much of the new one was written.
TEST(OutputFile, UnfinishedRunLeavesTheOldOutput) {
  const fs::path dir = folder(), path = dir / "out.h";
  for (bool exists : {true, false}) {
    fs::remove(path);
    if (exists) put(path, "old");
    {
      output_file out(path.c_str());
      produce(out, noise(3 << 20, 2), 1 << 20);
      out.flush();
      EXPECT_EQ(entries(dir), exists ? 2u : 1u);  // the temporary file
    }
    EXPECT_EQ(fs::exists(path), exists);
    if (exists) {
      EXPECT_EQ(got(path), "old");
    }
    EXPECT_EQ(entries(dir), exists ? 1u : 0u);
  }
}

TEST(OutputFile, DevicesAreWrittenInPlace) {
  output_file out("/dev/null");
  produce(out, noise(3 << 20, 3), 1 << 20);
  EXPECT_EQ(out.finish(), write_result::written);
}

// A run ended by SIGINT, SIGTERM or SIGHUP while the new output is half written leaves
// the old output and no temporary file: the child stops there until it is signalled.
TEST(OutputFile, EndedBySignalLeavesNoTemporaryFile) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const fs::path dir = folder(), path = dir / "out.h";
    put(path, "old");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      output_file out(path.c_str());
      produce(out, noise(3 << 20, 4), 1 << 20);
      out.flush();
      const char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(entries(dir), 2u) << "the temporary file is there while the output is written";
    kill(pid, signal_number);
    int w = 0;
    waitpid(pid, &w, 0);
    EXPECT_TRUE(WIFSIGNALED(w) && WTERMSIG(w) == signal_number) << "ends as the signal asks";
    EXPECT_EQ(entries(dir), 1u);
    EXPECT_EQ(got(path), "old");
  }
}
