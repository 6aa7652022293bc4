# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers shared by the FTP benchmark scripts (sourced).

# The port a server that prints "listening on 127.0.0.1:PORT" into FILE
# chose, once it has printed it (10 s at most).
listening_port() {
  for _ in $(seq 100); do grep -q listening "$1" && break; sleep 0.1; done
  sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1"
}

# The median of blank-separated numbers (0 for none).
median() { tr ' ' '\n' <<< "$1" | { grep . || true; } | sort -g | awk '{ v[NR] = $1 } END { m = NR == 0 ? 0 : NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.6f\n", m }'; }
# The best of blank-separated numbers: the highest for "high" ($1), else the
# lowest (0 for none).
best() { tr ' ' '\n' <<< "$2" | { grep . || true; } | sort -g | { if [ "$1" = high ]; then tail -1; else head -1; fi; } | grep . || echo 0; }

# A single curl transfer's rate in bytes per second from the moment curl is
# ready to move data (its time_pretransfer: login and data connection left
# out) to its end. curl 7.88 sometimes waits 200 ms before it opens a passive
# data connection: when the 229 reply to EPSV is there by the time it first
# looks, it sets the connection up but starts it only on its next timer. It
# happens with a server that answers within some 40 us, and not with a slower
# one, so the whole command's rate would count the client's wait against the
# fastest server. Usage: transfer_rate BYTES TOTAL_S PRETRANSFER_S
transfer_rate() { awk -v b="$1" -v t="$2" -v p="$3" 'BEGIN { d = t - p; if (d > 0) printf "%.0f\n", b / d; else print 0 }'; }
