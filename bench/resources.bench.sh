#!/usr/bin/env bash
# What treebake_add_resources adds to a clean build: a project is built from scratch
# (Ninja, no optimisation, as a debug build is) without resources, then with a 50 MB
# folder of real assets in the default .incbin form, and with a smaller folder in both
# the .incbin and the C++ form (the C++ form of 50 MB takes minutes and gigabytes); then,
# with clang 19 where it is installed, the 50 MB folder through #embed in a C accessor
# and in a C++ one, against the same project built by clang 19 without resources.
#   bash bench/resources.bench.sh BUILD_DIR
# TREEBAKE_BENCH_MB (default 50) and TREEBAKE_BENCH_CPP_MB (default 5) set the sizes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
shared=${TREEBAKE_SHARED:-$here/../../shared}
corpus=/tmp/treebake-corpus
big_mb=${TREEBAKE_BENCH_MB:-50}
cpp_mb=${TREEBAKE_BENCH_CPP_MB:-5}
[ -x "$build/treebake" ] || { echo "missing $build/treebake: build first" >&2; exit 1; }
command -v ninja >/dev/null || { echo "needs ninja (scripts/install-deps)" >&2; exit 1; }

bash "$shared/bench/corpus.sh" "$corpus" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null

# The first files of app/, in name order, up to the size: real mark-up, scripts, fonts
# and images, compressible and not.
take() {
  local mb=$1 to=$2 limit=$(( $1 * 1000000 )) total=0
  mkdir -p "$to"
  (cd "$corpus/app" && find . -type f -size +0 ! -name '.*' | LC_ALL=C sort) | while read -r f; do
    size=$(stat -c %s "$corpus/app/$f")
    [ $(( total + size )) -le "$limit" ] || continue
    total=$(( total + size ))
    mkdir -p "$to/$(dirname "$f")"
    cp "$corpus/app/$f" "$to/$f"
  done
}
take "$big_mb" "$scratch/assets-$big_mb"
[ "$cpp_mb" = "$big_mb" ] || take "$cpp_mb" "$scratch/assets-$cpp_mb"

mkdir -p "$scratch/project"
cat >"$scratch/project/main.cpp" <<'EOF'
#include <cstdio>

#include "tool/vrx.h"
#ifdef WITH_RESOURCES
#include "resources.h"
#else
tool::slice<unsigned char> resources() { return {}; }
#endif

int main() {
  tool::vrx archive(resources());
  std::printf("%u entries\n", unsigned(archive.entries.length()));
  return 0;
}
EOF
cat >"$scratch/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(bench CXX)
if(WITH_C)
  enable_language(C)
endif()
set(CMAKE_CXX_STANDARD 20)
find_package(treebake REQUIRED)
add_executable(app main.cpp)
target_link_libraries(app PRIVATE treebake::tool)
if(ASSETS)
  target_compile_definitions(app PRIVATE WITH_RESOURCES)
  treebake_add_resources(app FOLDER ${ASSETS} FORM ${FORM})
endif()
EOF

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
min() { printf '%s\n' "$@" | sort -g | head -1; }
runs=${TREEBAKE_BENCH_RUNS:-3}

# Clean build of the project, best of $runs: "seconds peak-MB object-seconds", the last
# being the compile of the generated source alone, with the archive already packed.
clean_build() {
  local name=$1; shift
  local times=() objects=() t0 t1 object=CMakeFiles/app.dir/treebake-resources/app/resources.cpp.o
  case " $* " in *" -DWITH_C=ON "*) object=CMakeFiles/app.dir/treebake-resources/app/resources.c.o ;; esac
  for _ in $(seq "$runs"); do
    rm -rf "$scratch/b-$name"
    cmake -S "$scratch/project" -B "$scratch/b-$name" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" "$@" >/dev/null
    t0=$(now)
    /usr/bin/time -f "%M" -o "$scratch/mem-$name" cmake --build "$scratch/b-$name" -j 4 >/dev/null
    t1=$(now)
    times+=("$(seconds "$t0" "$t1")")
    "$scratch/b-$name/app" >/dev/null
    if [ -f "$scratch/b-$name/$object" ]; then
      rm "$scratch/b-$name/$object"
      t0=$(now); ninja -C "$scratch/b-$name" "$object" >/dev/null; t1=$(now)
      objects+=("$(seconds "$t0" "$t1")")
    else
      objects+=(0)
    fi
  done
  echo "$(min "${times[@]}") $(awk '{ printf "%.0f", $1 / 1024 }' "$scratch/mem-$name") $(min "${objects[@]}")"
}

