// What the command and the library do when the world misbehaves: outputs that cannot be
// written, trees that change or go deep while being packed, damaged archives.
// ctest-label: threads
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/vrx_fixture.h"
#include "tool/vrx.h"

namespace fs = std::filesystem;
using namespace vrx_fixture;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Bytes (hashed) and modification time of a file, or of a folder and everything below it.
std::map<std::string, std::string> snapshot(const fs::path& p) {
  std::map<std::string, std::string> s;
  auto add = [&s](const fs::path& q, const std::string& key) {
    struct stat st;
    lstat(q.c_str(), &st);
    s[key + " mtime"] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) s[key] = std::to_string(std::hash<std::string>()(read_all(q)));
  };
  add(p, ".");
  if (fs::is_directory(p))
    for (const auto& e : fs::recursive_directory_iterator(p)) add(e.path(), fs::relative(e.path(), p).string());
  return s;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct result {
  int status;
  std::string out, err;
};

// Runs the command in work with the arguments, after shell_prefix in the same shell.
result run_command(const fs::path& work, const std::vector<std::string>& arguments, const std::string& shell_prefix = "") {
  const fs::path out = work.string() + ".stdout", err = work.string() + ".stderr";
  std::string line = "cd " + shell_quoted(work.string()) + " && " + shell_prefix + " " + shell_quoted(TREEBAKE_COMMAND);
  for (const auto& a : arguments) line.append(" ").append(shell_quoted(a));
  line += " >" + shell_quoted(out.string()) + " 2>" + shell_quoted(err.string());
  std::string command = "bash -c ";
  command += shell_quoted(line);
  const int w = system(command.c_str());
  return {WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w), read_all(out), read_all(err)};
}

// A small file system of our own, visible to this process and its children only: this
// test process leaves the machine's mount table alone. False where that is not allowed.
bool mount_private_tmpfs(const fs::path& at, const char* size) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

