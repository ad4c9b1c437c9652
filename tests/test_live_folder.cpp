// The live folder: the packer's bytes for the same folder, kept current as it changes.
// ctest-label: threads
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async_peer.h"
#include "tool/live_folder.h"
#include "tool/printable.h"
#include "vrx_fixture.h"

using namespace vrx_fixture;
using async_test::run_until;
using tool::live_folder;
using tool::live_options;

namespace {

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What `treebake FOLDER OUT -binary` writes, with the extra options.
std::string packed_by_command(const fs::path& folder, const std::string& options = "") {
  const fs::path out = folder.parent_path() / (folder.filename().string() + ".bin");
  const std::string line = quoted(TREEBAKE_COMMAND) + " " + quoted(folder.string()) + " " + quoted(out.string()) +
                           " -binary -quiet " + options + " 2>/dev/null";
  EXPECT_EQ(system(line.c_str()), 0) << line;
  std::string bytes = read_file(out);
  fs::remove(out);
  return bytes;
}

// The snapshot as one block: what the packer writes.
std::string bytes_of(const std::shared_ptr<const tool::vrx>& a) {
  const std::vector<unsigned char> block = a->block();
  return std::string(block.begin(), block.end());
}

// The file's contents in a snapshot; "(none)" when it holds no such file.
std::string read(const std::shared_ptr<const tool::vrx>& a, const std::string& name) {
  tool::slice<unsigned char> got = a->get(name);
  return got.empty() ? "(none)" : as_string(got);
}

std::u16string wide_path(const fs::path& p) { return wide(p.string()); }

// Collects the names of every change callback on the calling thread's dispatcher.
struct changes {
  std::vector<std::vector<std::string>> calls;
  void listen(live_folder& live) {
    live.on_change([this](const tool::array<tool::ustring>& names) {
      std::vector<std::string> call;
      for (const tool::ustring& n : names) call.push_back(tool::string(n.chars()).c_str());
      calls.push_back(call);
    });
  }
  std::set<std::string> all() const {
    std::set<std::string> s;
    for (auto& c : calls) s.insert(c.begin(), c.end());
    return s;
  }
};

// prefix and the number, built so that GCC 12 sees no false overlap in operator+.
std::string numbered(const char* prefix, int n, const char* suffix = "") {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

std::string compressible(const std::string& tag, size_t n = 3000) {
  std::string s;
  while (s.size() < n) s += tag + " { margin: 0 auto; }\n";
  return s;
}

int open_descriptors() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Watches the system holds for this process's inotify instances.
int system_watches() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++n;
  }
  return n;
}

}  // namespace

