#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite twice: a
# normal build in build/, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
# The end-to-end check drives the program in a real X window under Xvfb.
bash scripts/install-deps.sh python3 xvfb xdotool x11-utils qt6-qpa-plugins
jobs="$(nproc)"

cmake -S . -B build -DUPLOADER_TESTS=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cmake -S . -B build-asan -DUPLOADER_TESTS=ON -DUPLOADER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest --output-on-failure -j"$jobs")
