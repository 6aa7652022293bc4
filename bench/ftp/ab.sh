#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Two or more builds of ftp_host (and pyftpdlib, named "pyftpdlib") measured
# against each other on loopback, rounds interleaved so that the machine's
# drifts fall on all alike:
#   bash bench/ftp/ab.sh OLD/ftp_host NEW/ftp_host pyftpdlib
# MODE=one (default): one curl download of a 1 GiB file a round; MODE=many:
# CLIENTS (300) clients each downloading a 10 MiB file at once (ftp_load.py);
# MODE=stor1 and MODE=storN: the same as uploads (one curl upload of 1 GiB;
# CLIENTS clients each uploading 10 MiB at once), the files removed after
# each round. TLS=1 (MODE=many and storN, builds of ftp_host only): the
# servers offer TLS and every client secures its control and data
# connections (AUTH TLS, PROT P; ftp_load.py --tls).
# Prints per server the median and best MB/s, the spread (best/median), the
# client's and the server's CPU milliseconds per GiB (medians; the client's
# includes its 300 logins in MODE=many and storN), and every round. ROUNDS
# (8). In MODE=one and stor1 the rate leaves curl's login and data connection out
# (transfer_rate), and the rounds where those took 100 ms or more are counted.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
MODE=${MODE:-one}
ROUNDS=${ROUNDS:-8}
CLIENTS=${CLIENTS:-300}
TLS=${TLS:-0}
[ $# -ge 2 ] || { echo "usage: $0 SERVER SERVER [SERVER...] (a path to ftp_host, or pyftpdlib)" >&2; exit 2; }

work=$(mktemp -d /tmp/dv-ftp-ab-XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/home" "$work/home/up"
dd if=/dev/zero of="$work/home/big.bin" bs=1M count=1024 status=none
head -c $((10 * 1048576)) /dev/urandom > "$work/home/each.bin"
sync

declare -A PORT PID
i=0
for s in "$@"; do
  if [ "$s" = pyftpdlib ]; then
    /usr/bin/python3 "$here/pyftpd_server.py" "$work/home" bench benchpw > "$work/out$i" 2>/dev/null &
  else
    # Builds from before the read-only default know no --anonymous-write.
    write=(--anonymous-write)
    "$s" --help 2>&1 | grep -q -- --anonymous-write || write=()
    # The load client opens each data connection with a new TLS session.
    [ "$TLS" = 1 ] && write+=(--tls offered --no-data-session-reuse)
    "$s" --port 0 --addr 127.0.0.1 --dir "$work/home" "${write[@]}" --max-per-address 0 > "$work/out$i" 2>/dev/null &
  fi
  PID[$s]=$!; pids+=($!)
  PORT[$s]=$(listening_port "$work/out$i")
  i=$((i + 1))
done

# CPU nanoseconds of all threads of a process.
cpu_ns() { awk '{ s += $1 } END { printf "%.0f\n", s }' /proc/"$1"/task/*/schedstat; }
for _ in $(seq "$ROUNDS"); do
  for s in "$@"; do
    before=$(cpu_ns "${PID[$s]}")
    if [ "$MODE" = many ] || [ "$MODE" = storN ]; then
      load=(retr "$CLIENTS" each.bin)
      [ "$MODE" = storN ] && load=(stor "$CLIENTS" $((10 * 1048576)) up)
      [ "$TLS" = 1 ] && load+=(--tls)
      out=$( { /usr/bin/time -f 'time %U %S' python3 "$here/ftp_load.py" "${PORT[$s]}" bench benchpw "${load[@]}"; } 2>&1)
      rm -f "$work"/home/up/load-*.bin
      gib=$(echo "$CLIENTS * 10 / 1024" | bc -l)
      rate=$(awk -F'[= ]' '/^seconds=/ { printf "%.0f", $4 / $2 / 1e6 }' <<< "$out")
    elif [ "$MODE" = stor1 ]; then
      out=$( { /usr/bin/time -f 'time %U %S' curl -sS -T "$work/home/big.bin" -w 'rate %{size_upload} %{time_total} %{time_pretransfer}\n' "ftp://bench:benchpw@127.0.0.1:${PORT[$s]}/up/big.up"; } 2>&1)
      gib=1
      read -r _ size total pre <<< "$(grep '^rate ' <<< "$out")"
      # An upload that left less than the whole file counts as nothing.
      [ "$(stat -c %s "$work/home/up/big.up" 2>/dev/null || echo 0)" = $((1024 * 1048576)) ] || size=0
      rm -f "$work/home/up/big.up"
      rate=$(( $(transfer_rate "$size" "$total" "$pre") / 1000000 ))
      setup=$(echo "$pre * 1000" | bc -l)
    else
      out=$( { /usr/bin/time -f 'time %U %S' curl -sS -o /dev/null -w 'rate %{size_download} %{time_total} %{time_pretransfer}\n' "ftp://bench:benchpw@127.0.0.1:${PORT[$s]}/big.bin"; } 2>&1)
      gib=1
      read -r _ size total pre <<< "$(grep '^rate ' <<< "$out")"
      rate=$(( $(transfer_rate "$size" "$total" "$pre") / 1000000 ))
      setup=$(echo "$pre * 1000" | bc -l)
    fi
    after=$(cpu_ns "${PID[$s]}")
    client=$(awk -v g="$gib" '/^time / { printf "%.0f", ($2 + $3) * 1000 / g }' <<< "$out")
    echo "$s ${rate:-0} $client $(echo "($after - $before) / 1000000 / $gib" | bc) ${setup:-0}"
  done
done > "$work/rounds"

# Columns of the rounds of one server: 2 rate, 3 client CPU, 4 server CPU,
# 5 curl's time before the transfer in ms (MODE=one and stor1).
column() { awk -v s="$1" -v c="$2" '$1 == s { printf "%s ", $c }' "$work/rounds"; }
for s in "$@"; do
  rates=$(column "$s" 2)
  m=$(median "$rates")
  best=$(best high "$rates")
  # Rounds in which curl waited on its own timer before the data connection.
  slow=$(column "$s" 5 | tr ' ' '\n' | awk '$1 >= 100 { n++ } END { print n + 0 }')
  printf '%-40s median %5.0f  best %5.0f  spread %4.2f  client %4.0f ms/GiB  server %4.0f ms/GiB  setups >= 100 ms %2d  rounds: %s\n' \
    "$s" "$m" "$best" "$(echo "if ($m > 0) $best / $m else 0" | bc -l)" "$(median "$(column "$s" 3)")" \
    "$(median "$(column "$s" 4)")" "$slow" "$rates"
done
