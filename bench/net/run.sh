#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the socket benchmark in Release (build-bench-net) and runs it:
# 1 GiB through one TWSocket connection (gathered and block-by-block writes)
# beside a plain blocking send/recv pair, then 1000 connections of 1 MiB each.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench-net}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDV_BUILD_APP=OFF -DDV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target net_bench -j2 >/dev/null
bench=$build/bench/net/net_bench
mib=${BENCH_MIB:-1024}
rate() { awk '{for (i = 1; i <= NF; i++) if ($i == "MiB/s") print $(i - 1)}'; }
for round in 1 2 3; do
  plain=$("$bench" plain "$mib"); echo "$plain"
  gathered=$("$bench" stream "$mib" gather); echo "$gathered"
  single=$("$bench" stream "$mib" single); echo "$single"
  p=$(echo "$plain" | rate); g=$(echo "$gathered" | rate); s=$(echo "$single" | rate)
  awk -v p="$p" -v g="$g" -v s="$s" 'BEGIN { printf "ratio vs plain pair: gathered %.2fx, block by block %.2fx\n", g / p, s / p }'
done
"$bench" many "${BENCH_CONNS:-1000}" 1
