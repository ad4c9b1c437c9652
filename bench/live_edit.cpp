// live_edit FOLDER FILE TREEBAKE [--no-compress]: the edit loop on a live folder served over HTTP. Packs
// FOLDER live, serves it, then 100 times saves FILE (a path inside FOLDER) with new
// bytes, as an editor saves (a temporary file renamed over it), and times each save up
// to the server's first answer with the new bytes, asked for again and again from
// another thread. Prints the median and 99th percentile, the memory the live folder
// holds, and, measured in the same run, a full `TREEBAKE FOLDER OUT -binary` re-pack of
// the same folder (time and peak memory) as the peer. The mount compresses as
// treebake-serve's does, unless --no-compress is given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tool/http/http.h"
#include "tool/live_folder.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Resident and peak resident memory of this process, in kB.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + strlen(field));
  return 0;
}

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') total += e.file_size();
  return total;
}

// A blocking keep-alive client that asks for one path and returns the body.
class client {
 public:
  explicit client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~client() { close(fd_); }
  bool ok() const { return ok_; }
  std::string get(const std::string& path) {
    std::string request = "GET ";
    request += path;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd_, request.data(), request.size(), 0) != ssize_t(request.size())) return "";
    std::string in;
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(in)) return "";
    const size_t at = in.find("Content-Length: ");
    const size_t length = at < head_end ? size_t(std::atoll(in.c_str() + at + 16)) : 0;
    while (in.size() < head_end + 4 + length)
      if (!read_more(in)) return "";
    return in.substr(head_end + 4, length);
  }

 private:
  bool read_more(std::string& in) {
    char buffer[1 << 16];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in.append(buffer, size_t(n));
    return true;
  }
  int fd_;
  bool ok_;
};

// One full re-pack by the command: wall time in ms and peak memory in kB.
std::pair<double, long> full_repack(const char* treebake, const fs::path& folder, const fs::path& out) {
  const auto start = clock_type::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl(treebake, treebake, folder.c_str(), out.c_str(), "-binary", "-quiet", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double, std::milli>(clock_type::now() - start).count(), usage.ru_maxrss};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && !strcmp(argv[4], "--no-compress"))) {
    fprintf(stderr, "usage: live_edit FOLDER FILE TREEBAKE [--no-compress]\n");
    return 1;
  }
  const bool compress = argc == 4;
  const fs::path folder = argv[1], file = argv[2];
  const std::string name = fs::relative(file, folder).generic_string();
  std::string original;
  {
    std::ifstream in(file, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const long rss_before = status_kb("VmRSS:");
  const auto packing = clock_type::now();
  tool::live_folder live(tool::ustring(folder.c_str()).chars());
  const double first_pack_ms = std::chrono::duration<double, std::milli>(clock_type::now() - packing).count();

  tool::http::server web;
  // As treebake-serve mounts it: compressing in the background, which an edit must not slow.
  auto mount = std::make_shared<tool::http::archive_mount>([&live] { return live.archive(); });
  mount->live = true;
  mount->compress = compress;
  web.mount("/", mount);
  web.start();
  tool::async::dispatch* d = tool::async::dispatch::current(true);
  while (!web.listening()) d->heartbeat();

  // The client thread waits for each expected body; the server runs on this thread.
  std::atomic<int> edit{-1};
  std::atomic<bool> done{false};
  std::vector<double> latencies;
  std::vector<clock_type::time_point> saved(100);
  auto content = [&](int i) {
    std::string bytes = original;
    bytes += "\n/* edit ";
    bytes += std::to_string(i);
    bytes += " */\n";
    return bytes;
  };
  std::string path = "/";
  path += name;
  std::thread asker([&] {
    client c(web.port());
    if (!c.ok()) return;
    for (int i = 0; i < 100; ++i) {
      while (edit.load() < i) std::this_thread::yield();
      const std::string expected = content(i);
      while (c.get(path) != expected) {
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - saved[size_t(i)]).count());
      edit = -2 - i;  // answered: the next save may follow
    }
    done = true;
  });
  for (int i = 0; i < 100; ++i) {
    const fs::path temporary = folder / ".save";
    {
      std::ofstream out(temporary, std::ios::binary);
      const std::string bytes = content(i);
      out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    saved[size_t(i)] = clock_type::now();
    fs::rename(temporary, file);
    edit = i;
    while (edit.load() != -2 - i) d->heartbeat();
  }
  while (!done) d->heartbeat();
  asker.join();
  const long rss_live = status_kb("VmRSS:");
  const long peak_live = status_kb("VmHWM:");
  web.stop();
  // What finding changes costs while nothing changes: the process's CPU time over 5 s
  // in which only the live folder's thread runs (polling, where it polls).
  const unsigned polling_ms = live.polling_ms();
  auto cpu_ms = [] {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
  };
  const double cpu_before = cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double idle_core = (cpu_ms() - cpu_before) / 5000;
  d->heartbeat();
  {
    std::ofstream out(file, std::ios::binary);
    out.write(original.data(), std::streamsize(original.size()));
  }

  // The peer, in the same run: full re-packs of the same folder by the command.
  char out_name[64];
  snprintf(out_name, sizeof out_name, "live_edit.%d.bin", int(getpid()));
  const fs::path out = fs::temp_directory_path() / out_name;
  std::vector<double> repack_ms;
  long repack_kb = 0;
  for (int i = 0; i < 5; ++i) {
    auto [ms, kb] = full_repack(argv[3], folder, out);
    repack_ms.push_back(ms);
    repack_kb = std::max(repack_kb, kb);
  }
  fs::remove(out);

  const double bytes_mb = double(folder_bytes(folder)) / (1 << 20);
  const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
  const double repack = percentile(repack_ms, 0.5);
  const double held_mb = double(rss_live - rss_before) / 1024;
  printf("folder: %s, %.1f MB in files; first live pack %.0f ms\n", folder.c_str(), bytes_mb, first_pack_ms);
  printf("edit to new bytes over HTTP, 100 saves of %s, %s: median %.1f ms, p99 %.1f ms\n", name.c_str(),
         compress ? "the server compressing as treebake-serve does" : "no compression", median, p99);
  printf("full re-pack by treebake -binary (median of 5): %.1f ms, peak %.1f MB\n", repack, double(repack_kb) / 1024);
  printf("ratio live median / full re-pack: %.3f; p99 / full re-pack: %.3f\n", median / repack, p99 / repack);
  if (polling_ms) printf("changes found by polling, every %u ms at the end\n", polling_ms);
  else printf("changes found by the system's events\n");
  printf("with no change for 5 s: %.1f%% of a core\n", idle_core * 100);
  printf("live folder memory: %.1f MB resident (folder bytes + %.1f MB), peak %.1f MB; "
         "ratio to the re-pack's peak %.2f\n",
         held_mb, held_mb - bytes_mb, double(peak_live - rss_before) / 1024, held_mb * 1024 / double(repack_kb));
  return 0;
}
