// The archive: packing a generated folder, lookups against hash maps of the same names
// as the peers, and the first read of a compressed entry against liblzf itself.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/lzf.h"
#include "tool/uctype.h"
#include "tool/vrx.h"

namespace fs = std::filesystem;

namespace {

// Times packing a folder into memory, finding names in the index, and reading entries back, each
// lookup or read beside a simpler peer on the same data. Folders are generated under the temp
// directory with fixed random seeds and the process id in their names, so runs see equal contents
// and do not collide. A builder packs a folder and hands the archive piece by piece to a callback
// that appends it to a byte vector; a second vrx then reads from a slice of that vector, which has
// to stay alive and unchanged meanwhile. The costlier fixtures are function-local statics, built
// on first use and shared between a benchmark and its peer.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ~300 files, ~6 MB: style sheets and scripts that compress, images that do not.
const fs::path& sample_folder() {
  // Built on the first call only; the files stay on disk until remove_sample_at_exit is destroyed.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("treebake-bench-vrx-" + std::to_string(getpid()));
    std::mt19937 rng(1);
    for (int i = 0; i < 300; ++i) {
      const char* ext = i % 3 == 0 ? ".png" : i % 3 == 1 ? ".css" : ".js";
      // For i = 10 the remainders are 1 and 3, which gives dir3/file10.css.
      fs::path p = d / ("dir" + std::to_string(i % 7)) / ("file" + std::to_string(i) + ext);
      fs::create_directories(p.parent_path());
      std::string body;
      while (body.size() < 20000) {
        // Random bytes leave a compressor nothing to find, while the style lines differ only in a
        // number below 50 and repeat heavily.
        if (i % 3 == 0) body += char(rng());
        else body += "selector-" + std::to_string(rng() % 50) + " { margin: 0 auto; }\n";
      }
      // The temporary stream closes at the end of the statement, so the file is complete before
      // anything packs it.
      std::ofstream(p, std::ios::binary) << body;
    }
    return d;
  }();
  return dir;
}

struct cleanup {
  ~cleanup() {
    std::error_code ec;
    // Spells the path out again because calling sample_folder() would generate the files if no
    // benchmark had used them. The error code keeps a failed removal from throwing out of a
    // destructor.
    fs::remove_all(fs::temp_directory_path() / ("treebake-bench-vrx-" + std::to_string(getpid())), ec);
  }
} remove_sample_at_exit;

void BM_pack_folder(benchmark::State& state) {
  const std::u16string folder = wide(sample_folder().string());
  // Size of the input files, so the reported rate is input packed per second and not archive
  // written.
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(sample_folder()))
    if (e.is_regular_file()) bytes += e.file_size();
  // Empties the buffer while descriptor 1 is still the real output; otherwise earlier text would
  // end up in /dev/null.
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
  // Flushes before the descriptor is restored, so buffered progress lines still go to /dev/null.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fclose(null);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_pack_folder)->Unit(benchmark::kMillisecond);

// Resource-like paths: folders shared by many files, mixed case.
std::vector<std::u16string> sample_names(size_t n) {
  // The fixed seed gives BM_find and its peer the same names. A few may repeat, as the numbers are
  // drawn at random.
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
  // Cycles through names that were all inserted, so only successful lookups are timed.
  for (auto _ : state) benchmark::DoNotOptimize(index.find(names[i++ % names.size()].c_str()));
}
BENCHMARK(BM_find);

// Peer: the same case-insensitive lookup through a hash map, folding each unit the same way
// (ASCII directly, the rest through uctolower).
void BM_find_hash_map_peer(benchmark::State& state) {
  const auto names = sample_names(5000);
  auto fold = [](const std::u16string& s) {
    std::u16string f(s);
    // In the ASCII branch 'I' (0x49) becomes 0x69, 'i'; units outside A to Z pass unchanged.
    for (char16_t& u : f)
      u = u < 0x80 ? char16_t(u >= u'A' && u <= u'Z' ? u + 0x20 : u) : char16_t(tool::uctolower(u));
    return f;
  };
  std::unordered_map<std::u16string, unsigned> map;
  // Numbers start at 1. A name that folds to an existing key is ignored by emplace and leaves the
  // map's size as it was.
  for (const auto& n : names) map.emplace(fold(n), unsigned(map.size() + 1));
  size_t i = 0;
  // Folding is part of the timed work, because a case-insensitive lookup has to do it for every
  // query.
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
  // The names come from the builder's entries and get a "./" in front, so each timed lookup also
  // deals with that prefix.
  for (const tool::vrx::entry& e : builder.entries) paths.push_back(u"./" + std::u16string(e.name.c_str()));
  for (const auto& p : paths) reader.get(p.c_str());  // decompress once, outside the loop
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(reader.get(paths[i++ % paths.size()].c_str()));
}
BENCHMARK(BM_get_by_path);

