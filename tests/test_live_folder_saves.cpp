// When the live folder packs a save: at once when the file is closed after writing or
// renamed into place, and never while a file of the burst is still open after a write,
// so that a save made in several writes is not published half done.
// ctest-label: threads
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "async_peer.h"
#include "tool/live_folder.h"
#include "vrx_fixture.h"

using namespace vrx_fixture;
using async_test::run_until;

namespace {

std::string read(const tool::live_folder& live, const std::string& name) {
  const std::shared_ptr<const tool::vrx> now = live.archive();  // the view lives while it is held
  tool::slice<unsigned char> got = now->get(name);
  return got.empty() ? "(none)" : as_string(got);
}

void write_all(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

}  // namespace

// Quiet alone would wait settle_ms (here far longer than the test waits).
TEST(LiveFolderSaves, ASaveIsPackedWhenItEnds) {
  const fs::path dir = scratch("live-saves-end");
  write_file(dir / "site.css", "a{}");
  tool::live_options options;
  options.settle_ms = options.max_delay_ms = 60000;
  tool::live_folder live(view(wide(dir.string())), options);
  ASSERT_TRUE(run_until([&] { return live.swaps() == 0 && read(live, "site.css") == "a{}"; }));

  const int fd = open((dir / "site.css").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  write_all(fd, "b{}");
  close(fd);
  EXPECT_TRUE(run_until([&] { return read(live, "site.css") == "b{}"; }, 20));

  // An editor's save: a whole file written beside it, then renamed over it.
  write_file(dir / "site.css.new", "c{}");
  ASSERT_EQ(std::rename((dir / "site.css.new").c_str(), (dir / "site.css").c_str()), 0);
  EXPECT_TRUE(run_until([&] { return read(live, "site.css") == "c{}" && read(live, "site.css.new") == "(none)"; }, 20));
}

// Written in two parts with a pause far past settle_ms between them: the first part
// alone is never served.
TEST(LiveFolderSaves, AFileStillBeingWrittenIsWaitedFor) {
  const fs::path dir = scratch("live-saves-open");
  write_file(dir / "site.css", "old{}");
  tool::live_options options;
  options.settle_ms = 1;
  options.max_delay_ms = 60000;
  tool::live_folder live(view(wide(dir.string())), options);
  // Past the first walk: a write that begins while a pack reads is not what is tested.
  write_file(dir / "ready.txt", "ready");
  ASSERT_TRUE(run_until([&] { return read(live, "ready.txt") == "ready" && read(live, "site.css") == "old{}"; }));
  const uint64_t swaps = live.swaps();

  const int fd = open((dir / "site.css").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  write_all(fd, "first half ");
  // What is packed while the file is open; the pause is what is tested, so it is slept.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read(live, "site.css"), "old{}");
  }
  EXPECT_EQ(live.swaps(), swaps);
  write_all(fd, "second half{}");
  close(fd);
  EXPECT_TRUE(run_until([&] { return read(live, "site.css") == "first half second half{}"; }));
}
