# SPDX-License-Identifier: GPL-3.0-or-later
# FTPS figures of the FTP benchmark, sourced at the end of run.sh (whose
# helpers, knobs and work folder it uses). The same transfers over explicit
# TLS (AUTH TLS, PBSZ 0, PROT P), each server a second instance of its own
# beside the plain one, all with one self-signed certificate (EC P-256):
#   ftp_host   --tls offered --cert --key --no-data-session-reuse (the load
#              client cannot resume the control session on its data
#              connections; lftp, which can, is served the same way)
#   vsftpd     ssl_enable=YES for anonymous sessions, TLS required for login
#              and data; require_ssl_reuse=NO (the load client opens each data
#              connection with a fresh session), ssl_ciphers=HIGH (the
#              default names a cipher OpenSSL 3 no longer offers)
#   pyftpdlib  TLS_FTPHandler, TLS required (needs python3-openssl)
# Parts (in PARTS like the others):
#   retr1tls, stor1tls  one client (lftp, ftp:ssl-force) RETR / STOR of BIG_MB
#                       (the download into a file in /dev/shm)
#   retrNtls, storNtls  CLIENTS clients each RETR / STOR EACH_MB at once
#                       (ftp_load.py --tls)
#   handshaketls        CLIENTS clients at once, each HS_EACH (20) times:
#                       connect, AUTH TLS, a full handshake (no session
#                       resumed), QUIT: handshakes per second and the
#                       server's CPU milliseconds per handshake (the
#                       connection and its two commands included)
# Each figure comes with the server's CPU seconds per GiB moved (all its
# processes and threads, counted as logincpu does; for retrNtls and storNtls
# the logins and handshakes of the run are included) and the client's
# busiest share of one core (above ~90% the client, not the server, would
# set the pace). Then the machine's AES-128-GCM rate on one core (openssl
# speed, 16 KiB blocks) and ftp_host's single TLS download as a share of it.
TLS_PARTS="retr1tls stor1tls retrNtls storNtls handshaketls"
# The parts that move files (MB/s and CPU per GiB).
TLS_MOVE_PARTS="retr1tls stor1tls retrNtls storNtls"
HS_EACH=${HS_EACH:-20}

tls_wanted() {
  local p
  for p in $TLS_PARTS; do want "$p" && return 0; done
  return 1
}

# Like the plain servers, each runs under the reaper, whose process tree (pid
# here) holds the CPU time of the sessions a forking server orphans.
tls_start_server() {
  local cert=$work/tls.crt key=$work/tls.key
  case $1 in
  ftp_host)
    user=bench; pass=benchpw
    "$reaper" "$ftp_host" --port 0 --addr 127.0.0.1 --dir "$home" --anonymous-write --max-per-address 0 --tls offered \
      --cert "$cert" --key "$key" --no-data-session-reuse > "$work/ftp_host_tls.out" &
    pid=$!
    port=$(listening_port "$work/ftp_host_tls.out")
    ;;
  vsftpd)
    user=anonymous; pass=bench; port=$(free_port)
    { vsftpd_conf; cat <<CONF
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
ssl_sslv2=NO
ssl_sslv3=NO
ssl_tlsv1=YES
rsa_cert_file=$cert
rsa_private_key_file=$key
require_ssl_reuse=NO
ssl_ciphers=HIGH
CONF
    } > "$work/vsftpd_tls.conf"
    "$reaper" vsftpd "$work/vsftpd_tls.conf" 2> "$work/vsftpd_tls.err" &
    pid=$!
    ;;
  pyftpdlib)
    user=bench; pass=benchpw
    "$reaper" /usr/bin/python3 "$here/pyftpd_server.py" "$home" "$user" "$pass" "$cert" "$key" \
      > "$work/pyftpd_tls.out" 2> "$work/pyftpd_tls.err" &
    pid=$!
    port=$(listening_port "$work/pyftpd_tls.out")
    ;;
  esac
  pids+=("$pid")
  wait_port "$port"
  T_PORT[$1]=$port; T_USER[$1]=$user; T_PASS[$1]=$pass; T_PID[$1]=$pid
}
declare -A T_PORT T_USER T_PASS T_PID

tls_use_server() {
  s=$1; port=${T_PORT[$s]}; user=${T_USER[$s]}; pass=${T_PASS[$s]}; pid=${T_PID[$s]}; top=$pid
  url="ftp://$user:$pass@127.0.0.1:$port"
}