read -r base m0 _ <<<"$(clean_build none)"
read -r big m1 big_obj <<<"$(clean_build big -DASSETS="$scratch/assets-$big_mb" -DFORM=INCBIN)"
read -r small m2 small_obj <<<"$(clean_build small -DASSETS="$scratch/assets-$cpp_mb" -DFORM=INCBIN)"
read -r cpp m3 cpp_obj <<<"$(clean_build cpp -DASSETS="$scratch/assets-$cpp_mb" -DFORM=CPP)"
archive=$(stat -c %s "$scratch/b-big/treebake-resources/app/resources.bin")
small_archive=$(stat -c %s "$scratch/b-small/treebake-resources/app/resources.bin")
t0=$(now); "$build/treebake" "$scratch/assets-$big_mb" "$scratch/pack.bin" -binary -sort -quiet; t1=$(now)
pack=$(seconds "$t0" "$t1")

echo "clean builds with Ninja -j4, best of $runs; 'compile' is the generated source alone"
awk -v base="$base" -v big="$big" -v small="$small" -v cpp="$cpp" -v bmb="$big_mb" -v cmb="$cpp_mb" \
    -v archive="$archive" -v sarchive="$small_archive" -v pack="$pack" \
    -v bo="$big_obj" -v so="$small_obj" -v co="$cpp_obj" \
    -v m0="$m0" -v m1="$m1" -v m2="$m2" -v m3="$m3" 'BEGIN {
  printf "without resources:         %7.3f s, peak %4s MB\n", base, m0
  printf "%3d MB folder, .incbin:    %7.3f s, peak %4s MB, adds %6.3f s; compile %.3f s (archive %.1f MB, packing alone %.3f s)\n", \
    bmb, big, m1, big - base, bo, archive / 1e6, pack
  printf "%3d MB folder, .incbin:    %7.3f s, peak %4s MB, adds %6.3f s; compile %.3f s (archive %.1f MB)\n", \
    cmb, small, m2, small - base, so, sarchive / 1e6
  printf "%3d MB folder, C++ form:   %7.3f s, peak %4s MB, adds %6.3f s; compile %.3f s\n", cmb, cpp, m3, cpp - base, co
  if (so > 0) printf "C++ form compiles in %.0fx the time of .incbin for the same %d MB folder\n", co / so, cmb
  printf "goal, %d MB adds at most 2 s to a clean build: %s\n", bmb, (big - base <= 2 ? "met" : "MISSED")
}'

command -v clang++-19 >/dev/null && command -v clang-19 >/dev/null || { echo "no clang 19: #embed not measured"; exit 0; }
clang=(-DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19)
read -r cbase cm0 _ <<<"$(clean_build clang-none "${clang[@]}")"
read -r ec em1 ec_obj <<<"$(clean_build embed-c "${clang[@]}" -DWITH_C=ON -DASSETS="$scratch/assets-$big_mb" -DFORM=EMBED)"
read -r ex em2 ex_obj <<<"$(clean_build embed-cxx "${clang[@]}" -DASSETS="$scratch/assets-$big_mb" -DFORM=EMBED)"
read -r ei em3 ei_obj <<<"$(clean_build incbin-clang "${clang[@]}" -DASSETS="$scratch/assets-$big_mb" -DFORM=INCBIN)"
echo "clang 19, the same project and the $big_mb MB folder"
awk -v base="$cbase" -v ec="$ec" -v ex="$ex" -v ei="$ei" -v m0="$cm0" -v m1="$em1" -v m2="$em2" -v m3="$em3" \
    -v eco="$ec_obj" -v exo="$ex_obj" -v eio="$ei_obj" -v bmb="$big_mb" 'BEGIN {
  printf "without resources:         %7.3f s, peak %4s MB\n", base, m0
  printf "#embed in C:               %7.3f s, peak %4s MB, adds %6.3f s and %5d MB; compile %.3f s\n", ec, m1, ec - base, m1 - m0, eco
  printf "#embed in C++:             %7.3f s, peak %4s MB, adds %6.3f s and %5d MB; compile %.3f s\n", ex, m2, ex - base, m2 - m0, exo
  printf ".incbin:                   %7.3f s, peak %4s MB, adds %6.3f s and %5d MB; compile %.3f s\n", ei, m3, ei - base, m3 - m0, eio
  if (eio > 0) printf "compile time against .incbin: #embed in C %.0fx, #embed in C++ %.0fx\n", eco / eio, exo / eio
  printf "goal, %d MB through EMBED adds at most 3 s and 1 GB to a clean build (C accessor): %s\n", bmb, \
    (ec - base <= 3 && m1 - m0 <= 1024 ? "met" : "MISSED")
}'
