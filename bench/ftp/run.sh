#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# FTP server benchmark on loopback: ftp_host against vsftpd, pure-ftpd and
# pyftpdlib, all measured in the same run with the same clients:
#   (1) one client: RETR of a 1 GiB file and STOR of 1 GiB (curl), timed
#       from curl's pretransfer point (transfer_rate in common.sh)
#   (2) 300 clients connecting and logging in (ftp_login_load, a C++ epoll
#       client, so that the figure is the server's and not the client's);
#       "loginpy" the same with ftp_load.py (Python asyncio) for comparison;
#       "logincpu" the server's CPU time per login (all its processes and
#       threads, reaped children included, over CPU_ROUNDS rounds of 300
#       logins; closing the connection counts as part of the login)
#   (3) 300 clients each RETR of a 10 MiB file at once, and each STOR at once;
#       for (1) and (3) also the server's CPU time per GiB sent or received
#       (all its processes and threads, reaped children included)
#   (4) 300 idle logged-in clients: RSS of all the server's processes
#   (5) "idle10k": IDLE_CLIENTS (10,000) idle logged-in clients: RSS and open
#       descriptors of all the server's processes
#   (6) "noread": NOREAD_CLIENTS (1) clients each sending NOREAD_MIB (200) MiB
#       of commands without reading a reply (NOREAD_SECONDS, 60, at most): RSS
#       of all the server's processes when they are done
# Knobs: BIG_MB (1024), CLIENTS (300), EACH_MB (10), SERVERS ("ftp_host vsftpd
# pure-ftpd pyftpdlib"), BUILD_DIR (where ftp_host is built), PARTS (which
# figures, of "retr1 stor1 login loginpy logincpu rss retrN storN idle10k
# noread"; all but loginpy by default), ROUNDS (5: rounds of each figure, whose
# median and best are reported, as loopback figures vary from run to run),
# CPU_ROUNDS (10, for logincpu), and the knobs of (5) and (6).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/common.sh"
BIG_MB=${BIG_MB:-1024}
CLIENTS=${CLIENTS:-300}
EACH_MB=${EACH_MB:-10}
SERVERS=${SERVERS:-"ftp_host vsftpd pure-ftpd pyftpdlib"}
BUILD_DIR=${BUILD_DIR:-$root/build-bench-ftp}
PARTS=${PARTS:-"retr1 stor1 login logincpu rss retrN storN idle10k noread retr1tls stor1tls retrNtls storNtls handshaketls"}
IDLE_CLIENTS=${IDLE_CLIENTS:-10000}
NOREAD_CLIENTS=${NOREAD_CLIENTS:-1}
NOREAD_MIB=${NOREAD_MIB:-200}
NOREAD_SECONDS=${NOREAD_SECONDS:-60}
ROUNDS=${ROUNDS:-5}
CPU_ROUNDS=${CPU_ROUNDS:-10}
want() { [[ " $PARTS " == *" $1 "* ]]; }

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
need=()
for p in vsftpd python3-pyftpdlib curl bc procps; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

work=$(mktemp -d /tmp/dv-ftp-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# pure-ftpd conflicts with vsftpd as a package: unpack it and run it from there.
(cd "$work" && apt-get download -qq pure-ftpd >/dev/null && dpkg -x pure-ftpd_*.deb pure)
pure=$work/pure/usr/sbin/pure-ftpd
purepw=$work/pure/usr/bin/pure-pw

cmake -S "$root" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DDV_BUILD_APP=OFF -DDV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target ftp_host ftp_login_load -j2 >/dev/null
ftp_host=$BUILD_DIR/tools/ftp_host/ftp_host
login_load=$BUILD_DIR/bench/ftp/ftp_login_load
# Every server runs under reaper.py, which takes in the processes it orphans.
reaper=$here/reaper.py

# Descriptors for 10,000 clients on each side (as many as the hard limit allows).
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then hard=65536; fi
ulimit -n "$hard"
home=$work/home
mkdir -p "$home/up" /var/run/vsftpd/empty
chmod 755 "$work" "$home"
chown ftp "$home/up"
dd if=/dev/zero of="$home/big.bin" bs=1M count="$BIG_MB" status=none
dd if=/dev/zero of="$work/src.bin" bs=1M count="$BIG_MB" status=none
head -c $((EACH_MB * 1048576)) /dev/urandom > "$home/each.bin"
# The files just written reach the disk some 30 s later, in the middle of
# the first rounds; write them out now.
sync

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2; return 1
}
# RSS in KiB of a process and all its descendants.
rss_tree() {
  ps -e -o pid=,ppid=,rss= | awk -v top="$1" '
    { parent[$1]=$2; rss[$1]=$3 }
    END { for (p in rss) { q=p; while (q != "" && q != 0) { if (q == top) { sum += rss[p]; break } q=parent[q] } } print sum+0 }'
}

