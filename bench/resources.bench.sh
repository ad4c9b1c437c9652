#!/usr/bin/env bash
# What treebake_add_resources adds to a clean build: a project is built from scratch
# (Ninja, no optimisation, as a debug build is) without resources, then with a 50 MB
# folder of real assets in the default .incbin form, and with a smaller folder in both
# the .incbin and the C++ form (the C++ form of 50 MB takes minutes and gigabytes).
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
set(CMAKE_CXX_STANDARD 20)
find_package(treebake REQUIRED)
add_executable(app main.cpp)
target_link_libraries(app PRIVATE treebake::tool)
if(ASSETS)
  target_compile_definitions(app PRIVATE WITH_RESOURCES)
  treebake_add_resources(app FOLDER ${ASSETS} FORM ${FORM})
endif()
EOF

# Clean build of the project: seconds and peak memory of the whole build.
clean_build() {
  local name=$1; shift
  rm -rf "$scratch/b-$name"
  cmake -S "$scratch/project" -B "$scratch/b-$name" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" "$@" >/dev/null
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$scratch/mem-$name" cmake --build "$scratch/b-$name" -j 4 >/dev/null
  end=$(date +%s.%N)
  "$scratch/b-$name/app" >/dev/null
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
mem() { awk '{ printf "%.0f", $1 / 1024 }' "$scratch/mem-$1"; }

base=$(clean_build none)
big=$(clean_build big -DASSETS="$scratch/assets-$big_mb" -DFORM=INCBIN)
small=$(clean_build small -DASSETS="$scratch/assets-$cpp_mb" -DFORM=INCBIN)
cpp=$(clean_build cpp -DASSETS="$scratch/assets-$cpp_mb" -DFORM=CPP)
archive=$(stat -c %s "$scratch/b-big/treebake-resources/app/resources.bin")

awk -v base="$base" -v big="$big" -v small="$small" -v cpp="$cpp" -v bmb="$big_mb" -v cmb="$cpp_mb" \
    -v archive="$archive" -v m0="$(mem none)" -v m1="$(mem big)" -v m2="$(mem small)" -v m3="$(mem cpp)" 'BEGIN {
  printf "clean build without resources:           %7.3f s  (peak %s MB)\n", base, m0
  printf "with %3d MB, .incbin (default):          %7.3f s  (peak %s MB)  adds %.3f s, archive %.1f MB\n", \
    bmb, big, m1, big - base, archive / 1e6
  printf "with %3d MB, .incbin:                    %7.3f s  (peak %s MB)  adds %.3f s\n", cmb, small, m2, small - base
  printf "with %3d MB, C++ form:                   %7.3f s  (peak %s MB)  adds %.3f s\n", cmb, cpp, m3, cpp - base
  added_small = small - base; if (added_small < 0.001) added_small = 0.001
  printf "C++ form adds %.1fx what .incbin adds at %d MB\n", (cpp - base) / added_small, cmb
  printf "goal: %d MB adds at most 2 s: %s\n", bmb, (big - base <= 2 ? "met" : "MISSED")
}'
