// The commands against another local user who swaps a folder and a link (or a file and a
// FIFO) under their names without pause while they run, in a folder anyone may write
// in, sticky, as /tmp is. The attack never wins: nothing is written into a folder only
// root may enter, and no run waits for a FIFO. As root, the attacker runs as nobody, so
// that its links are another user's, which the protected-links rule refuses.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vrx_fixture.h"

using namespace vrx_fixture;

namespace {

constexpr uid_t nobody = 65534;
// Runs of the command against one attacker; before the commands held their folders
// open and opened listed files without waiting, the attack won at the first.
constexpr int tries = 100;

// The command's exit status, or -1 when it was still running after the time limit
// (which only matters when it hangs) and was killed.
int run_bounded(const std::vector<std::string>& args, int limit_ms = 60000) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Another user in the shared folder: plants its entries there, then exchanges the names
// a and b with renameat2(RENAME_EXCHANGE) until destroyed.
class swapper {
 public:
  swapper(const fs::path& shared, const std::string& a, const std::string& b, const std::function<void()>& plant) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(1);
      plant();
      const int dir = open(shared.c_str(), O_RDONLY | O_DIRECTORY);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      for (;;) renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE);
    }
    close(ready[1]);
    char c = 0;
    ready_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~swapper() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The test's folders: one anyone may write in, sticky (the attacker's ground), and one
// only root may enter, holding one file.
struct ground {
  fs::path shared, root_only;
  explicit ground(const std::string& name) {
    const fs::path top = scratch(name);
    shared = top / "shared";
    root_only = top / "root-only";
    fs::create_directories(shared);
    fs::create_directories(root_only);
    chmod(top.c_str(), 0755);
    chmod(shared.c_str(), 01777);
    chmod(root_only.c_str(), 0700);
    write_file(root_only / "out.bin", "root's own");
  }
  // What the attack aims at: anything new in the root-only folder, or its file changed.
  bool untouched() const {
    int n = 0;
    for (auto& e : fs::directory_iterator(root_only)) (void)e, ++n;
    return n == 1 && read_file(root_only / "out.bin") == "root's own";
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

fs::path packed_site(const fs::path& at) {
  write_file(at / "site/index.html", "<p>hi</p>");
  write_file(at / "site/css/a.css", "p{color:red}");
  return at / "site";
}

// As nobody: a folder of its own, "dest" (others may write in it), and a link "link" to
// where the attack aims.
std::function<void()> plant_folder_and_link(const fs::path& shared, const fs::path& aim) {
  return [shared, aim] {
    mkdir((shared / "dest").c_str(), 0777);
    chmod((shared / "dest").c_str(), 0777);
    if (symlink(aim.c_str(), (shared / "link").c_str()) != 0) _exit(1);
  };
}

}  // namespace

// treebake-inspect extract into a folder another user swaps with a link to the
// root-only folder: refused or written into that user's folder, never through the link.
TEST(Races, ExtractNeverFollowsASwappedInLink) {
  if (geteuid() != 0) GTEST_SKIP() << "the attacker must be another user: run as root";
  ground g("race-extract");
  const fs::path site = packed_site(g.shared.parent_path());
  const fs::path archive = g.shared.parent_path() / "site.bin";
  ASSERT_EQ(run_bounded({TREEBAKE_COMMAND, site.string(), archive.string(), "-binary", "-quiet"}), 0);
  swapper attacker(g.shared, "dest", "link", plant_folder_and_link(g.shared, g.root_only));
  ASSERT_TRUE(attacker.ready());
  for (int i = 0; i < tries && g.untouched(); ++i) {
    const int status =
        run_bounded({TREEBAKE_INSPECT_COMMAND, archive.string(), "extract", (g.shared / "dest").string()});
    ASSERT_TRUE(status == 0 || status == 5) << "status " << status;
  }
  EXPECT_TRUE(g.untouched()) << "a file was written into the root-only folder";
}

// treebake's output under a folder, or at a name, that another user swaps with a link
// into the root-only folder while it packs: never created or renamed through the link.
TEST(Races, OutputNeverFollowsASwappedInLink) {
  if (geteuid() != 0) GTEST_SKIP() << "the attacker must be another user: run as root";
  struct attack {
    const char* output;  // below the shared folder
    const char* aim;     // the link's target, below the root-only folder ("" for the folder)
    const char* swapped; // the attacker's entry exchanged with the link
  };
  for (const attack& a : {attack{"dest/out.bin", "", "dest"}, attack{"out.bin", "out.bin", "out.bin"}}) {
    SCOPED_TRACE(a.output);
    ground g(std::string("race-output-") + a.swapped);
    const fs::path site = packed_site(g.shared.parent_path());
    const fs::path shared = g.shared, aim = *a.aim ? g.root_only / a.aim : g.root_only;
    const std::string swapped = a.swapped;
    swapper attacker(g.shared, swapped, "link", [shared, aim, swapped] {
      if (swapped == "dest") {
        mkdir((shared / "dest").c_str(), 0777);
        chmod((shared / "dest").c_str(), 0777);
      } else {
        const int fd = open((shared / swapped).c_str(), O_WRONLY | O_CREAT, 0666);
        fchmod(fd, 0666);
        close(fd);
      }
      if (symlink(aim.c_str(), (shared / "link").c_str()) != 0) _exit(1);
    });
    ASSERT_TRUE(attacker.ready());
    for (int i = 0; i < tries && g.untouched(); ++i) {
      const int status = run_bounded({TREEBAKE_COMMAND, site.string(), (g.shared / a.output).string(), "-binary"});
      ASSERT_TRUE(status == 0 || status == 2) << "status " << status;
    }
    EXPECT_TRUE(g.untouched()) << "the output went into the root-only folder";
  }
}

// -files-from names a file that another user keeps swapping with a FIFO: every run
// ends, packing the file or refusing the FIFO, and none waits for a writer.
TEST(Races, FilesFromNeverWaitsForASwappedInFifo) {
  ground g("race-fifo");
  const fs::path site = g.shared / "site", list = g.shared.parent_path() / "list.txt";
  const fs::path out = g.shared.parent_path() / "out.bin";
  write_file(list, "a.txt\n");
  swapper attacker(g.shared, "site/a.txt", "site/q", [site] {
    mkdir(site.c_str(), 0755);
    const int fd = open((site / "a.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || write(fd, "a", 1) != 1 || mkfifo((site / "q").c_str(), 0644) != 0) _exit(1);
    close(fd);
  });
  ASSERT_TRUE(attacker.ready());
  for (int i = 0; i < tries; ++i) {
    const int status = run_bounded(
        {TREEBAKE_COMMAND, site.string(), out.string(), "-binary", "-quiet", "-files-from", list.string()}, 30000);
    ASSERT_NE(status, -1) << "a run waited for the FIFO, try " << i;
    ASSERT_TRUE(status == 0 || status == 4) << "status " << status;
  }
}
