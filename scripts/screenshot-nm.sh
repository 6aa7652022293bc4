#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes docs/networkmanager-window.png: the main window with NetworkManager
# entries, from the real program under Xvfb, with the NetworkManager stand-in
# of the tests (python-dbusmock on a private bus) as the system's
# NetworkManager. One profile is activated at start-up and comes online.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target dialvane -j"$(nproc)" >/dev/null
app=$build/app/dialvane

work=$(mktemp -d /tmp/dialvane-nmshot-XXXXXX)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/run" "$work/config"
chmod 700 "$work/run"

# The stand-in answers one command a line.
mkfifo "$work/in" "$work/out"
/usr/bin/python3 "$root/tests/nm/nm_standin.py" <"$work/in" >"$work/out" &
pids+=($!)
exec 3>"$work/in" 4<"$work/out"
read -r ready address <&4
[ "$ready" = ready ] || { echo "screenshot-nm: the stand-in did not start" >&2; exit 1; }
nm() { echo "$*" >&3; read -r answer <&4; echo "$answer"; }
nm add gsm Mobile-Broadband >/dev/null
nm add pppoe DSL-Line >/dev/null
nm add vpn Office-VPN >/dev/null
nm add wireguard Home-Tunnel >/dev/null

# The data file, scrambled record by record as the program stores it.
python3 "$root/scripts/datafile.py" "$work/Dvnw.dat" <<'EOF'
[*]
FSLS=1
EntryListViewStyle=3
WindowState=0
WindowLeft=40
WindowTop=60
WindowWidth=820
WindowHeight=300
[Mobile-Broadband]
StartUp=1
Stat=1
[Office-VPN]
StartUp=1
LT=900
[DSL-Line]
[Home-Tunnel]
EOF

. "$root/scripts/xvfb.sh"
start_xvfb

DBUS_SYSTEM_BUS_ADDRESS=$address DIALVANE_APPDIR=$work XDG_RUNTIME_DIR=$work/run \
  XDG_CONFIG_HOME=$work/config "$app" >/dev/null 2>&1 &
pids+=($!)
win=""
for _ in $(seq 100); do
  win=$(xdotool search --onlyvisible --name '^Dialvane$' 2>/dev/null | head -1) && [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "screenshot-nm: the window did not appear" >&2; exit 1; }
for _ in $(seq 50); do [ "$(nm actives)" = "ok Mobile-Broadband" ] && break; sleep 0.2; done
nm up Mobile-Broadband 10.64.12.7 10.64.12.1 >/dev/null
sleep 4
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" 2>/dev/null || true
import -window "$win" "$root/docs/networkmanager-window.png"
echo "screenshot-nm: docs/networkmanager-window.png"
