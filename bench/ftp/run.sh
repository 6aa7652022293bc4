#!/usr/bin/env bash
# FTP server benchmark on loopback: ftp_host against vsftpd, pure-ftpd and
# pyftpdlib, all measured in the same run with the same clients:
#   (1) one client: RETR of a 1 GiB file and STOR of 1 GiB (curl)
#   (2) 300 clients connecting and logging in (ftp_login_load, a C++ epoll
#       client, so that the figure is the server's and not the client's);
#       "loginpy" the same with ftp_load.py (Python asyncio) for comparison;
#       "logincpu" the server's CPU time per login (all its processes and
#       threads, reaped children included, over CPU_ROUNDS rounds of 300
#       logins; closing the connection counts as part of the login)
#   (3) 300 clients each RETR of a 10 MiB file at once, and each STOR at once
#   (4) 300 idle logged-in clients: RSS of all the server's processes
# Knobs: BIG_MB (1024), CLIENTS (300), EACH_MB (10), SERVERS ("ftp_host vsftpd
# pure-ftpd pyftpdlib"), BUILD_DIR (where ftp_host is built), PARTS (which
# figures, of "retr1 stor1 login loginpy logincpu rss retrN storN"; all but
# loginpy by default), ROUNDS (3: each figure is the best of this many rounds,
# as loopback figures vary from run to run), CPU_ROUNDS (10, for logincpu).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BIG_MB=${BIG_MB:-1024}
CLIENTS=${CLIENTS:-300}
EACH_MB=${EACH_MB:-10}
SERVERS=${SERVERS:-"ftp_host vsftpd pure-ftpd pyftpdlib"}
BUILD_DIR=${BUILD_DIR:-$root/build-bench-ftp}
PARTS=${PARTS:-"retr1 stor1 login logincpu rss retrN storN"}
ROUNDS=${ROUNDS:-3}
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

ulimit -n 16384
home=$work/home
mkdir -p "$home/up" /var/run/vsftpd/empty
chmod 755 "$work" "$home"
chown ftp "$home/up"
dd if=/dev/zero of="$home/big.bin" bs=1M count="$BIG_MB" status=none
dd if=/dev/zero of="$work/src.bin" bs=1M count="$BIG_MB" status=none
head -c $((EACH_MB * 1048576)) /dev/urandom > "$home/each.bin"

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

start_server() {
  case $1 in
  ftp_host)
    user=bench; pass=benchpw
    "$ftp_host" --port 0 --addr 127.0.0.1 --dir "$home" > "$work/ftp_host.out" &
    pid=$!
    for _ in $(seq 100); do grep -q listening "$work/ftp_host.out" && break; sleep 0.1; done
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/ftp_host.out")
    ;;
  vsftpd)
    user=anonymous; pass=bench; port=$(free_port)
    cat > "$work/vsftpd.conf" <<CONF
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
max_clients=5000
max_per_ip=5000
seccomp_sandbox=NO
xferlog_enable=NO
use_sendfile=YES
CONF
    vsftpd "$work/vsftpd.conf" 2> "$work/vsftpd.err" &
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
    "$pure" -S "127.0.0.1,$port" -l "puredb:$work/pure.pdb" -E -H -c 5000 -C 5000 -A &
    pid=$!
    ;;
  pyftpdlib)
    user=bench; pass=benchpw
    /usr/bin/python3 "$here/pyftpd_server.py" "$home" "$user" "$pass" > "$work/pyftpd.out" 2> "$work/pyftpd.err" &
    pid=$!
    for _ in $(seq 100); do grep -q listening "$work/pyftpd.out" && break; sleep 0.1; done
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/pyftpd.out")
    ;;
  esac
  pids+=("$pid")
  wait_port "$port"
}

stop_server() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }

# The best of ROUNDS: the highest for a rate, the lowest for a time.
best_of() {
  local kind=$1 best= v
  shift
  for _ in $(seq "$ROUNDS"); do
    v=$("$@")
    if [ -z "$best" ] || { [ "$kind" = high ] && [ "$(echo "$v > $best" | bc -l)" = 1 ]; } ||
       { [ "$kind" = low ] && [ "$(echo "$v < $best" | bc -l)" = 1 ]; }; then best=$v; fi
  done
  echo "$best"
}
retr1() { curl -s -o /dev/null -w '%{speed_download}' "$url/big.bin"; }
stor1() { curl -s -T "$work/src.bin" -w '%{speed_upload}' "$url/up/big.up"; rm -f "$home/up/big.up"; }
seconds_of() { local line; line=$("$@"); line=${line#seconds=}; echo "${line%% *}"; }
login() { seconds_of "$login_load" "$port" "$user" "$pass" "$CLIENTS"; }
loginpy() { seconds_of python3 "$here/ftp_load.py" "$port" "$user" "$pass" login "$CLIENTS"; }
tree_pids() {
  ps -e -o pid=,ppid= | awk -v top="$1" '
    { parent[$1]=$2 }
    END { for (p in parent) { q=p; while (q != "" && q != 0) { if (q == top) { print p; break } q=parent[q] } } }'
}
# CPU nanoseconds of a process tree: the run time of each live thread (exact,
# from schedstat) plus each live process's cutime+cstime, which hold the
# children it has already reaped (in clock ticks: fine for forking servers,
# whose sessions cost milliseconds each).
tree_cpu_ns() {
  local p t stat f run tick_ns=$((1000000000 / $(getconf CLK_TCK))) sum=0
  for p in $(tree_pids "$1"); do
    for t in /proc/"$p"/task/*/schedstat; do
      read -r run _ < "$t" 2>/dev/null && sum=$((sum + run))
    done
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    read -r -a f <<< "${stat##*) }"
    sum=$((sum + (f[13] + f[14]) * tick_ns))
  done
  echo "$sum"
}
# The session processes of forking servers end some time after their client
# closes: wait (10 s at most) until only the listening process is left.
settle() {
  local i
  for i in $(seq 100); do [ "$(tree_pids "$pid" | wc -l)" -le 1 ] && return; sleep 0.1; done
}
# Microseconds of server CPU per login, over CPU_ROUNDS rounds of CLIENTS logins.
logincpu() {
  local before after i
  settle
  before=$(tree_cpu_ns "$pid")
  for i in $(seq "$CPU_ROUNDS"); do "$login_load" "$port" "$user" "$pass" "$CLIENTS" >/dev/null; done
  settle
  after=$(tree_cpu_ns "$pid")
  echo "($after - $before) / 1000 / ($CPU_ROUNDS * $CLIENTS)" | bc -l
}
rate() { awk -F'[= ]' '{ if ($2 > 0) printf "%.0f", $4/$2; else print 0 }'; }
retrN() { python3 "$here/ftp_load.py" "$port" "$user" "$pass" retr "$CLIENTS" each.bin | rate; }
storN() { python3 "$here/ftp_load.py" "$port" "$user" "$pass" stor "$CLIENTS" $((EACH_MB * 1048576)) up | rate; rm -f "$home"/up/load-*.bin; }

declare -A R
for s in $SERVERS; do
  for k in retr1 stor1 login loginpy logincpu rss retrN storN; do R[$s,$k]=0; done
  start_server "$s"
  url="ftp://$user:$pass@127.0.0.1:$port"
  # (1) one client, 1 GiB each way (bytes per second from curl)
  want retr1 && R[$s,retr1]=$(best_of high retr1)
  want stor1 && R[$s,stor1]=$(best_of high stor1)
  # (2) 300 clients connect and log in (seconds)
  want login && R[$s,login]=$(best_of low login)
  want loginpy && R[$s,loginpy]=$(best_of low loginpy)
  want logincpu && R[$s,logincpu]=$(logincpu)
  # (4) 300 clients logged in and idle: the memory of all the server's processes
  if want rss; then
    coproc LOAD { "$login_load" "$port" "$user" "$pass" "$CLIENTS" --hold; }
    read -r line <&"${LOAD[0]}"
    read -r line <&"${LOAD[0]}"
    sleep 1
    R[$s,rss]=$(rss_tree "$pid")
    echo >&"${LOAD[1]}"
    wait "$LOAD_PID" || true
  fi
  # (3) 300 clients at once, each 10 MiB down, then up
  want retrN && R[$s,retrN]=$(best_of high retrN)
  want storN && R[$s,storN]=$(best_of high storN)
  stop_server
  printf '%-10s retr1 %6.0f MB/s  stor1 %6.0f MB/s  login %7.4f s  loginpy %7.4f s  cpu/login %5.0f us  rss %7d KiB  retrN %6.0f MB/s  storN %6.0f MB/s\n' \
    "$s" "$(echo "${R[$s,retr1]} / 1000000" | bc -l)" "$(echo "${R[$s,stor1]} / 1000000" | bc -l)" "${R[$s,login]}" \
    "${R[$s,loginpy]}" "${R[$s,logincpu]}" \
    "${R[$s,rss]}" "$(echo "${R[$s,retrN]} / 1000000" | bc -l)" "$(echo "${R[$s,storN]} / 1000000" | bc -l)"
done

echo
echo "ftp_host compared with each peer (throughput and speed: >1 is better for ftp_host; CPU and memory: <1 is better)"
ratio() { if [ "$(echo "$2 == 0" | bc -l)" = 1 ]; then echo 0; else echo "$1 / $2" | bc -l; fi; }
for s in $SERVERS; do
  [ "$s" = ftp_host ] && continue
  printf '%-10s retr1 %5.2fx  stor1 %5.2fx  login speed %5.2fx  loginpy speed %5.2fx  cpu/login %6.4fx  memory %6.4fx  retrN %5.2fx  storN %5.2fx\n' "$s" \
    "$(ratio "${R[ftp_host,retr1]}" "${R[$s,retr1]}")" "$(ratio "${R[ftp_host,stor1]}" "${R[$s,stor1]}")" \
    "$(ratio "${R[$s,login]}" "${R[ftp_host,login]}")" "$(ratio "${R[$s,loginpy]}" "${R[ftp_host,loginpy]}")" \
    "$(ratio "${R[ftp_host,logincpu]}" "${R[$s,logincpu]}")" "$(ratio "${R[ftp_host,rss]}" "${R[$s,rss]}")" \
    "$(ratio "${R[ftp_host,retrN]}" "${R[$s,retrN]}")" "$(ratio "${R[ftp_host,storN]}" "${R[$s,storN]}")"
done
