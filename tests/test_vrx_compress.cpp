// ctest-label: threads
// The read and compress stage on a pool of workers: whatever the number of threads, the
// archive, the progress lines and the warnings are those of a single thread.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/lzf.h"
#include "vrx_fixture.h"

using namespace vrx_fixture;

namespace {

// Deterministic bytes: `noise` parts in 16 random, the rest one repeated phrase, so that
// the LZF ratio sweeps across the four-fifths line as noise grows.
// Numbered names, put together without operator+ (which g++ 12 warns about wrongly).
std::string numbered(const char* prefix, unsigned i, const char* suffix = "") {
  char name[64];
  snprintf(name, sizeof name, "%s%u%s", prefix, i, suffix);
  return name;
}

std::string contents(size_t n, unsigned noise, unsigned seed) {
  std::string s;
  s.reserve(n);
  unsigned x = seed * 2654435761u + 1;
  const std::string phrase = numbered("resource ", seed, ";");
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    if ((x >> 16) % 16 < noise) s += char(x >> 8);
    else s += phrase[s.size() % phrase.size()];
  }
  return s;
}

// Many files of every kind the stage tells apart: compressed, kept raw, images, empty,
// unreadable (named pipes), names equal after case folding, a few large enough to count
// against the workers' memory budget.
fs::path many_files() {
  fs::path dir = scratch("compress_many");
  for (unsigned i = 0; i < 700; ++i) {
    const fs::path folder = fs::path(numbered("d", i % 13)) / numbered("s", i % 5);
    const size_t n = i % 50 == 0 ? 300000 + i * 1000 : size_t(1 + (i * 7919) % 6000);
    const char* ext = i % 11 == 0 ? ".png" : i % 7 == 0 ? ".js" : ".txt";
    write_file(dir / folder / numbered("f", i, ext), contents(n, i % 17, i));
  }
  for (unsigned i = 0; i < 20; ++i) write_file(dir / numbered("empty", i), "");
  write_file(dir / "Case.txt", contents(500, 2, 1));
  write_file(dir / "case.TXT", contents(700, 3, 2));
  for (const char* pipe : {"d3/pipe", "d9/s2/pipe2", "zz-pipe"}) {
    fs::create_directories((dir / pipe).parent_path());
    EXPECT_EQ(mkfifo((dir / pipe).c_str(), 0644), 0);
  }
  return dir;
}

packed pack_with_threads(const fs::path& dir, const char* threads) {
  if (threads) setenv("TREEBAKE_THREADS", threads, 1);
  else unsetenv("TREEBAKE_THREADS");
  packed p = pack(dir.string());
  unsetenv("TREEBAKE_THREADS");
  return p;
}

}  // namespace

TEST(VrxCompress, ThreadCountChangesNoByteAndNoLine) {
  const fs::path dir = many_files();
  const packed one = pack_with_threads(dir, "1");
  ASSERT_EQ(one.status, tool::pack_status::ok);
  // The run is worth comparing: every kind of file reached the stage.
  EXPECT_NE(one.out.find(" compressed to "), std::string::npos);
  EXPECT_NE(one.out.find(".png "), std::string::npos);
  EXPECT_NE(one.err.find("cannot read"), std::string::npos);
  EXPECT_NE(one.err.find("differ only in letter case"), std::string::npos);
  EXPECT_GT(std::count(one.out.begin(), one.out.end(), '\n'), 700);

  // Unset, empty, 0, negative and text fall back to the core count.
  const char* const counts[] = {"2", "3", "8", "15", "64", "5000", nullptr, "", "0", "-3", "many"};
  for (const char* threads : counts) {
    const packed p = pack_with_threads(dir, threads);
    const std::string label = threads ? threads : "(unset)";
    EXPECT_EQ(p.status, one.status) << label;
    EXPECT_TRUE(p.bytes == one.bytes) << label;
    EXPECT_EQ(p.out, one.out) << label;
    EXPECT_EQ(p.err, one.err) << label;
  }
}

// The LZF length with the n + n/2 bytes of room the rule gives, 0 when it does not fit.
unsigned lzf_length(const std::string& f, std::vector<unsigned char>& out) {
  const unsigned n = unsigned(f.size());
  out.assign(n + n / 2, 0);
  return tool::lzf_compress(f.data(), n, out.data(), unsigned(out.size()));
}

// The compressor gets less output room than the n + n/2 bytes of the rule, but must take
// exactly the same decisions and produce the same streams, above all for files whose LZF
// form ends within a few bytes of four fifths of them.
TEST(VrxCompress, ChoiceIsThatOfTheFullRoom) {
  fs::path dir = scratch("compress_choice");
  std::vector<std::string> files;
  std::vector<unsigned char> out;
  unsigned near_line = 0;
  for (unsigned seed = 0; near_line < 60 && seed < 200000; ++seed) {
    const std::string f = contents(64 + seed % 3000, 3 + seed % 3, seed);
    const unsigned limit = unsigned(8 * f.size() / 10), c = lzf_length(f, out);
    const bool near = c + 8 > limit && c < limit + 8;
    if (!near && seed % 50) continue;
    near_line += near;
    files.push_back(f);
    write_file(dir / numbered("f", unsigned(files.size() - 1)), f);
  }
  for (unsigned n = 1; n <= 40; ++n) files.push_back(contents(n, n % 4, n));
  for (unsigned i = unsigned(files.size()) - 40; i < files.size(); ++i)
    write_file(dir / numbered("f", i), files[i]);
  ASSERT_EQ(near_line, 60u);

  const packed p = pack_with_threads(dir, "4");
  ASSERT_EQ(p.status, tool::pack_status::ok);
  const tool::vrx archive(p.view());  // the entries as written, offsets from the magic
  for (unsigned i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    const unsigned n = unsigned(f.size()), c = lzf_length(f, out);
    const bool pays = c != 0 && c < 8 * n / 10;
    const tool::vrx::entry& e = archive.entry_at(archive.find(wide(numbered("f", i)).c_str()));
    ASSERT_EQ(e.uncompressed_size, pays ? n : 0) << i;
    ASSERT_EQ(e.stored_size, pays ? c : n) << i;
    const unsigned char* stored = p.bytes.data() + e.offset;
    if (pays) EXPECT_EQ(memcmp(stored, out.data(), c), 0) << i;
    else EXPECT_EQ(memcmp(stored, f.data(), n), 0) << i;
  }
}