# Server CPU seconds per GiB between two tree_cpu_ns readings.
tls_cpu_per_gib() { echo "($2 - $1) / 1000000000 * 1073741824 / $3" | bc -l; }
# The client's CPU share of one core, from /usr/bin/time's "%e %U %S".
tls_time_share() { awk '{ if ($1 > 0) printf "%.3f", ($2 + $3) / $1; else print 0 }' "$work/tls.time"; }

# One client: lftp, which secures control and data (curl 7.88 secures the
# data connection before it sends the transfer command, and pyftpdlib 1.5.7
# drops such a connection). Its wall time, login and handshake included
# (milliseconds against seconds), goes to $work/tls.time.
lftp_tls() {
  /usr/bin/time -f '%e %U %S' -o "$work/tls.time" lftp -u "$user,$pass" -p "$port" -e "set ssl:verify-certificate no; \
set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set net:max-retries 1; set net:timeout 30; set cmd:fail-exit yes; \
$1; quit" 127.0.0.1 2> "$work/tls_lftp.err"
}
tls_rate() { awk -v b="$1" '{ if ($1 > 0) printf "%.0f", b / $1; else print 0 }' "$work/tls.time"; }

# The download goes to a file in memory: through a pipe to "wc -c" a third
# process shared the two cores with lftp, which then waited on the pipe.
tls_download_file() {
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then echo "/dev/shm/dv-bench-$$.bin"; else echo "$work/download.bin"; fi
}

# Each part prints "RATE CPU_PER_GIB CLIENT_SHARE"; a transfer that fails or
# comes out short counts as 0.
retr1tls() {
  local size before after file
  file=$(tls_download_file)
  rm -f "$file"
  settle
  before=$(tree_cpu_ns "$pid")
  lftp_tls "get big.bin -o $file" || true
  settle
  after=$(tree_cpu_ns "$pid")
  size=$(stat -c %s "$file" 2>/dev/null || echo 0)
  rm -f "$file"
  if [ "$size" != $((BIG_MB * 1048576)) ]; then echo "$s: RETR over TLS came out short: $size bytes $(head -c 300 "$work/tls_lftp.err")" >&2; echo "0 0 0"; return; fi
  echo "$(tls_rate "$size") $(tls_cpu_per_gib "$before" "$after" "$size") $(tls_time_share)"
}
# The same download with curl, whose OpenSSL decrypts at about twice lftp's
# pace: there the server, not the client, sets it. pyftpdlib is left out (it
# drops curl's data connection, secured before the transfer command).
retr1tlscurl() {
  local out before after size total pre
  settle
  before=$(tree_cpu_ns "$pid")
  out=$(curl -sS --ssl-reqd -k --max-time 120 -o /dev/null -w '%{size_download} %{time_total} %{time_pretransfer}' "$url/big.bin" 2> "$work/tls_curl.err") || out="0 0 0"
  settle
  after=$(tree_cpu_ns "$pid")
  read -r size total pre <<< "$out"
  if [ "$size" != $((BIG_MB * 1048576)) ]; then echo "$s: RETR over TLS with curl came out short: $(head -c 300 "$work/tls_curl.err")" >&2; echo "0 0 0"; return; fi
  echo "$(transfer_rate "$size" "$total" "$pre") $(tls_cpu_per_gib "$before" "$after" "$size") 0"
}
stor1tls() {
  local size before after
  settle
  before=$(tree_cpu_ns "$pid")
  lftp_tls "put $work/src.bin -o up/big.up" || true
  settle
  after=$(tree_cpu_ns "$pid")
  size=$(stat -c %s "$home/up/big.up" 2>/dev/null || echo 0)
  rm -f "$home/up/big.up"
  if [ "$size" != $((BIG_MB * 1048576)) ]; then echo "$s: STOR over TLS left $size bytes $(head -c 300 "$work/tls_lftp.err")" >&2; echo "0 0 0"; return; fi
  echo "$(tls_rate "$size") $(tls_cpu_per_gib "$before" "$after" "$size") $(tls_time_share)"
}
# Runs ftp_load.py with the arguments (and --tls) between two readings of the
# server's CPU: sets seconds, count (its "bytes") and cpu (the client's CPU
# seconds) from its line, and cpu_ns, the server's CPU nanoseconds meanwhile.
tls_measure() {
  local before after line
  settle
  before=$(tree_cpu_ns "$pid")
  line=$(python3 "$here/ftp_load.py" "$port" "$user" "$pass" "$@" --tls 2> "$work/tls_load.err") || line=""
  settle
  after=$(tree_cpu_ns "$pid")
  read -r seconds count cpu <<< "$(sed -n 's/^seconds=\([^ ]*\) bytes=\([^ ]*\) cpu=\([^ ]*\)$/\1 \2 \3/p' <<< "$line")"
  cpu_ns=$((after - before))
}
# ftp_load.py's transfers as "RATE CPU_PER_GIB CLIENT_SHARE".
tls_load() {
  local seconds count cpu cpu_ns want_bytes=$((CLIENTS * EACH_MB * 1048576))
  tls_measure "$@"
  if [ "${count:-0}" != "$want_bytes" ]; then
    echo "$s: $1 over TLS moved ${count:-0} of $want_bytes bytes: $(tail -c 300 "$work/tls_load.err")" >&2
    echo "0 0 0"; return
  fi
  echo "$(echo "$count / $seconds" | bc -l) $(tls_cpu_per_gib 0 "$cpu_ns" "$count") $(echo "$cpu / $seconds" | bc -l)"
}
retrNtls() { tls_load retr "$CLIENTS" each.bin; }
# "HANDSHAKES_PER_S CPU_MS_PER_HANDSHAKE CLIENT_SHARE"; a run where any
# handshake failed counts as 0.
handshaketls() {
  local seconds count cpu cpu_ns want_count=$((CLIENTS * HS_EACH))
  tls_measure handshake "$CLIENTS" "$HS_EACH"
  if [ "${count:-0}" != "$want_count" ]; then
    echo "$s: ${count:-0} of $want_count handshakes completed: $(tail -c 300 "$work/tls_load.err")" >&2
    echo "0 0 0"; return
  fi
  echo "$(echo "$count / $seconds" | bc -l) $(echo "$cpu_ns / 1000000 / $count" | bc -l) $(echo "$cpu / $seconds" | bc -l)"
}
storNtls() { tls_load stor "$CLIENTS" $((EACH_MB * 1048576)) up; rm -f "$home"/up/load-*.bin; }