// The packer's exact bytes for the same folder and options, at the start and after
// edits (so bytes kept from the last pack sit where a fresh pack puts them), with links
// out of the folder followed as the packer follows them.
TEST(LiveFolder, BytesEqualThePackersForTheSameFolder) {
  const fs::path top = scratch("live-bytes");
  const fs::path dir = top / "site", outside = top / "outside";
  write_file(dir / "index.html", compressible("<p>", 5000));
  write_file(dir / "css/site.css", compressible("body"));
  write_file(dir / "css/Site.CSS.bak", "old");
  write_file(dir / "img/a.png", compressible("png"));
  write_file(dir / "tiny.txt", "ab");
  write_file(dir / ".hidden", "never");
  write_file(dir / "empty.txt", "");
  write_file(outside / "secret.txt", compressible("secret"));
  write_file(outside / "lib/x.js", compressible("x"));
  fs::create_symlink(outside / "secret.txt", dir / "linked.txt");
  fs::create_symlink(outside / "lib", dir / "lib");
  fs::create_symlink(top / "missing", dir / "dangling.txt");

  const struct {
    const char* include;
    const char* exclude;
    bool sorted;
  } cases[] = {{"", "", false}, {"", "", true}, {"*.css;*.html;lib/*", "*.bak", true}};
  for (const auto& c : cases) {
    std::string options = c.sorted ? "" : "-unsorted";
    if (*c.include) options += std::string(" -i ") + quoted(c.include);
    if (*c.exclude) options += std::string(" -x ") + quoted(c.exclude);
    SCOPED_TRACE(options);
    live_options lo;
    lo.include = tool::ustring(c.include);
    lo.exclude = tool::ustring(c.exclude);
    lo.sorted = c.sorted;
    const std::u16string path = wide_path(dir);
    live_folder live(view(path), lo);
    EXPECT_EQ(bytes_of(live.archive()), packed_by_command(dir, options));

    // Edits and a removal of files the archive holds, which the events name alone.
    write_file(dir / "index.html", compressible("<p>2", 5000));
    ASSERT_TRUE(run_until([&] { return read(live.archive(), "index.html") == compressible("<p>2", 5000); }));
    EXPECT_EQ(bytes_of(live.archive()), packed_by_command(dir, options));
    fs::remove(dir / "img/a.png");
    ASSERT_TRUE(run_until([&] { return read(live.archive(), "img/a.png") == "(none)"; }));
    EXPECT_EQ(bytes_of(live.archive()), packed_by_command(dir, options));
    write_file(dir / "img/a.png", compressible("png"));
    write_file(dir / "index.html", compressible("<p>", 5000));

    // An edit, a new file in a new folder, a removal and a change through the link.
    write_file(dir / "css/site.css", compressible("body-2"));
    write_file(dir / "fonts/new.css", compressible("font"));
    fs::remove(dir / "tiny.txt");
    write_file(outside / "lib/x.js", compressible("x-2"));
    const std::string expected = packed_by_command(dir, options);
    EXPECT_TRUE(run_until([&] { return bytes_of(live.archive()) == expected; }));

    write_file(dir / "css/site.css", compressible("body"));  // back as it was
    write_file(dir / "tiny.txt", "ab");
    write_file(outside / "lib/x.js", compressible("x"));
    fs::remove_all(dir / "fonts");
  }
  // The snapshot never reaches past what the packer packs.
  live_folder live(view(wide_path(dir)));
  EXPECT_EQ(read(live.archive(), "linked.txt"), compressible("secret"));
  EXPECT_EQ(read(live.archive(), "../outside/secret.txt"), "(none)");
  EXPECT_EQ(read(live.archive(), ".hidden"), "(none)");
}

// The callback tells what was added, changed and removed; a file rewritten with the
// same bytes is no change.
TEST(LiveFolder, TellsTheNamesThatChanged) {
  const fs::path dir = scratch("live-names");
  write_file(dir / "a.css", "a");
  write_file(dir / "b.js", "b");
  write_file(dir / "c.txt", "c");
  live_folder live(view(wide_path(dir)));
  changes seen;
  seen.listen(live);

  write_file(dir / "a.css", "a");  // the same bytes
  write_file(dir / "b.js", "b2");
  write_file(dir / "sub/d.txt", "d");
  fs::remove(dir / "c.txt");
  ASSERT_TRUE(run_until([&] { return seen.all().size() == 3; }));
  EXPECT_EQ(seen.all(), (std::set<std::string>{"b.js", "sub/d.txt", "c.txt"}));
  EXPECT_EQ(read(live.archive(), "B.JS"), "b2");
  EXPECT_EQ(read(live.archive(), "c.txt"), "(none)");
  EXPECT_EQ(read(live.archive(), "sub/d.txt"), "d");

  // An editor's save: a temporary file renamed over the old one.
  seen.calls.clear();
  write_file(dir / ".a.css.swp", "a2");
  fs::rename(dir / ".a.css.swp", dir / "a.css");
  ASSERT_TRUE(run_until([&] { return read(live.archive(), "a.css") == "a2"; }));
  ASSERT_TRUE(run_until([&] { return !seen.calls.empty(); }));
  EXPECT_EQ(seen.all(), std::set<std::string>{"a.css"});
}