// Fills the file system holding folder until a write fails.
void fill(const fs::path& folder) {
  const int fd = open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

// Permissions do not bind the superuser: a root test runs the command as nobody.
std::string as_ordinary_user() {
  return geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
}

class Faults : public ::testing::Test {
 protected:
  fs::path work;
  void SetUp() override {
    work = scratch(std::string("faults-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    write_file(work / "site/index.html", std::string(300, 'h'));
    write_file(work / "site/css/main.css", "body { color: red }\n");
  }
};

// Each case leaves an old output where the new one should go and makes writing it fail:
// the message and status say so, and the old output stays as it was, bytes and time.
TEST_F(Faults, OutputThatCannotBeWrittenLeavesTheOldOneIntact) {
  fs::path tmpfs_at;
  struct output_case {
    const char* what;
    std::string output;  // relative to work
    // Prepares the place; returns the shell prefix to run the command with, or
    // "skip" where this machine cannot stage the fault.
    std::function<std::string()> stage;
    int status;
    std::string message;
  };
  const output_case cases[] = {
      {"full file system", "full/out.h",
       [&] {
         fs::create_directories(work / "full");
         if (geteuid() != 0 || !mount_private_tmpfs(work / "full", "256k")) return std::string("skip");
         tmpfs_at = work / "full";
         write_file(work / "full/out.h", "old output\n");
         fill(work / "full");
         return std::string();
       },
       2, "cannot write full/out.h\n"},
      {"read-only folder", "shut/out.h",
       [&] {
         write_file(work / "shut/out.h", "old output\n");
         fs::permissions(work / "shut", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
         // The old output itself may be written: only the folder refuses.
         const std::string prefix = as_ordinary_user();
         if (!prefix.empty()) {
           for (const fs::path& p : {work, work / "site", work / "site/css", work / "site/index.html",
                                     work / "site/css/main.css", work / "shut/out.h"})
             if (chown(p.c_str(), 65534, 65534) != 0) return std::string("skip");
           if (system((prefix + " test -x " + shell_quoted(work.string())).c_str()) != 0) return std::string("skip");
         }
         return prefix;
       },
       2, "cannot open shut/out.h for writing\n"},
      {"folder of that name", "taken",
       [&] {
         write_file(work / "taken/inside.txt", "kept\n");
         return std::string();
       },
       2, "cannot open taken for writing\n"},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = c.stage();
    if (prefix == "skip") {
      std::printf("skipped: %s cannot be staged here\n", c.what);
      continue;
    }
    const fs::path target = work / c.output;
    const auto before = snapshot(target);
    const auto beside = names_in(target.parent_path());
    const result r = run_command(work, {"site", c.output}, prefix);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(snapshot(target), before);
    EXPECT_EQ(names_in(target.parent_path()), beside) << "a temporary file was left behind";
  }
  if (fs::exists("/dev/full")) {
    const result r = run_command(work, {"site", "/dev/full", "-binary"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cannot write /dev/full\n");
  }
  fs::permissions(work / "shut", fs::perms::owner_all, fs::perm_options::add);
  umount(tmpfs_at.c_str());
}

// The builder with progress lines sent to a function: the first line is the moment the
// walk is over and reading has begun.
struct packing {
  std::vector<unsigned char> bytes;
  std::string progress, err;
  tool::pack_status status;
  tool::vrx reader;

  std::string get(const std::string& name) { return as_string(reader.get(wide(name).c_str())); }
};

packing pack_watching(const fs::path& folder, std::function<void(const std::string& line)> on_line) {
  packing p;
  struct cookie_state {
    std::function<void(const std::string&)> on_line;
    std::string* text;
  } state{std::move(on_line), &p.progress};
  cookie_io_functions_t io{};
  io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
    auto* s = static_cast<cookie_state*>(c);
    const std::string piece(buf, n);
    s->text->append(piece);
    if (s->on_line) s->on_line(piece);
    return ssize_t(n);
  };
  FILE* progress = fopencookie(&state, "w", io);
  setvbuf(progress, nullptr, _IOLBF, 0);
  tool::vrx builder;
  tool::pack_options options;
  options.progress = progress;
  const std::u16string f = wide(folder.string());
  testing::internal::CaptureStderr();
  p.status = builder.pack(view(f), options, [&p](tool::slice<unsigned char> piece) {
    p.bytes.insert(p.bytes.end(), piece.begin(), piece.end());
    return unsigned(piece.length);
  });
  fflush(stderr);
  p.err = testing::internal::GetCapturedStderr();
  fclose(progress);
  p.reader.unpack(tool::slice<unsigned char>(p.bytes.data(), p.bytes.size()));
  return p;
}

// Files that vanish, grow or shrink after the walk saw them: each one is packed as it is
// when read, or left out with a warning; nothing else is affected.
TEST_F(Faults, FilesThatChangeAfterTheWalk) {
  const fs::path tree = work / "tree";
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      // name: contents at the walk, contents when read ("" = gone)
      {"gone.txt", {"will vanish", ""}},
      {"grows.txt", {"short", std::string(5000, 'g')}},
      {"shrinks.txt", {std::string(5000, 's'), "tiny"}},
      {"steady.txt", {"stays", "stays"}},
  };
  for (const auto& [name, states] : files) write_file(tree / name, states.first);
  bool changed = false;
  packing p = pack_watching(tree, [&](const std::string& line) {
    if (changed) return;
    changed = true;
    for (const auto& [name, states] : files) {
      if (line.rfind(name + " ", 0) == 0) continue;  // already read
      if (states.second.empty()) {
        fs::remove(tree / name);
      } else {
        // Replaced whole, as editors and build tools do: a worker already reading the
        // file may be anywhere in it, and a rewrite in place would hand it a mix.
        const fs::path next = tree / ("." + name + ".next");
        write_file(next, states.second);
        fs::rename(next, tree / name);
      }
    }
  });
  ASSERT_EQ(p.status, tool::pack_status::ok);
  for (const auto& [name, states] : files) {
    const std::string got = p.get(name);
    const bool left_out = p.err.find("warning: cannot read " + (tree / name).string() + ", left out\n") != std::string::npos;
    EXPECT_TRUE(got == states.first || got == states.second) << name;
    EXPECT_EQ(left_out, got.empty()) << name << ": " << p.err;
  }
  EXPECT_EQ(p.get("steady.txt"), "stays");
}

// A file whose size changes while it is being read (a mapped file that shrinks faults on
// access): the builder never dies of it, and what it stores is bytes the file held.
TEST_F(Faults, FileChangingSizeWhileBeingRead) {
  const fs::path tree = work / "tree";
  write_file(tree / "steady.txt", "stays");
  const fs::path moving = tree / "moving.bin";
  write_file(moving, "");
  constexpr off_t big = 8 << 20;
  std::atomic<bool> done{false};
  std::thread resizer([&] {
    const int fd = open(moving.c_str(), O_WRONLY);
    while (!done.load()) {
      ftruncate(fd, big);
      std::this_thread::yield();
      ftruncate(fd, 0);
    }
    close(fd);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until || rounds < 5) {
    ++rounds;
    packing p = pack_watching(tree, nullptr);
    ASSERT_EQ(p.status, tool::pack_status::ok);
    EXPECT_EQ(p.get("steady.txt"), "stays");
    const std::string got = p.get("moving.bin");
    EXPECT_LE(got.size(), size_t(big));
    EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
    if (HasFailure()) break;
  }
  done = true;
  resizer.join();
}

// Deep and long paths, hard links, and a link back to the top of the tree.
TEST_F(Faults, UnusualTrees) {
  const fs::path tree = work / "tree";
  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "d/";
  write_file(tree / (deep + "bottom.txt"), "at level 500");

  // 4,000 bytes below the tree: past what a file name may be when opened (2,048 bytes).
  std::string long_path;
  while (long_path.size() < 3800) long_path += std::string(199, 'n') + "/";
  long_path += std::string(4000 - long_path.size() - 4, 'f') + ".txt";
  ASSERT_EQ(long_path.size(), 4000u);
  std::error_code ec;
  fs::create_directories((tree / long_path).parent_path(), ec);
  const bool have_long = !ec;
  if (have_long) write_file(tree / long_path, "far away");

  write_file(tree / "one.txt", "linked twice");
  fs::create_hard_link(tree / "one.txt", tree / "two.txt");
  fs::create_directories(tree / "sub");
  fs::create_directory_symlink("..", tree / "sub/up");
  fs::create_directory_symlink(".", tree / "self");

  packing p = pack_watching(tree, nullptr);
  ASSERT_EQ(p.status, tool::pack_status::ok);
  EXPECT_EQ(p.get(deep + "bottom.txt"), "at level 500");
  EXPECT_EQ(p.get("one.txt"), "linked twice");
  EXPECT_EQ(p.get("two.txt"), "linked twice");
  // The links lead back to folders already being walked: nothing is packed twice.
  EXPECT_EQ(p.get("self/one.txt"), "");
  EXPECT_EQ(p.get("sub/up/one.txt"), "");
  if (have_long) {
    EXPECT_EQ(p.get(long_path), "");
    EXPECT_NE(p.err.find("warning: cannot read " + (tree / long_path).string() + ", left out\n"), std::string::npos);
  }
  EXPECT_EQ(p.reader.entries.length(), 3u);
  fs::remove_all(tree);
}

// A real archive, cut at every length and with thousands of single bytes changed: the
// reader never fails hard, never reads outside the block (the sanitizer build watches),
// and gives every entry whose bytes were not touched exactly those bytes. A cut gives an
// entry whole or nothing, never its first part.
TEST_F(Faults, DamagedArchives) {
  const fs::path tree = work / "tree";
  std::string noise;
  for (unsigned x = 7; noise.size() < 700;) noise += char((x = x * 1103515245 + 12345) >> 16);
  const std::map<std::string, std::string> files = {
      {"index.html", std::string(900, 'h') + "<p>" + std::string(300, 'x')},
      {"css/main.css", "body { color: red } body { color: red } body { color: red }\n"},
      {"logo.png", "\x89PNG not compressed"},
      {"noise.bin", noise},
      {"a.txt", "a"},
  };
  for (const auto& [name, contents] : files) write_file(tree / name, contents);
  const packing packed = pack_watching(tree, nullptr);
  ASSERT_EQ(packed.status, tool::pack_status::ok);
  const std::vector<unsigned char>& good = packed.bytes;

  tool::vrx intact(tool::slice<unsigned char>(good.data(), good.size()));
  ASSERT_EQ(intact.entries.length(), files.size());
  std::vector<std::string> by_number;
  for (unsigned i = 0; i < files.size(); ++i) by_number.push_back(as_string(intact.get(i)));
  const size_t entries_at = 8 + 8 * intact.nodes.length();
  const size_t data_at = entries_at + 4 + 12 * intact.entries.length();
  ASSERT_GT(intact.entries[0].uncompressed_size + intact.entries[1].uncompressed_size +
                intact.entries[2].uncompressed_size + intact.entries[3].uncompressed_size +
                intact.entries[4].uncompressed_size,
            0u) << "the archive should hold compressed entries";

  // Which entry a changed byte belongs to: -1 for none (the node table), -2 for the
  // counts, which move every table after them.
  auto touched = [&](size_t at) -> int {
    if (at < 8 || (at >= entries_at && at < entries_at + 4)) return -2;
    if (at < entries_at) return -1;
    if (at < data_at) return int((at - entries_at - 4) / 12);
    for (unsigned i = 0; i < intact.entries.length(); ++i) {
      const auto& e = intact.entries[int(i)];
      if (at >= e.offset && at < uint64_t(e.offset) + e.stored_size) return int(i);
    }
    return -1;
  };

  auto check = [&](const std::vector<unsigned char>& damaged, int spoiled, bool cut, const std::string& what) {
    tool::vrx reader;
    if (!reader.unpack(tool::slice<unsigned char>(damaged.data(), damaged.size()))) return;
    const tool::slice<unsigned char> block = reader.bytes;
    for (unsigned i = 0; i < reader.entries.length() && i < 64; ++i) {
      const tool::slice<unsigned char> got = reader.get(i);
      const bool in_block = got.empty() || (got.start >= block.start && got.start + got.length <= block.start + block.length);
      const bool cached = !got.empty() && got.start == reader.decompressed[int(i)].elements() &&
                          got.length == reader.entries[int(i)].uncompressed_size;
      ASSERT_TRUE(in_block || cached) << what << " entry " << i;
      if (spoiled == -2 || spoiled == int(i) || i >= by_number.size()) continue;
      // Changed bytes elsewhere: the entry whole.
      if (!cut) {
        ASSERT_EQ(as_string(got), by_number[i]) << what << " entry " << i;
      } else {
        ASSERT_TRUE(got.empty() || as_string(got) == by_number[i]) << what << " entry " << i;
      }
    }
    for (const auto& [name, contents] : files) {
      const std::string got = as_string(reader.get(wide(name).c_str()));
      if (spoiled == -2 || spoiled >= 0) continue;
      if (cut) ASSERT_TRUE(got.empty() || got == contents) << what << " " << name;
      else ASSERT_TRUE(got.empty() || got == contents || std::find(by_number.begin(), by_number.end(), got) != by_number.end())
          << what << " " << name;
    }
  };

  for (size_t length = 0; length < good.size(); ++length) {
    // A block of exactly that size, so that a read past it is caught.
    const std::vector<unsigned char> cut(good.begin(), good.begin() + long(length));
    check(cut, length < data_at ? -2 : -1, true, "cut at " + std::to_string(length));
  }
  unsigned x = 12345;
  for (int flip = 0; flip < 4000; ++flip) {
    x = x * 1103515245 + 12345;
    const size_t at = (x >> 8) % good.size();
    const unsigned char mask = (unsigned char)(1 + (x >> 24) % 255);
    std::vector<unsigned char> damaged = good;
    damaged[at] ^= mask;
    check(damaged, touched(at), false, "byte " + std::to_string(at) + " ^ " + std::to_string(mask));
  }
}

}  // namespace
