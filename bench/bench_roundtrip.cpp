// Round trip of a real folder: packs it in memory, then reads every file back through
// the reader and compares it with the file on disk, then times lookups by path alone.
// Driven by roundtrip.bench.sh and wide.bench.sh:
//   bench_roundtrip check FOLDER      pack + verify, prints timings; exit 1 on a mismatch
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tool/uctype.h"
#include "tool/vrx.h"

namespace fs = std::filesystem;

namespace {

std::u16string wide(const std::string& utf8) {
  tool::ustring w(utf8.c_str());
  return std::u16string(w.c_str(), size_t(w.length()));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool hidden(const fs::path& relative) {
  for (const fs::path& part : relative)
    if (part.string().starts_with(".")) return true;
  return false;
}

std::u16string folded(const std::u16string& name) {
  std::u16string f;
  for (char16_t u : name) f += char16_t(tool::uctolower(u));
  return f;
}

const char* status_name(tool::pack_status s) {
  switch (s) {
    case tool::pack_status::ok: return "ok";
    case tool::pack_status::too_many_nodes: return "too_many_nodes";
    case tool::pack_status::too_many_entries: return "too_many_entries";
    case tool::pack_status::too_large: return "too_large";
  }
  return "?";
}

struct pack_run {
  tool::pack_status status;
  std::vector<unsigned char> bytes;
  double seconds;
};

// Progress lines go to /dev/null so that the timing is the builder's, not the terminal's.
pack_run pack_quietly(const std::string& folder) {
  pack_run r;
  const std::u16string f = wide(folder);
  fflush(stdout);
  const int saved = dup(1);
  FILE* null = fopen("/dev/null", "w");
  dup2(fileno(null), 1);
  tool::vrx archive;
  const auto start = std::chrono::steady_clock::now();
  r.status = archive.pack(tool::slice<char16_t>(f.data(), f.size()), {}, {},
                          [&r](tool::slice<unsigned char> piece) {
                            r.bytes.insert(r.bytes.end(), piece.begin(), piece.end());
                            return unsigned(piece.length);
                          });
  fflush(stdout);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  dup2(saved, 1);
  close(saved);
  fclose(null);
  return r;
}

int check(const std::string& folder) {
  pack_run run = pack_quietly(folder);
  if (run.status != tool::pack_status::ok) {
    fprintf(stderr, "%s: pack refused the folder (%s)\n", folder.c_str(), status_name(run.status));
    return 1;
  }
  tool::vrx reader(tool::slice<unsigned char>(run.bytes.data(), run.bytes.size()));

  // Names that fold together keep one file, the later in traversal order; accept either.
  std::map<std::u16string, std::vector<fs::path>> by_name;
  uint64_t input_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const fs::path relative = fs::relative(e.path(), folder);
    if (hidden(relative)) continue;
    by_name[folded(wide(relative.generic_string()))].push_back(e.path());
    input_bytes += e.file_size();
  }
  std::vector<std::u16string> paths;  // as the files are named, letter case kept
  unsigned checked = 0, empty = 0, collisions = 0, failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [name, files] : by_name) {
    tool::slice<unsigned char> got = reader.get(name.c_str());
    const std::string stored(reinterpret_cast<const char*>(got.start), size_t(got.length));
    bool matched = false;
    for (const fs::path& f : files) {
      const std::string contents = read_all(f);
      if (contents.empty()) ++empty;
      matched = matched || contents == stored;
    }
    if (files.size() > 1) ++collisions;
    paths.push_back(wide(fs::relative(files.front(), folder).generic_string()));
    if (!matched) {
      ++failures;
      fprintf(stderr, "mismatch: %s\n", files.front().c_str());
    }
    ++checked;
  }
  const double read_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Lookups alone, every entry cached already: passes over all paths in shuffled order.
  std::shuffle(paths.begin(), paths.end(), std::mt19937(5));
  uint64_t lookups = 0;
  const auto lookup_start = std::chrono::steady_clock::now();
  double lookup_seconds = 0;
  volatile uint64_t sink = 0;
  while (lookup_seconds < 0.3) {
    for (const std::u16string& p : paths) sink = sink + reader.get(p.c_str()).length;
    lookups += paths.size();
    lookup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - lookup_start).count();
  }
  printf("files %u (empty %u, case collisions %u), input %llu bytes, archive %zu bytes "
         "(nodes %llu, %s form)\n",
         checked, empty, collisions, (unsigned long long)input_bytes, run.bytes.size(),
         (unsigned long long)reader.nodes.length(), reader.wide() ? "wide" : "compact");
  printf("pack_seconds %.3f\nverify_seconds %.3f\n", run.seconds, read_seconds);
  printf("pack_us_per_file %.2f\nlookup_ns %.1f\n", run.seconds * 1e6 / (checked ? checked : 1),
         lookup_seconds * 1e9 / double(lookups ? lookups : 1));
  printf("%s\n", failures ? "round trip FAILED" : "round trip ok");
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "check") == 0) return check(argv[2]);
  // bench/run.sh starts every bench_* program; this one only runs under its script.
  printf("bench_roundtrip: run by roundtrip.bench.sh and wide.bench.sh (check FOLDER)\n");
  return 0;
}