// A thousand changes in one burst are packed once or a few times (however slowly the
// machine runs, far fewer than the changes), ending in the last.
TEST(LiveFolder, ABurstOfChangesEndsInTheLastState) {
  const fs::path dir = scratch("live-burst");
  write_file(dir / "seed.txt", "seed");
  // A quiet time well above the gaps between the writes, even on a loaded machine, and
  // no deadline inside the burst.
  live_options options;
  options.settle_ms = 250;
  options.max_delay_ms = 10000;
  live_folder live(view(wide_path(dir)), options);
  changes seen;
  seen.listen(live);
  const uint64_t swaps_before = live.swaps();

  std::set<std::string> names;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    const std::string name = numbered("f", i % 250, ".css");
    write_file(dir / name, compressible(numbered("v", i), 200));
    names.insert(name);
  }
  auto last_state = [&] {
    auto a = live.archive();
    for (int f = 0; f < 250; ++f)
      if (read(a, numbered("f", f, ".css")) != compressible(numbered("v", 750 + f), 200)) return false;
    return true;
  };
  ASSERT_TRUE(run_until(last_state));
  ASSERT_TRUE(run_until([&] { return seen.all() == names; }));
  // One callback per swap, each on a heartbeat after its swap.
  ASSERT_TRUE(run_until([&] { return seen.calls.size() == live.swaps() - swaps_before; }));
  EXPECT_GE(seen.calls.size(), 1u);
  // Undisturbed: the first write, a lone save, then the rest, and perhaps the walk that
  // checks them. Every other pack needs settle_ms without an event as the watcher sees
  // it, which a loaded machine gives whenever it stalls the writer or the watcher that
  // long; each stall may cost two packs (the settled one and a lone save after it) and
  // the checking walk one more, so the bound is by the stalls the burst's time allows.
  const auto took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  const size_t stalls = size_t(took_ms) / options.settle_ms;
  EXPECT_LE(seen.calls.size(), 3 + 3 * stalls) << took_ms << " ms";
}

// Folders that come and go are watched while they are there and leave nothing behind.
TEST(LiveFolder, FoldersThatComeAndGoLeaveNoWatchBehind) {
  const fs::path dir = scratch("live-folders");
  write_file(dir / "top.txt", "top");
  live_options options;
  options.settle_ms = 1;
  live_folder live(view(wide_path(dir)), options);
  changes seen;
  seen.listen(live);  // each swap wakes the waits below
  EXPECT_EQ(live.watched_folders(), 1u);
  tool::async::dispatch::current(true);  // its loop's descriptors are no leak
  const int descriptors = open_descriptors();
  const int watches = system_watches();
  EXPECT_EQ(watches, 2);  // one for the folder's changes, one for the ends of its saves

  for (int i = 0; i < 100; ++i) {
    const std::string tag = std::to_string(i);
    write_file(dir / "sub/deep/x.txt", tag);
    ASSERT_TRUE(run_until([&] { return read(live.archive(), "sub/deep/x.txt") == tag; })) << i;
    // Written into the folder only once the live folder watches it.
    write_file(dir / "sub/y.txt", tag);
    ASSERT_TRUE(run_until([&] { return read(live.archive(), "sub/y.txt") == tag; })) << i;
    fs::rename(dir / "sub", dir / "moved");
    ASSERT_TRUE(run_until([&] {
      auto a = live.archive();
      return read(a, "moved/deep/x.txt") == tag && read(a, "sub/y.txt") == "(none)";
    })) << i;
    fs::remove_all(dir / "moved");
    ASSERT_TRUE(run_until([&] { return read(live.archive(), "moved/y.txt") == "(none)"; })) << i;
  }
  ASSERT_TRUE(run_until([&] { return live.watched_folders() == 1 && system_watches() == watches; }));
  // At most: a pack may have had a folder open when the first count was taken.
  EXPECT_LE(open_descriptors(), descriptors);
  EXPECT_EQ(read(live.archive(), "top.txt"), "top");
}

