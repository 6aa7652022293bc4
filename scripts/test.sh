#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets up, builds and runs the whole test suite.
# DV_SANITIZE=1 builds it with AddressSanitizer and UndefinedBehaviorSanitizer
# (in build-asan); DV_TSAN=1 with ThreadSanitizer (in build-tsan).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

args=()
build_dir=$root/build
if [ "${DV_SANITIZE:-0}" = 1 ]; then
  args+=(-DDV_SANITIZE=ON); build_dir=$root/build-asan
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
elif [ "${DV_TSAN:-0}" = 1 ]; then
  args+=(-DDV_TSAN=ON); build_dir=$root/build-tsan
fi
BUILD_DIR=$build_dir bash "$root/scripts/build.sh" "${args[@]}"

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
cd "$build_dir"
ctest --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
