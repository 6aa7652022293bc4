#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Two or more builds of ftp_host set against each other by the instructions
# they execute on a fixed workload (valgrind's callgrind), a steadier figure
# than a rate on a busy machine:
#   bash bench/ftp/callgrind.sh OLD/ftp_host NEW/ftp_host
# Workloads, each in a server of its own: "commands" (one client logs in and
# sends COMMANDS (2000) rounds of PWD, CWD, SIZE, MDTM, NOOP, TYPE), "listings"
# (LISTS (200) listings of a directory of 100 files), "transfers" (TRANSFERS
# (10) downloads and as many uploads of 10 MiB), and "start" (a login and
# QUIT alone: the server's start and end). Prints each build's instructions
# per workload, the median of ROUNDS (3), and the ratio to the first build's
# of what each workload costs beyond "start".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
ROUNDS=${ROUNDS:-3}
COMMANDS=${COMMANDS:-2000}
LISTS=${LISTS:-200}
TRANSFERS=${TRANSFERS:-10}
[ $# -ge 1 ] || { echo "usage: $0 FTP_HOST [FTP_HOST...]" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 2; }

work=$(mktemp -d /tmp/dv-ftp-cg-XXXXXX)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home/up" "$work/home/many"
head -c $((10 * 1048576)) /dev/urandom > "$work/home/each.bin"
for i in $(seq 100); do echo "$i" > "$work/home/many/file-$i.txt"; done

cat > "$work/client.py" <<'PY'
import ftplib, io, sys
port, workload, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
f = ftplib.FTP()
f.connect("127.0.0.1", port, timeout=600)
f.login("bench", "benchpw")
home = f.pwd()
if workload == "commands":
    for _ in range(count):
        f.pwd(); f.cwd(home); f.size("each.bin"); f.sendcmd("MDTM each.bin"); f.voidcmd("NOOP"); f.voidcmd("TYPE I")
elif workload == "start":
    pass
elif workload == "listings":
    for _ in range(count):
        f.retrlines("LIST many", lambda line: None)
else:
    payload = bytes(10 * 1048576)
    for i in range(count):
        f.retrbinary("RETR each.bin", lambda block: None)
        f.storbinary("STOR up/u%d.bin" % i, io.BytesIO(payload))
f.quit()
PY

# Instructions of one server for one workload.
instructions() {
  local out="$work/cg.out" log="$work/server.log" count
  case $2 in start) count=0 ;; commands) count=$COMMANDS ;; listings) count=$LISTS ;; *) count=$TRANSFERS ;; esac
  rm -f "$out" "$log"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$1" --port 0 --addr 127.0.0.1 --dir "$work/home" \
    --anonymous-write --max-per-address 0 > "$log" 2>/dev/null &
  pid=$!
  local port; port=$(for _ in $(seq 300); do grep -q listening "$log" 2>/dev/null && break; sleep 0.1; done; listening_port "$log")
  /usr/bin/python3 "$work/client.py" "$port" "$2" "$count"
  kill -TERM "$pid"; wait "$pid" || true; pid=
  rm -f "$work"/home/up/*
  awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

declare -A M
for w in start commands listings transfers; do
  for s in "$@"; do
    vals=()
    for _ in $(seq "$ROUNDS"); do vals+=("$(instructions "$s" "$w")"); done
    M[$s,$w]=$(median "${vals[*]}")
    printf '%-10s %-40s median %14.0f  rounds: %s\n' "$w" "$s" "${M[$s,$w]}" "${vals[*]}"
  done
done
first=$1
for s in "$@"; do
  printf '%-40s' "$s"
  for w in commands listings transfers; do
    printf '  %s %.4fx' "$w" "$(echo "(${M[$s,$w]} - ${M[$s,start]}) / (${M[$first,$w]} - ${M[$first,start]})" | bc -l)"
  done
  echo
done