// Readers on 8 threads while the folder changes: every file they read is whole, and a
// view taken from a snapshot stays as it was while the snapshot is held.
TEST(LiveFolder, ReadersOnManyThreadsSeeWholeFiles) {
  const fs::path dir = scratch("live-readers");
  constexpr int files = 16, rounds = 30;
  auto contents = [](int file, int round) { return compressible(numbered("file", file) + numbered(" round", round), 2000 + file * 50); };
  for (int f = 0; f < files; ++f) write_file(dir / numbered("f", f, ".css"), contents(f, 0));
  live_options options;
  options.settle_ms = 1;
  live_folder live(view(wide_path(dir)), options);
  changes seen;
  seen.listen(live);  // each swap wakes the waits below

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        std::shared_ptr<const tool::vrx> held = live.archive();
        const tool::vrx& reader = *held;  // its pieces are shared with the other snapshots
        for (int f = 0; f < files; ++f) {
          const int file = (f + t) % files;
          const std::string got = as_string(reader.get(numbered("f", file, ".css")));
          bool whole = false;
          for (int r = 0; r <= rounds && !whole; ++r) whole = got == contents(file, r);
          if (!whole) ++torn;
          ++reads;
        }
        // Read again after the folder has moved on: the held snapshot is unchanged.
        const std::string first = as_string(reader.get("f0.css"));
        std::this_thread::yield();
        if (as_string(reader.get("f0.css")) != first) ++torn;
      }
    });
  }
  for (int r = 1; r <= rounds; ++r) {
    // Saved as editors save, so that every file on disk is whole whenever it is read.
    for (int f = 0; f < files; ++f) {
      write_file(dir / ".saving", contents(f, r));
      fs::rename(dir / ".saving", dir / numbered("f", f, ".css"));
    }
    ASSERT_TRUE(run_until([&] { return read(live.archive(), numbered("f", files - 1, ".css")) == contents(files - 1, r); }));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GE(live.swaps(), uint64_t(rounds));
}

// Snapshots held while the folder changes (a stalled download holds one, the LIVE
// accessor each it handed out) share the files that did not change: N edits with every
// snapshot held cost one copy of the folder and the N edited files, read forms included.
TEST(LiveFolder, HeldSnapshotsShareUnchangedFiles) {
  const fs::path dir = scratch("live-shared");
  constexpr int files = 16, edits = 15;
  constexpr size_t file_size = 256 * 1024;
  auto contents = [&](int file, int round) { return compressible(numbered("file", file) + numbered(" round", round), file_size); };
  for (int f = 0; f < files; ++f) write_file(dir / numbered("f", f, ".css"), contents(f, 0));
  const uint64_t before = tool::stored_entry::bytes_alive();
  live_options options;
  options.settle_ms = 1;
  std::vector<std::shared_ptr<const tool::vrx>> held;
  {
    live_folder live(view(wide_path(dir)), options);
    auto read_all = [&](const std::shared_ptr<const tool::vrx>& a) {
      for (int f = 0; f < files; ++f) EXPECT_FALSE(a->get(numbered("f", f, ".css")).empty());
    };
    held.push_back(live.archive());
    read_all(held.back());
    const uint64_t one_copy = tool::stored_entry::bytes_alive() - before;
    EXPECT_GT(one_copy, uint64_t(files) * file_size);  // the read forms are counted
    for (int e = 1; e <= edits; ++e) {
      write_file(dir / ".saving", contents(e % files, e));
      fs::rename(dir / ".saving", dir / numbered("f", e % files, ".css"));
      ASSERT_TRUE(run_until([&] { return read(live.archive(), numbered("f", e % files, ".css")) == contents(e % files, e); }));
      held.push_back(live.archive());
      read_all(held.back());
    }
    const uint64_t per_file = one_copy / files;
    EXPECT_LE(tool::stored_entry::bytes_alive() - before, one_copy + (edits + 1) * per_file * 11 / 10);
    // Each held snapshot still reads as it was when taken.
    for (int e = 1; e <= edits; ++e) EXPECT_EQ(read(held[size_t(e)], numbered("f", e % files, ".css")), contents(e % files, e));
    EXPECT_EQ(read(held[0], "f1.css"), contents(1, 0));
  }
  held.clear();
  EXPECT_EQ(tool::stored_entry::bytes_alive(), before);
}

namespace {

// Edits of every kind while the live folder finds changes by itself: a file edited,
// one added in a new folder, one removed; each is seen, and the bytes stay the packer's.
void edits_are_seen(live_folder& live, const fs::path& dir, const fs::path& edit_at) {
  write_file(edit_at / "a.txt", "a2");
  ASSERT_TRUE(run_until([&] { return read(live.archive(), "a.txt") == "a2"; }));
  write_file(edit_at / "new/n.txt", "n");
  ASSERT_TRUE(run_until([&] { return read(live.archive(), "new/n.txt") == "n"; }));
  fs::remove(edit_at / "sub/b.txt");
  ASSERT_TRUE(run_until([&] { return read(live.archive(), "sub/b.txt") == "(none)"; }));
  EXPECT_EQ(bytes_of(live.archive()), packed_by_command(dir));
}

}  // namespace

