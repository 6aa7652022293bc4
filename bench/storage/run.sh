#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the storage benchmark in Release and runs it. Arguments go to the
# benchmark (a directory to put its files in, default $TMPDIR or /tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DDV_BUILD_APP=OFF -DDV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target storage_bench -j2 >/dev/null
"$build_dir/bench/storage/storage_bench" "$@"
