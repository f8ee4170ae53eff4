#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, then short
# fuzzing runs. Ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

JOBS=$(nproc)
export T36_FONTCONV="${T36_FONTCONV_PREFIX:-/tmp/t36-fontconv}/node_modules/.bin/lv_font_conv"

# Warnings are errors in every build. The normal build (shared with
# scripts/demo.sh) is the optimised type a user types (Release); Debug is
# built with GCC under the sanitizers below, Clang builds the fuzz targets
# (RelWithDebInfo), and the Cortex-M33 build is MinSizeRel. The whole matrix
# (four types, GCC and Clang) is too heavy for every run on a 2-core CI
# machine.
echo "== build (build/, Release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$JOBS"

echo "== Cortex-M33 build (build-m33/): firmware libraries, image, emulator tests"
cmake -S . -B build-m33 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/cortex-m33.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build build-m33 -j"$JOBS"

echo "== build with sanitizers (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DT36_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$JOBS"

echo "== fuzz targets (build-fuzz/)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DT36_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$JOBS" --target fuzz_all

echo "== tests under sanitizers"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j"$JOBS" --output-on-failure -LE benchmark)

echo "== short fuzzing runs"
(cd build-fuzz && ctest -j"$JOBS" --output-on-failure -L fuzz)

echo "== tests on the emulated Cortex-M33"
(cd build-m33 && ctest -j"$JOBS" --output-on-failure -L m33)

echo "== tests"
cd build && ctest -j"$JOBS" --output-on-failure -LE benchmark
