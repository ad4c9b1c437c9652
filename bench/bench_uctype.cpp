// uctolower per call on UTF-16 units as the name index folds them, against the C
// library's towlower on the same units.
#include <benchmark/benchmark.h>

#include <clocale>
#include <cwctype>
#include <vector>

#include "tool/uctype.h"

namespace {

std::vector<unsigned long> ascii_units() {
  std::vector<unsigned long> units;
  for (const char* p = "Images/Logo-Large.PNG styles/Main.css scripts/App_42.js"; *p; ++p)
    units.push_back((unsigned char)*p);
  return units;
}

// Latin-1, Latin Extended, Greek, Cyrillic, Armenian, kana and ideographs, upper and lower.
std::vector<unsigned long> non_ascii_units() {
  return {0x00C0, 0x00E9, 0x00D6, 0x00FF, 0x0130, 0x017F, 0x01C5, 0x0391, 0x03C3, 0x03C2,
          0x0410, 0x044F, 0x0531, 0x0561, 0x1E9E, 0x1F88, 0x2126, 0x212A, 0x2160, 0x24B6,
          0x3042, 0x30A2, 0x4E00, 0x6587, 0x9FA5, 0xAC00, 0xFF21, 0xFF41};
}

void run_uctolower(benchmark::State& state, const std::vector<unsigned long>& units) {
  for (unsigned long u : units) benchmark::DoNotOptimize(tool::uctolower(u));  // warm the cache
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tool::uctolower(units[i]));
    if (++i == units.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void run_towlower(benchmark::State& state, const std::vector<unsigned long>& units) {
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) state.SkipWithError("no C.UTF-8 locale");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::towlower(wint_t(units[i])));
    if (++i == units.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_uctolower_ascii(benchmark::State& state) { run_uctolower(state, ascii_units()); }
void BM_uctolower_non_ascii(benchmark::State& state) { run_uctolower(state, non_ascii_units()); }
void BM_towlower_ascii(benchmark::State& state) { run_towlower(state, ascii_units()); }
void BM_towlower_non_ascii(benchmark::State& state) { run_towlower(state, non_ascii_units()); }

// With every BMP unit cached the fixed 8,037 buckets hold about eight records each.
void BM_uctolower_non_ascii_full_bmp_cache(benchmark::State& state) {
  for (unsigned long u = 0; u <= 0xFFFF; ++u) benchmark::DoNotOptimize(tool::uctolower(u));
  run_uctolower(state, non_ascii_units());
}

BENCHMARK(BM_uctolower_ascii);
BENCHMARK(BM_towlower_ascii);
BENCHMARK(BM_uctolower_non_ascii);
BENCHMARK(BM_towlower_non_ascii);
// Last: it fills the process-wide cache for good.
BENCHMARK(BM_uctolower_non_ascii_full_bmp_cache);

}  // namespace

BENCHMARK_MAIN();