// Asked to poll, the live folder watches nothing and still sees every edit.
TEST(LiveFolder, PollsWhenAskedTo) {
  const fs::path dir = scratch("live-polled");
  write_file(dir / "a.txt", "a");
  write_file(dir / "sub/b.txt", "b");
  live_options options;
  options.poll_ms = 20;
  live_folder live(view(wide_path(dir)), options);
  EXPECT_EQ(live.watched_folders(), 0u);
  EXPECT_EQ(live.polling_ms(), 20u);
  EXPECT_EQ(live.eventless_file_system(), nullptr);
  edits_are_seen(live, dir, dir);
  EXPECT_EQ(live.watched_folders(), 0u);
}

// A FUSE mount (bindfs over a folder) sends no events for what changes beneath it: the
// live folder knows the kind of mount and polls it by itself.
TEST(LiveFolder, PollsAMountThatSendsNoEvents) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "this machine cannot mount FUSE (no /dev/fuse)";
  const fs::path source = scratch("live-fuse-source"), mount = scratch("live-fuse-mount");
  write_file(source / "a.txt", "a");
  write_file(source / "sub/b.txt", "b");
  ASSERT_EQ(system(("bindfs " + quoted(source.string()) + " " + quoted(mount.string())).c_str()), 0)
      << "bindfs (scripts/install-deps installs it) could not mount";
  struct unmount {
    fs::path at;
    ~unmount() { (void)!system(("fusermount -u " + quoted(at.string())).c_str()); }
  } unmount_after{mount};
  {
    live_folder live(view(wide_path(mount)), live_options());
    EXPECT_STREQ(live.eventless_file_system(), "FUSE");
    EXPECT_GT(live.polling_ms(), 0u);
    EXPECT_EQ(live.watched_folders(), 0u);
    edits_are_seen(live, mount, source);  // changed beneath the mount: no event reaches it
  }
}

// `rm -rf dist && build`: the folder goes, the archive empties, and once the folder is
// made again (at once, or later and empty at first) it is packed and watched again.
TEST(LiveFolder, AFolderDeletedAndMadeAgainIsServedAgain) {
  struct remade {
    const char* what;
    bool empty_first;
    unsigned poll_ms;
  };
  for (const remade& c : {remade{"made again at once", false, 0}, remade{"made empty, filled later", true, 0},
                          remade{"polled", false, 20}}) {
    SCOPED_TRACE(c.what);
    const fs::path dir = scratch("live-remade");
    write_file(dir / "a.txt", "a");
    write_file(dir / "sub/b.txt", "b");
    live_options options;
    options.poll_ms = c.poll_ms;
    live_folder live(view(wide_path(dir)), options);
    const uint64_t watched = live.watched_folders();
    fs::remove_all(dir);
    if (c.empty_first) {
      ASSERT_TRUE(run_until([&] { return read(live.archive(), "a.txt") == "(none)"; }));
      fs::create_directories(dir);
    }
    write_file(dir / "a.txt", "a2");
    write_file(dir / "sub/b.txt", "b2");
    ASSERT_TRUE(run_until([&] { return read(live.archive(), "a.txt") == "a2" && read(live.archive(), "sub/b.txt") == "b2"; }));
    EXPECT_EQ(bytes_of(live.archive()), packed_by_command(dir));
    // Watched as before, and edits of the new folder are seen.
    ASSERT_TRUE(run_until([&] { return live.watched_folders() == watched && live.polling_ms() == c.poll_ms; }));
    edits_are_seen(live, dir, dir);
  }
}

