// uctolower, uctoupper and a property lookup per call on UTF-16 units as the name index
// and the regex engine ask for them, against the C library's towlower, towupper and
// iswalpha on the same units (C.UTF-8 locale).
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

// Every unit of the plane above ASCII, in order.
std::vector<unsigned long> bmp_units() {
  std::vector<unsigned long> units;
  for (unsigned long u = 0x80; u <= 0xFFFF; ++u) units.push_back(u);
  return units;
}

template <typename F>
void run(benchmark::State& state, const std::vector<unsigned long>& units, F f) {
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) state.SkipWithError("no C.UTF-8 locale");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(units[i]));
    if (++i == units.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

using units_fn = std::vector<unsigned long> (*)();

void BM_uctolower(benchmark::State& s, units_fn u) { run(s, u(), [](unsigned long c) { return tool::uctolower(c); }); }
void BM_towlower(benchmark::State& s, units_fn u) { run(s, u(), [](unsigned long c) { return std::towlower(wint_t(c)); }); }
void BM_uctoupper(benchmark::State& s, units_fn u) { run(s, u(), [](unsigned long c) { return tool::uctoupper(c); }); }
void BM_towupper(benchmark::State& s, units_fn u) { run(s, u(), [](unsigned long c) { return std::towupper(wint_t(c)); }); }
void BM_ucisprop_letter(benchmark::State& s, units_fn u) {
  const unsigned long letters = tool::UC_LU | tool::UC_LL | tool::UC_LT | tool::UC_LM | tool::UC_LO;
  run(s, u(), [letters](unsigned long c) { return tool::ucisprop(c, letters, 0); });
}
void BM_iswalpha(benchmark::State& s, units_fn u) { run(s, u(), [](unsigned long c) { return std::iswalpha(wint_t(c)); }); }

// Peers side by side: each tool row is followed by its C library row on the same units.
#define SIDE_BY_SIDE(set)                                             \
  BENCHMARK_CAPTURE(BM_uctolower, set, set##_units);                 \
  BENCHMARK_CAPTURE(BM_towlower, set, set##_units);                  \
  BENCHMARK_CAPTURE(BM_uctoupper, set, set##_units);                 \
  BENCHMARK_CAPTURE(BM_towupper, set, set##_units);                  \
  BENCHMARK_CAPTURE(BM_ucisprop_letter, set, set##_units);           \
  BENCHMARK_CAPTURE(BM_iswalpha, set, set##_units)

SIDE_BY_SIDE(ascii);
SIDE_BY_SIDE(non_ascii);
SIDE_BY_SIDE(bmp);

}  // namespace

BENCHMARK_MAIN();