# vsftpd's settings for the benchmark: anonymous sessions with uploads in
# $home on 127.0.0.1:$port, no per-address limit.
vsftpd_conf() {
  cat <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
local_enable=NO
no_anon_password=YES
anon_root=$home
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
max_clients=20000
max_per_ip=20000
seccomp_sandbox=NO
xferlog_enable=NO
use_sendfile=YES
CONF
}

start_server() {
  case $1 in
  ftp_host)
    user=bench; pass=benchpw
    # All clients come from one address here, as for the peers below.
    "$reaper" "$ftp_host" --port 0 --addr 127.0.0.1 --dir "$home" --anonymous-write --max-per-address 0 > "$work/ftp_host.out" &
    pid=$!
    port=$(listening_port "$work/ftp_host.out")
    ;;
  vsftpd)
    user=anonymous; pass=bench; port=$(free_port)
    vsftpd_conf > "$work/vsftpd.conf"
    "$reaper" vsftpd "$work/vsftpd.conf" 2> "$work/vsftpd.err" &
    pid=$!
    ;;
  pure-ftpd)
    user=bench; pass=benchpw; port=$(free_port)
    printf '%s\n%s\n' "$pass" "$pass" | "$purepw" useradd "$user" -u ftp -d "$home" -f "$work/pure.passwd" >/dev/null
    # pure-pw's default hash costs seconds per login by design; a SHA-512
    # crypt hash keeps the login figure about the server, not the hash.
    hash=$(openssl passwd -6 -salt benchsalt "$pass")
    awk -F: -v OFS=: -v h="$hash" '{ $2 = h; print }' "$work/pure.passwd" > "$work/pure.passwd.new"
    mv "$work/pure.passwd.new" "$work/pure.passwd"
    "$purepw" mkdb "$work/pure.pdb" -f "$work/pure.passwd"
    "$reaper" "$pure" -S "127.0.0.1,$port" -l "puredb:$work/pure.pdb" -E -H -c 20000 -C 20000 -A &
    pid=$!
    ;;
  pyftpdlib)
    user=bench; pass=benchpw
    "$reaper" /usr/bin/python3 "$here/pyftpd_server.py" "$home" "$user" "$pass" > "$work/pyftpd.out" 2> "$work/pyftpd.err" &
    pid=$!
    port=$(listening_port "$work/pyftpd.out")
    ;;
  esac
  pids+=("$pid")
  wait_port "$port"
  S_PORT[$1]=$port; S_USER[$1]=$user; S_PASS[$1]=$pass; S_TOP[$1]=$pid
  S_PID[$1]=$(ps -o pid= --ppid "$pid" | head -1 | tr -d ' ')
}
declare -A S_PORT S_USER S_PASS S_PID S_TOP
# Points the measuring functions at one of the running servers: pid is the
# server's, top the reaper's above it (CPU time is read from there).
use_server() {
  s=$1; port=${S_PORT[$s]}; user=${S_USER[$s]}; pass=${S_PASS[$s]}; pid=${S_PID[$s]}; top=${S_TOP[$s]}
  url="ftp://$user:$pass@127.0.0.1:$port"
}