# ftp_host against peer $1 in part $2: rate medians (best against best) and
# CPU medians, as ratios.
tls_against() {
  printf '  ftp_host: %5.2fx (%5.2fx) cpu %6.3fx' \
    "$(ratio "$(median "${TV[ftp_host,$2]}")" "$(median "${TV[$1,$2]}")")" \
    "$(ratio "$(best high "${TV[ftp_host,$2]}")" "$(best high "${TV[$1,$2]}")")" \
    "$(ratio "$(median "${TC[ftp_host,$2]}")" "$(median "${TC[$1,$2]}")")"
}

tls_run() {
  tls_wanted || return 0
  local p tls_need=()
  for p in python3-openssl lftp; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || tls_need+=("$p")
  done
  if [ ${#tls_need[@]} -gt 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${tls_need[@]}"
  fi
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$work/tls.key" -out "$work/tls.crt" 2> /dev/null
  local srv part r tls_servers=()
  for srv in ftp_host vsftpd pyftpdlib; do [[ " $SERVERS " == *" $srv "* ]] && tls_servers+=("$srv"); done
  for srv in "${tls_servers[@]}"; do tls_start_server "$srv"; done
  declare -gA TV TC TS   # rates, server CPU per GiB, client shares of the rounds
  local measured=""
  for part in $TLS_PARTS; do want "$part" && measured+=" $part"; done
  want retr1tls && measured+=" retr1tlscurl"
  for part in $measured; do
    for _ in $(seq "$ROUNDS"); do
      for srv in "${tls_servers[@]}"; do
        [ "$part" = retr1tlscurl ] && [ "$srv" = pyftpdlib ] && continue
        tls_use_server "$srv"
        read -r r cpu share <<< "$($part)"
        TV[$srv,$part]="${TV[$srv,$part]:-} $r"
        TC[$srv,$part]="${TC[$srv,$part]:-} $cpu"
        TS[$srv,$part]="${TS[$srv,$part]:-} $share"
      done
    done
  done

  local aes
  aes=$(openssl speed -seconds 2 -bytes 16384 -evp aes-128-gcm 2> /dev/null |
    awk '/^AES-128-GCM/ { v = $NF; sub(/k$/, "", v); printf "%.0f", v * 1000 }')
  echo
  echo "FTPS (AUTH TLS, PROT P): medians of $ROUNDS rounds (best in brackets), rates in MB/s;"
  echo "cpu: the server's CPU seconds per GiB moved (median); client: its busiest share of one core"
  for srv in "${tls_servers[@]}"; do
    printf '%-10s' "$srv"
    for part in $TLS_MOVE_PARTS; do
      want "$part" || continue
      printf '  %s %5.0f (%5.0f) cpu %5.2f client %3.0f%%' "$part" \
        "$(mb "$(median "${TV[$srv,$part]}")")" "$(mb "$(best high "${TV[$srv,$part]}")")" \
        "$(median "${TC[$srv,$part]}")" "$(echo "$(best high "${TS[$srv,$part]}") * 100" | bc -l)"
    done
    echo
  done
  if [[ " ${tls_servers[*]} " == *" ftp_host "* ]]; then
    echo "ftp_host compared with each peer over TLS, medians (best against best in brackets):"
    echo "rates >1 is better for ftp_host, cpu per GiB <1 is better"
    for srv in "${tls_servers[@]}"; do
      [ "$srv" = ftp_host ] && continue
      printf '%-10s' "$srv"
      for part in $TLS_MOVE_PARTS; do
        want "$part" || continue
        printf '  %s %5.2fx (%5.2fx) cpu %6.3fx' "$part" \
          "$(ratio "$(median "${TV[ftp_host,$part]}")" "$(median "${TV[$srv,$part]}")")" \
          "$(ratio "$(best high "${TV[ftp_host,$part]}")" "$(best high "${TV[$srv,$part]}")")" \
          "$(ratio "$(median "${TC[ftp_host,$part]}")" "$(median "${TC[$srv,$part]}")")"
      done
      echo
    done
    if want handshaketls; then
      echo "Full TLS handshakes ($CLIENTS clients at once, $HS_EACH each): per second, median (best);"
      echo "the server's CPU milliseconds per handshake (median); the client's busiest share of one core"
      for srv in "${tls_servers[@]}"; do
        printf '%-10s handshaketls %7.0f/s (%7.0f/s) cpu %6.3f ms client %3.0f%%' "$srv" \
          "$(median "${TV[$srv,handshaketls]}")" "$(best high "${TV[$srv,handshaketls]}")" \
          "$(median "${TC[$srv,handshaketls]}")" "$(echo "$(best high "${TS[$srv,handshaketls]}") * 100" | bc -l)"
        [ "$srv" != ftp_host ] && tls_against "$srv" handshaketls
        echo
      done
    fi
    if want retr1tls; then
      echo "The single download with curl (OpenSSL; the server sets the pace), medians (best):"
      for srv in "${tls_servers[@]}"; do
        [ "$srv" = pyftpdlib ] && continue
        printf '%-10s retr1tlscurl %5.0f (%5.0f) cpu %5.2f' "$srv" "$(mb "$(median "${TV[$srv,retr1tlscurl]}")")" \
          "$(mb "$(best high "${TV[$srv,retr1tlscurl]}")")" "$(median "${TC[$srv,retr1tlscurl]}")"
        [ "$srv" != ftp_host ] && tls_against "$srv" retr1tlscurl
        echo
      done
    fi
    if want retr1tls && [ -n "$aes" ]; then
      printf 'AES-128-GCM on one core (openssl speed -evp aes-128-gcm, 16 KiB blocks): %.0f MB/s;\n' "$(mb "$aes")"
      printf 'ftp_host retr1tls median %.0f MB/s = %.2f of it (best %.2f; target >= 0.5); with curl %.0f MB/s = %.2f\n' \
        "$(mb "$(median "${TV[ftp_host,retr1tls]}")")" \
        "$(ratio "$(median "${TV[ftp_host,retr1tls]}")" "$aes")" "$(ratio "$(best high "${TV[ftp_host,retr1tls]}")" "$aes")" \
        "$(mb "$(median "${TV[ftp_host,retr1tlscurl]}")")" "$(ratio "$(median "${TV[ftp_host,retr1tlscurl]}")" "$aes")"
    fi
  fi
}
tls_run
