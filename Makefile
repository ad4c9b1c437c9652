# Set-up and everyday entry points. Each target installs what is missing first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps bench-deps build demo test test-asan test-tsan fuzz-build fuzz fuzz-ci bench clean

all: build

deps:
	bash scripts/install-deps

# The tests and benchmarks are switched on again here: an install build in the same
# folder (README, Install) leaves them off in the cache, and make test would then run
# stale test programs.
build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTREEBAKE_TESTS=ON -DTREEBAKE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

demo: build
	bash examples/demo.sh build

test: build
	ctest --test-dir build --output-on-failure --no-tests=error -j $(JOBS)

# Leaks fail a test as any other sanitizer report does (tests/leak_check.cmake checks it).
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTREEBAKE_SANITIZE=ON -DTREEBAKE_TESTS=ON -DTREEBAKE_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure --no-tests=error -j $(JOBS)

# The tests that run threads, under ThreadSanitizer; any report fails the test.
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTREEBAKE_TSAN=ON -DTREEBAKE_TESTS=ON -DTREEBAKE_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure --no-tests=error -j $(JOBS) -L threads

# libFuzzer targets (fuzz/fuzz_*.cpp), built with clang under ASan and UBSan in build-fuzz.
# make fuzz runs each for FUZZ_TIME seconds, FUZZ_JOBS at a time, keeping the corpus it
# grows; make fuzz-ci runs each for 30 s from its seeds alone. Either fails on a finding.
FUZZ_TIME ?= 600
FUZZ_JOBS ?= 4
fuzz-build: deps
	cmake -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh build-fuzz $(FUZZ_TIME) $(FUZZ_JOBS)

fuzz-ci: fuzz-build
	bash fuzz/run.sh build-fuzz 30 $(FUZZ_JOBS) fresh

bench-deps:
	bash scripts/install-deps --bench

bench: bench-deps build
	bash bench/run.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