# A transfer that fails or comes out short counts as 0 (curl reports a speed
# for whatever it moved before the failure). The rate is transfer_rate's (the
# transfer without curl's login and data connection); the time curl took for
# those goes to $work/setup.SERVER.PART, and is listed with the rounds.
# Usage: single_rate PART BYTES TOTAL_S PRETRANSFER_S
single_rate() { echo "$4" >> "$work/setup.$s.$1"; transfer_rate "$2" "$3" "$4"; }
retr1() {
  local out size total pre
  out=$(curl -sS -o /dev/null -w '%{size_download} %{time_total} %{time_pretransfer}' "$url/big.bin") || { echo 0; return; }
  read -r size total pre <<< "$out"
  if [ "$size" != $((BIG_MB * 1048576)) ]; then echo "$s: RETR came out short: $size bytes" >&2; echo 0; return; fi
  single_rate retr1 "$size" "$total" "$pre"
}
stor1() {
  local out size total pre
  out=$(curl -sS -T "$work/src.bin" -w '%{time_total} %{time_pretransfer}' "$url/up/big.up") || out="0 0"
  read -r total pre <<< "$out"
  size=$(stat -c %s "$home/up/big.up" 2>/dev/null || echo 0)
  rm -f "$home/up/big.up"
  if [ "$size" != $((BIG_MB * 1048576)) ]; then echo "$s: STOR left $size bytes" >&2; echo 0; return; fi
  single_rate stor1 "$size" "$total" "$pre"
}
seconds_of() { local line; line=$("$@"); line=${line#seconds=}; echo "${line%% *}"; }
login() { seconds_of "$login_load" "$port" "$user" "$pass" "$CLIENTS"; }
loginpy() { seconds_of python3 "$here/ftp_load.py" "$port" "$user" "$pass" login "$CLIENTS"; }
tree_pids() {
  ps -e -o pid=,ppid= | awk -v top="$1" '
    { parent[$1]=$2 }
    END { for (p in parent) { q=p; while (q != "" && q != 0) { if (q == top) { print p; break } q=parent[q] } } }'
}
# CPU nanoseconds of a process tree: the run time of each live thread (exact,
# from schedstat; or the process's utime+stime in clock ticks where that is
# more, as it also holds threads that have ended) plus each live process's
# cutime+cstime, which hold the children it has already reaped (in clock
# ticks: fine for forking servers, whose sessions cost milliseconds each).
tree_cpu_ns() {
  local p t stat f run own tick_ns=$((1000000000 / $(getconf CLK_TCK))) sum=0
  for p in $(tree_pids "$1"); do
    own=0
    for t in /proc/"$p"/task/*/schedstat; do
      read -r run _ < "$t" 2>/dev/null && own=$((own + run))
    done
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    read -r -a f <<< "${stat##*) }"
    [ $(((f[11] + f[12]) * tick_ns)) -gt "$own" ] && own=$(((f[11] + f[12]) * tick_ns))
    sum=$((sum + own + (f[13] + f[14]) * tick_ns))
  done
  echo "$sum"
}
# The session processes of forking servers end some time after their client
# closes: wait (10 s at most) until only the reaper and the listening process
# are left.
settle() {
  local i
  for i in $(seq 100); do [ "$(tree_pids "$top" | wc -l)" -le 2 ] && return; sleep 0.1; done
}
# Microseconds of server CPU per login, over CPU_ROUNDS rounds of CLIENTS logins.
logincpu() {
  local before after i
  settle
  before=$(tree_cpu_ns "$top")
  for i in $(seq "$CPU_ROUNDS"); do "$login_load" "$port" "$user" "$pass" "$CLIENTS" >/dev/null; done
  settle
  after=$(tree_cpu_ns "$top")
  echo "($after - $before) / 1000 / ($CPU_ROUNDS * $CLIENTS)" | bc -l
}
rate() { awk -F'[= ]' '{ if ($2 > 0) printf "%.0f", $4/$2; else print 0 }'; }
retrN() { python3 "$here/ftp_load.py" "$port" "$user" "$pass" retr "$CLIENTS" each.bin | rate; }
storN() { python3 "$here/ftp_load.py" "$port" "$user" "$pass" stor "$CLIENTS" $((EACH_MB * 1048576)) up | rate; rm -f "$home"/up/load-*.bin; }

rss() {
  local line
  coproc LOAD { "$login_load" "$port" "$user" "$pass" "$CLIENTS" --hold; }
  read -r line <&"${LOAD[0]}"
  read -r line <&"${LOAD[0]}"
  sleep 1
  rss_tree "$pid"
  echo >&"${LOAD[1]}"
  wait "$LOAD_PID" || true
}

# Open descriptors of a process and all its descendants.
fd_tree() {
  local p sum=0
  for p in $(tree_pids "$1"); do sum=$((sum + $(ls "/proc/$p/fd" 2>/dev/null | wc -l))); done
  echo "$sum"
}
# RSS with IDLE_CLIENTS idle clients; their descriptors go to $work/fds.SERVER.
# A server that does not take them all counts as 0.
idle10k() {
  local line
  coproc LOAD { "$login_load" "$port" "$user" "$pass" "$IDLE_CLIENTS" --hold 2> "$work/idle10k.$s.err"; }
  local load_pid=$LOAD_PID
  if ! read -r line <&"${LOAD[0]}" || [[ $line != seconds=* ]]; then
    echo "$s: not all of $IDLE_CLIENTS clients logged in: $(head -c 300 "$work/idle10k.$s.err")" >&2
    wait "$load_pid" || true
    echo 0 > "$work/fds.$s"
    echo 0
    return
  fi
  read -r line <&"${LOAD[0]}"
  sleep 2
  fd_tree "$pid" > "$work/fds.$s"
  rss_tree "$pid"
  echo >&"${LOAD[1]}"
  wait "$load_pid" || true
  settle
}
noread() {
  local line
  coproc LOAD { python3 "$here/ftp_load.py" "$port" "$user" "$pass" noread "$NOREAD_CLIENTS" "$NOREAD_MIB" "$NOREAD_SECONDS"; }
  local load_pid=$LOAD_PID
  read -r line <&"${LOAD[0]}"
  echo "$s: noread sent ${line#*bytes=} bytes" >&2
  read -r line <&"${LOAD[0]}"
  sleep 1
  rss_tree "$pid"
  echo >&"${LOAD[1]}"
  wait "$load_pid" || true
  settle
}

# Bytes a transfer part moves, whose server CPU time (all processes and
# threads, reaped children included) is reported per GiB; 0 for the others.
moved_bytes() {
  case $1 in
  retr1 | stor1) echo $((BIG_MB * 1048576)) ;;
  retrN | storN) echo $((CLIENTS * EACH_MB * 1048576)) ;;
  *) echo 0 ;;
  esac
}

# All servers run at once and each round measures every server in turn, so
# slow drifts of the machine (page cache, other load) fall on all alike.
for s in $SERVERS; do start_server "$s"; done
declare -A V   # V[server,part]: the figures of the rounds, blank-separated
parts="retr1 stor1 login loginpy logincpu rss retrN storN idle10k noread"
for part in $parts; do
  want "$part" || continue
  rounds=$ROUNDS
  case $part in logincpu | rss | idle10k | noread) rounds=1 ;; esac
  sync   # what the last part wrote (uploads) is not written out during this one
  for _ in $(seq "$rounds"); do
    for srv in $SERVERS; do
      use_server "$srv"
      bytes=$(moved_bytes "$part")
      if [ "$bytes" -gt 0 ]; then settle; before=$(tree_cpu_ns "$top"); fi
      V[$srv,$part]="${V[$srv,$part]:-} $($part)"
      if [ "$bytes" -gt 0 ]; then
        settle; after=$(tree_cpu_ns "$top")
        V[$srv,${part}cpu]="${V[$srv,${part}cpu]:-} $(echo "($after - $before) / 1000000 * 1073741824 / $bytes" | bc -l)"
      fi
    done
  done
done

# "high" parts are rates, "low" ones times, CPU and memory (median and best
# are in common.sh).
kind() { case $1 in retr1 | stor1 | retrN | storN) echo high ;; *) echo low ;; esac; }
declare -A M B
cpuparts="retr1cpu stor1cpu retrNcpu storNcpu"
for srv in $SERVERS; do
  for part in $parts $cpuparts; do
    M[$srv,$part]=$(median "${V[$srv,$part]:-}")
    B[$srv,$part]=$(best "$(kind "$part")" "${V[$srv,$part]:-}")
  done
done

mb() { echo "$1 / 1000000" | bc -l; }
ratio() { if [ "$(echo "$2 == 0" | bc -l)" = 1 ]; then echo 0; else echo "$1 / $2" | bc -l; fi; }
echo "Medians of $ROUNDS rounds (best in brackets); rates in MB/s, login in s, cpu per login in us, rss in KiB"
for srv in $SERVERS; do
  printf '%-10s retr1 %5.0f (%5.0f)  stor1 %5.0f (%5.0f)  login %6.4f (%6.4f)  loginpy %6.4f (%6.4f)  cpu/login %5.0f  rss %7.0f  retrN %5.0f (%5.0f)  storN %5.0f (%5.0f)\n' "$srv" \
    "$(mb "${M[$srv,retr1]}")" "$(mb "${B[$srv,retr1]}")" "$(mb "${M[$srv,stor1]}")" "$(mb "${B[$srv,stor1]}")" \
    "${M[$srv,login]}" "${B[$srv,login]}" "${M[$srv,loginpy]}" "${B[$srv,loginpy]}" "${M[$srv,logincpu]}" "${M[$srv,rss]}" \
    "$(mb "${M[$srv,retrN]}")" "$(mb "${B[$srv,retrN]}")" "$(mb "${M[$srv,storN]}")" "$(mb "${B[$srv,storN]}")"
done
transfers=0
for part in retr1 stor1 retrN storN; do want "$part" && transfers=1; done
if [ "$transfers" = 1 ]; then
  echo
  echo "Server CPU time per GiB moved, in ms (all its processes and threads; lower is better), medians (lowest in brackets)"
fi
for srv in $SERVERS; do
  [ "$transfers" = 1 ] || break
  printf '%-10s retr1 sent %6.0f (%6.0f)  stor1 received %6.0f (%6.0f)  retrN sent %6.0f (%6.0f)  storN received %6.0f (%6.0f)\n' "$srv" \
    "${M[$srv,retr1cpu]}" "${B[$srv,retr1cpu]}" "${M[$srv,stor1cpu]}" "${B[$srv,stor1cpu]}" \
    "${M[$srv,retrNcpu]}" "${B[$srv,retrNcpu]}" "${M[$srv,storNcpu]}" "${B[$srv,storNcpu]}"
done

if [ "$transfers" = 1 ]; then
  echo
  echo "Rounds of the transfers in MB/s, in the order run, and their spread (best / median)"
  for part in retr1 stor1 retrN storN; do
    want "$part" || continue
    for srv in $SERVERS; do
      printf '%-10s %-5s spread %4.2f:' "$srv" "$part" "$(ratio "${B[$srv,$part]}" "${M[$srv,$part]}")"
      for v in ${V[$srv,$part]}; do printf ' %5.0f' "$(mb "$v")"; done
      echo
    done
  done
  setups=0
  for part in retr1 stor1; do want "$part" && setups=1; done
  if [ "$setups" = 1 ]; then
    echo
    echo "curl's time before each single transfer in ms (login and data connection, left out of its rate), in the order run"
  fi
  for part in retr1 stor1; do
    want "$part" || continue
    for srv in $SERVERS; do
      printf '%-10s %-5s:' "$srv" "$part"
      for v in $(cat "$work/setup.$srv.$part" 2>/dev/null); do printf ' %4.0f' "$(echo "$v * 1000" | bc -l)"; done
      echo
    done
  done
fi

[[ " $SERVERS " == *" ftp_host "* ]] || exit 0
if want idle10k || want noread; then
  echo
  echo "Holding: idle10k with $IDLE_CLIENTS idle clients (RSS in KiB, descriptors); noread with $NOREAD_CLIENTS client(s) sending $NOREAD_MIB MiB unread (RSS in KiB)"
  for srv in $SERVERS; do
    printf '%-10s idle10k rss %8.0f  fds %6s  noread rss %8.0f\n' "$srv" "${M[$srv,idle10k]}" \
      "$(cat "$work/fds.$srv" 2>/dev/null || echo 0)" "${M[$srv,noread]}"
  done
fi

echo
echo "ftp_host compared with each peer, medians (best against best in brackets)"
echo "throughput and speed: >1 is better for ftp_host; CPU and memory: <1 is better"
for srv in $SERVERS; do
  [ "$srv" = ftp_host ] && continue
  printf '%-10s retr1 %5.2fx (%5.2fx)  stor1 %5.2fx (%5.2fx)  login speed %5.2fx (%5.2fx)  loginpy speed %5.2fx  cpu/login %6.4fx  memory %6.4fx  retrN %5.2fx (%5.2fx)  storN %5.2fx (%5.2fx)\n' "$srv" \
    "$(ratio "${M[ftp_host,retr1]}" "${M[$srv,retr1]}")" "$(ratio "${B[ftp_host,retr1]}" "${B[$srv,retr1]}")" \
    "$(ratio "${M[ftp_host,stor1]}" "${M[$srv,stor1]}")" "$(ratio "${B[ftp_host,stor1]}" "${B[$srv,stor1]}")" \
    "$(ratio "${M[$srv,login]}" "${M[ftp_host,login]}")" "$(ratio "${B[$srv,login]}" "${B[ftp_host,login]}")" \
    "$(ratio "${M[$srv,loginpy]}" "${M[ftp_host,loginpy]}")" \
    "$(ratio "${M[ftp_host,logincpu]}" "${M[$srv,logincpu]}")" "$(ratio "${M[ftp_host,rss]}" "${M[$srv,rss]}")" \
    "$(ratio "${M[ftp_host,retrN]}" "${M[$srv,retrN]}")" "$(ratio "${B[ftp_host,retrN]}" "${B[$srv,retrN]}")" \
    "$(ratio "${M[ftp_host,storN]}" "${M[$srv,storN]}")" "$(ratio "${B[ftp_host,storN]}" "${B[$srv,storN]}")"
done
if want idle10k || want noread; then
  echo
  echo "holding, ftp_host against each peer (<1 is better for ftp_host; 0: the peer did not hold them all)"
  for srv in $SERVERS; do
    [ "$srv" = ftp_host ] && continue
    printf '%-10s idle10k memory %6.4fx  descriptors %6.4fx  noread memory %6.4fx\n' "$srv" \
      "$(ratio "${M[ftp_host,idle10k]}" "${M[$srv,idle10k]}")" \
      "$(ratio "$(cat "$work/fds.ftp_host" 2>/dev/null || echo 0)" "$(cat "$work/fds.$srv" 2>/dev/null || echo 0)")" \
      "$(ratio "${M[ftp_host,noread]}" "${M[$srv,noread]}")"
  done
fi
if [ "$transfers" = 1 ]; then
  echo
  echo "CPU per GiB, ftp_host against each peer, medians (lowest against lowest in brackets); <1: ftp_host spends less CPU, better"
  for srv in $SERVERS; do
    [ "$srv" = ftp_host ] && continue
    printf '%-10s retr1 sent %5.2fx (%5.2fx)  stor1 received %5.2fx (%5.2fx)  retrN sent %5.2fx (%5.2fx)  storN received %5.2fx (%5.2fx)\n' "$srv" \
      "$(ratio "${M[ftp_host,retr1cpu]}" "${M[$srv,retr1cpu]}")" "$(ratio "${B[ftp_host,retr1cpu]}" "${B[$srv,retr1cpu]}")" \
      "$(ratio "${M[ftp_host,stor1cpu]}" "${M[$srv,stor1cpu]}")" "$(ratio "${B[ftp_host,stor1cpu]}" "${B[$srv,stor1cpu]}")" \
      "$(ratio "${M[ftp_host,retrNcpu]}" "${M[$srv,retrNcpu]}")" "$(ratio "${B[ftp_host,retrNcpu]}" "${B[$srv,retrNcpu]}")" \
      "$(ratio "${M[ftp_host,storNcpu]}" "${M[$srv,storNcpu]}")" "$(ratio "${B[ftp_host,storNcpu]}" "${B[$srv,storNcpu]}")"
  done
fi

# The same transfers over TLS (parts retr1tls stor1tls retrNtls storNtls).
source "$here/tls.sh"