// --- get by path of 20-unit names: 10,000 files under five folders, as a site has them.
struct twenty_unit_names {
  std::vector<std::u16string> paths;  // shuffled lookup order
  std::vector<unsigned char> bytes;   // the archive
  twenty_unit_names() {
    // Each folder string is 11 units long and each file name, such as i0042.png, is 9, which makes
    // 20.
    const char* folders[] = {"assets/img/", "assets/css/", "scripts/js/", "fonts/woff/", "icons/mono/"};
    const fs::path dir = fs::temp_directory_path() / ("treebake-bench-names-" + std::to_string(getpid()));
    for (int f = 0; f < 5; ++f)
      for (int i = 0; i < 2000; ++i) {
        char file[16];
        snprintf(file, sizeof file, "i%04d.png", i);
        const std::string name = std::string(folders[f]) + file;  // 20 units
        fs::create_directories((dir / name).parent_path());
        // One byte per file keeps the contents out of the measurement; i = 27 writes 'b'.
        std::ofstream(dir / name, std::ios::binary) << char('a' + i % 26);
        paths.push_back(wide(name));
      }
    // Lookups then do not follow the order in which the files were made, and the fixed seed
    // repeats the same order on each run.
    std::shuffle(paths.begin(), paths.end(), std::mt19937(3));
    const std::u16string folder = wide(dir.string());
    tool::pack_options quiet;
    // Without progress output there is no need to redirect stdout as the folder benchmarks above
    // do.
    quiet.progress = nullptr;
    tool::vrx builder;
    builder.pack(tool::slice<char16_t>(folder.data(), folder.size()), quiet,
                 [this](tool::slice<unsigned char> piece) {
                   bytes.insert(bytes.end(), piece.begin(), piece.end());
                   return unsigned(piece.length);
                 });
    std::error_code ec;
    // The archive is complete in bytes, so the folder can go at once.
    fs::remove_all(dir, ec);
  }
};

const twenty_unit_names& names20() {
  static const twenty_unit_names n;
  return n;
}

void BM_get_20_units(benchmark::State& state) {
  const auto& n = names20();
  // Unlike BM_get_by_path there is no pass beforehand, so the first get of each path falls inside
  // the timed loop.
  tool::vrx reader(tool::slice<unsigned char>(n.bytes.data(), n.bytes.size()));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(reader.get(n.paths[i++ % n.paths.size()].c_str()));
}
BENCHMARK(BM_get_20_units);

// Peer: the same names in a std::unordered_map<std::u16string, ...>, looked up by a key
// that is already a std::u16string (no folding, no copy): the least work a map can do.
void BM_get_20_units_unordered_map_peer(benchmark::State& state) {
  const auto& n = names20();
  tool::vrx reader(tool::slice<unsigned char>(n.bytes.data(), n.bytes.size()));
  std::unordered_map<std::u16string, tool::slice<unsigned char>> map;
  // The stored slices come from reader, which therefore has to live as long as the map is used.
  for (const auto& p : n.paths) map.emplace(p, reader.get(p.c_str()));
  size_t i = 0;
  // Dereferencing without a check is valid because the map was filled from these same paths.
  for (auto _ : state) benchmark::DoNotOptimize(map.find(n.paths[i++ % n.paths.size()])->second);
}
BENCHMARK(BM_get_20_units_unordered_map_peer);

// --- the first get of a compressed entry: a fresh reader each time, 4 MB of style sheet.
struct one_compressed_entry {
  std::string contents;
  std::vector<unsigned char> bytes;
  tool::slice<unsigned char> stream;  // the entry's LZF stream inside bytes
  one_compressed_entry() {
    std::mt19937 rng(4);
    while (contents.size() < (4u << 20))
      contents += ".c" + std::to_string(rng() % 5000) + " { margin: " + std::to_string(rng() % 40) + "px; }\n";
    const fs::path dir = fs::temp_directory_path() / ("treebake-bench-lzf-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "site.css", std::ios::binary) << contents;
    const std::u16string folder = wide(dir.string());
    tool::pack_options quiet;
    quiet.progress = nullptr;
    tool::vrx builder;
    builder.pack(tool::slice<char16_t>(folder.data(), folder.size()), quiet,
                 [this](tool::slice<unsigned char> piece) {
                   bytes.insert(bytes.end(), piece.begin(), piece.end());
                   return unsigned(piece.length);
                 });
    std::error_code ec;
    fs::remove_all(dir, ec);
    const tool::vrx reader(tool::slice<unsigned char>(bytes.data(), bytes.size()));
    // The folder held a single file, so entry 1 is site.css.
    const tool::vrx::entry& e = reader.entry_at(1);
    // Taken only after packing, when bytes no longer grows and moves. It points into this object's
    // own vector, so a copy of the struct would still refer to the original's bytes.
    stream = tool::slice<unsigned char>(bytes.data() + e.offset, e.stored_size);
  }
};

const one_compressed_entry& compressed_entry() {
  static const one_compressed_entry c;
  return c;
}

void BM_first_get_compressed(benchmark::State& state) {
  const auto& c = compressed_entry();
  for (auto _ : state) {
    // A new reader per iteration has nothing decompressed yet; reusing one would time a cached
    // entry after the first round.
    tool::vrx reader(tool::slice<unsigned char>(c.bytes.data(), c.bytes.size()));
    tool::slice<unsigned char> got = reader.get(u"site.css");
    // Catches a failed lookup as well as a wrong decompression, since either would make the timing
    // meaningless.
    if (got.length != c.contents.size()) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(got.start);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.contents.size()));
}
BENCHMARK(BM_first_get_compressed)->Unit(benchmark::kMicrosecond);

// Peer: liblzf decompressing the same stream into a fresh buffer of the same size.
void BM_lzf_decompress_peer(benchmark::State& state) {
  const auto& c = compressed_entry();
  for (auto _ : state) {
    // new without parentheses leaves the array uninitialized, so no time goes into zeroing 4 MB.
    std::unique_ptr<unsigned char[]> out(new unsigned char[c.contents.size()]);
    const unsigned n = tool::lzf_decompress(c.stream.start, unsigned(c.stream.length), out.get(),
                                            unsigned(c.contents.size()));
    if (n != c.contents.size()) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(out.get());
  }
  // Uses the decompressed size, as BM_first_get_compressed does, so the two rates compare
  // directly.
  state.SetBytesProcessed(int64_t(state.iterations() * c.contents.size()));
}
BENCHMARK(BM_lzf_decompress_peer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
