// Answers per second from one archive mount on 1, 4 and 8 threads at once, the way a
// server's threads share it: a fixed archive, and a live folder's latest snapshot (no
// edit meanwhile). Every thread asks for the same 1 KB script, as browsers do, and the
// mount compresses as treebake-serve's does. Lines should scale with the threads: a
// lock or a shared counter on the answer path flattens them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tool/http/archive_mount.h"
#include "tool/live_folder.h"

namespace fs = std::filesystem;

namespace {

struct site {
  fs::path folder = fs::temp_directory_path() / ("treebake-bench-mount-" + std::to_string(getpid()));
  std::unique_ptr<tool::live_folder> live;
  std::unique_ptr<tool::http::archive_mount> fixed, following;
  tool::http::request get;

  site() {
    fs::create_directories(folder);
    std::string script;
    for (int i = 0; script.size() < 1024; ++i) script += "export const v" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    std::ofstream(folder / "app.js", std::ios::binary) << script;
    std::ofstream(folder / "index.html", std::ios::binary) << "<!DOCTYPE html><script type=module src=app.js></script>";
    const std::string name = folder.string();
    live = std::make_unique<tool::live_folder>(tool::ustring(tool::slice<char>(name.data(), name.size())).chars());
    fixed = std::make_unique<tool::http::archive_mount>(tool::http::archive_mount::fixed(live->archive()));
    following = std::make_unique<tool::http::archive_mount>(tool::http::archive_mount::following(*live));
    following->live = true;
    for (auto* m : {fixed.get(), following.get()}) m->compress = true;
    get.method = "GET";
    get.target = get.raw_path = get.path = "/app.js";
    get.headers = {{"Host", "127.0.0.1:8080"}, {"Accept-Encoding", "gzip, deflate, br"}, {"Accept", "*/*"}};
    // The first look starts the brotli form; it is there within moments.
    for (auto* m : {fixed.get(), following.get()})
      for (int i = 0; i < 1000 && m->answer(get, "app.js").header("Content-Encoding") == nullptr; ++i) usleep(1000);
  }
  ~site() {
    live.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

site* the_site = nullptr;

void answers(benchmark::State& state, const tool::http::archive_mount& mount) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    const tool::http::response a = mount.answer(the_site->get, "app.js");
    bytes += a.body.length;
    benchmark::DoNotOptimize(a.body.start);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_mount_fixed(benchmark::State& state) { answers(state, *the_site->fixed); }
void BM_mount_live_folder(benchmark::State& state) { answers(state, *the_site->following); }

BENCHMARK(BM_mount_fixed)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_mount_live_folder)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  site s;
  the_site = &s;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