// The system refuses a watch (its watches used up: here one watch a user, in a user
// namespace of the test's own): that folder is polled, the warning names it once and
// escaped, and once watches can be had again the next poll takes one.
TEST(LiveFolder, RefusedWatchesArePolledAndTriedAgain) {
  const std::string sub = "sub\x1b[7m";  // a name a terminal would act on
  if (!getenv("TREEBAKE_INSIDE_WATCH_LIMIT")) {
    const fs::path log = scratch("live-refused-log") / "stderr";
    const std::string line =
        "TREEBAKE_INSIDE_WATCH_LIMIT=1 unshare -U -r sh -c "
        "'echo 1 >/proc/sys/user/max_inotify_watches && exec \"$0\" --gtest_filter=LiveFolder.RefusedWatchesArePolledAndTriedAgain' " +
        quoted(fs::read_symlink("/proc/self/exe").string()) + " 2>" + quoted(log.string());
    ASSERT_EQ(system(line.c_str()), 0) << line << "\n" << read_file(log);
    const std::string said = read_file(log);
    const std::string shown = tool::printable(tool::slice<char>(sub.data(), sub.size())).c_str();
    EXPECT_EQ(said.find(sub), std::string::npos) << said;
    size_t warnings = 0;
    for (size_t at = said.find("warning: cannot watch"); at != std::string::npos; at = said.find("warning: cannot watch", at + 1)) {
      ++warnings;
      EXPECT_NE(said.find(shown, at), std::string::npos) << said;
    }
    EXPECT_EQ(warnings, 1u) << said;
    return;
  }
  const fs::path dir = scratch("live-refused");
  write_file(dir / "a.txt", "a");
  write_file(dir / sub / "b.txt", "b");
  live_folder live(view(wide_path(dir)), live_options());
  EXPECT_GT(live.polling_ms(), 0u);
  write_file(dir / sub / "b.txt", "b2");
  ASSERT_TRUE(run_until([&] { return read(live.archive(), sub + "/b.txt") == "b2"; }));
  {
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << "1000\n";
  }
  ASSERT_TRUE(run_until([&] { return live.polling_ms() == 0; }));
  EXPECT_EQ(live.watched_folders(), 2u);
  write_file(dir / sub / "b.txt", "b3");
  ASSERT_TRUE(run_until([&] { return read(live.archive(), sub + "/b.txt") == "b3"; }));
}

// The LIVE accessor's blocks, valid for the life of the live folder: each reads as the
// archive did when it was taken, and N edits each followed by a block cost one copy of
// the larger files, their N new versions and N times the index and the small files.
TEST(LiveFolder, LastingBlocksShareTheFilesTheyHaveInCommon) {
  const fs::path dir = scratch("live-lasting");
  constexpr int files = 16, edits = 15;
  constexpr size_t file_size = 64 * 1024;
  auto contents = [&](int file, int round) {
    std::string s(file_size, '\0');
    uint32_t x = uint32_t(file * 7919 + round * 104729 + 1);
    for (char& c : s) c = char((x = x * 1103515245 + 12345) >> 24);  // stored as it is
    return s;
  };
  for (int f = 0; f < files; ++f) write_file(dir / numbered("f", f, ".bin"), contents(f, 0));
  write_file(dir / "small.txt", "small");
  live_options options;
  options.settle_ms = 1;
  live_folder live(view(wide_path(dir)), options);
  std::vector<tool::slice<unsigned char>> blocks{live.lasting_block()};
  EXPECT_EQ(live.lasting_block().start, blocks[0].start);  // the same archive: the same block
  const uint64_t first = live.lasting_bytes();
  for (int e = 1; e <= edits; ++e) {
    write_file(dir / ".saving", contents(e % files, e));
    fs::rename(dir / ".saving", dir / numbered("f", e % files, ".bin"));
    ASSERT_TRUE(run_until([&] { return read(live.archive(), numbered("f", e % files, ".bin")) == contents(e % files, e); }));
    blocks.push_back(live.lasting_block());
  }
  EXPECT_LE(live.lasting_bytes(), first + edits * (file_size + 2 * 4096));
  for (int e = 0; e <= edits; ++e) {
    SCOPED_TRACE(e);
    const tool::vrx reader(blocks[size_t(e)]);
    EXPECT_EQ(as_string(reader.get(numbered("f", e % files, ".bin"))), contents(e % files, e));
    EXPECT_EQ(as_string(reader.get("small.txt")), "small");
    EXPECT_EQ(reader.entries.length(), size_t(files + 1));
  }
  // The last block is the archive of now, to a reader: every file as the snapshot has it.
  const tool::vrx last(blocks.back());
  const std::shared_ptr<const tool::vrx> now = live.archive();
  for (int f = 0; f < files; ++f)
    EXPECT_EQ(as_string(last.get(numbered("f", f, ".bin"))), as_string(now->get(numbered("f", f, ".bin"))));
}
