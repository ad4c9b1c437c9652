// The archive: packing a generated folder, and lookups against a hash map of folded
// names as the peer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/uctype.h"
#include "tool/vrx.h"

namespace fs = std::filesystem;

namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ~300 files, ~6 MB: style sheets and scripts that compress, images that do not.
const fs::path& sample_folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("treebake-bench-vrx-" + std::to_string(getpid()));
    std::mt19937 rng(1);
    for (int i = 0; i < 300; ++i) {
      const char* ext = i % 3 == 0 ? ".png" : i % 3 == 1 ? ".css" : ".js";
      fs::path p = d / ("dir" + std::to_string(i % 7)) / ("file" + std::to_string(i) + ext);
      fs::create_directories(p.parent_path());
      std::string body;
      while (body.size() < 20000) {
        if (i % 3 == 0) body += char(rng());
        else body += "selector-" + std::to_string(rng() % 50) + " { margin: 0 auto; }\n";
      }
      std::ofstream(p, std::ios::binary) << body;
    }
    return d;
  }();
  return dir;
}

struct cleanup {
  ~cleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("treebake-bench-vrx-" + std::to_string(getpid())), ec);
  }
} remove_sample_at_exit;

void BM_pack_folder(benchmark::State& state) {
  const std::u16string folder = wide(sample_folder().string());
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(sample_folder()))
    if (e.is_regular_file()) bytes += e.file_size();
  fflush(stdout);
  const int saved = dup(1);
  FILE* null = fopen("/dev/null", "w");
  dup2(fileno(null), 1);  // the progress lines are not what is measured
  for (auto _ : state) {
    tool::vrx archive;
    std::vector<unsigned char> out;
    archive.pack(tool::slice<char16_t>(folder.data(), folder.size()), {}, {},
                 [&out](tool::slice<unsigned char> piece) {
                   out.insert(out.end(), piece.begin(), piece.end());
                   return unsigned(piece.length);
                 });
    benchmark::DoNotOptimize(out.data());
  }
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fclose(null);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_pack_folder)->Unit(benchmark::kMillisecond);

// Resource-like paths: folders shared by many files, mixed case.
std::vector<std::u16string> sample_names(size_t n) {
  std::mt19937 rng(2);
  const char* folders[] = {"css/", "js/vendor/", "Images/Icons/", "fonts/", "lib/three/examples/jsm/"};
  std::vector<std::u16string> names;
  for (size_t i = 0; i < n; ++i)
    names.push_back(wide(std::string(folders[rng() % 5]) + "Item_" + std::to_string(rng() % 100000) + ".js"));
  return names;
}

void BM_find(benchmark::State& state) {
  const auto names = sample_names(5000);
  tool::vrx index;
  for (const auto& n : names) index.insert(tool::ustring(n.c_str()));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(index.find(names[i++ % names.size()].c_str()));
}
BENCHMARK(BM_find);

// Peer: the same case-insensitive lookup through a hash map, folding each unit the same way
// (ASCII directly, the rest through uctolower).
void BM_find_hash_map_peer(benchmark::State& state) {
  const auto names = sample_names(5000);
  auto fold = [](const std::u16string& s) {
    std::u16string f(s);
    for (char16_t& u : f)
      u = u < 0x80 ? char16_t(u >= u'A' && u <= u'Z' ? u + 0x20 : u) : char16_t(tool::uctolower(u));
    return f;
  };
  std::unordered_map<std::u16string, unsigned> map;
  for (const auto& n : names) map.emplace(fold(n), unsigned(map.size() + 1));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.find(fold(names[i++ % names.size()])));
}
BENCHMARK(BM_find_hash_map_peer);

void BM_get_by_path(benchmark::State& state) {
  const std::u16string folder = wide(sample_folder().string());
  std::vector<unsigned char> bytes;
  fflush(stdout);
  const int saved = dup(1);
  FILE* null = fopen("/dev/null", "w");
  dup2(fileno(null), 1);
  tool::vrx builder;
  builder.pack(tool::slice<char16_t>(folder.data(), folder.size()), {}, {},
               [&bytes](tool::slice<unsigned char> piece) {
                 bytes.insert(bytes.end(), piece.begin(), piece.end());
                 return unsigned(piece.length);
               });
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fclose(null);
  tool::vrx reader(tool::slice<unsigned char>(bytes.data(), bytes.size()));
  std::vector<std::u16string> paths;
  for (const tool::vrx::entry& e : builder.entries) paths.push_back(u"./" + std::u16string(e.name.c_str()));
  for (const auto& p : paths) reader.get(p.c_str());  // decompress once, outside the loop
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(reader.get(paths[i++ % paths.size()].c_str()));
}
BENCHMARK(BM_get_by_path);

}  // namespace

BENCHMARK_MAIN();
