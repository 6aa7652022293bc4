#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes the README's screenshots from the real program under Xvfb: the main
# window (details view with a connected entry), the tray menu, the FTP log
# page, the entry dialog, the Options dialog, the help window and the About
# box. A stand-in pppd plays the modem; trayer is the notification area.
# Writes docs/main-window.png, docs/tray-menu.png, docs/ftp-log.png, the
# entry dialog's four tabs, docs/entry-{dial,events,stats,history}.png, and
# docs/options.png, docs/help.png and docs/about.png; a desktop notification
# (dunst on a private session bus shows it), docs/notification.png; and the
# guidance an ordinary user outside group dip sees, docs/guidance.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target dialvane stand_in_pppd -j"$(nproc)" >/dev/null
app=$build/app/dialvane
pppd=$build/tests/pppd/stand_in_pppd

work=$(mktemp -d /tmp/dialvane-shots-XXXXXX)
pids=()
apps=()
cleanup() {
  # Dialvane first, with the display still there: it hangs its connections up
  # as it ends (the stand-in pppd gets SIGTERM), and would leave them running
  # if the display went away under it.
  for p in "${apps[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${apps[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/peers" "$work/share/pub" "$work/run" "$work/config"
chmod 700 "$work/run"
for peer in Office Home "Backup ISP"; do printf '/dev/ttyS0\n115200\n' >"$work/peers/$peer"; done
echo "Dialvane" >"$work/share/readme.txt"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# The data file, scrambled record by record as the program stores it.
PYTHONPATH=$root/scripts python3 - "$work/Dvnw.dat" "$work" "$pppd" "$port" <<'EOF'
import sys
import datafile
path, work, pppd, port = sys.argv[1:5]
BEL = "\a"
import datetime, random
today = (datetime.date.today() - datetime.date(1899, 12, 30)).days
def day(back):
    return str(today - back)
# A year of online time for the History tab, and the statistics it ends in.
random.seed(7)
history = [day(back) + BEL + str(random.choice([0, 600, 1800, 2700, 3600, 5400, 7200])
           + (3000 if (today - back) % 7 in (1, 2) else 0)) for back in range(365, 0, -1)]
history = [h for h in history if not h.endswith(BEL + "0")]
stats = ["NS=0.0215277777777778", "TS=31.4097222222222", "DS=0.0840277777777778", "WS=0.31875",
         "MS=1.10416666666667", "PDS=0.0625", "PWS=0.409722222222222", "PMS=2.34861111111111",
         "RDS=" + day(0), "RWS=" + day(0), "RMS=" + day(0)]
records = [
    "[*]", "FSLS=0", "FSPT=" + port, "FSTLS=1", "FSHD=" + work + "/share", "EntryListViewStyle=3",
    "WindowState=0", "WindowLeft=40", "WindowTop=60", "WindowWidth=900", "WindowHeight=330",
    "PeersDir=" + work + "/peers", "PppdPath=" + pppd,
    "[Office]", "StartUp=1", "AT=7200", "LA=3", "Stat=1", "UserName=office",
    "SndConnect=/usr/share/sounds/dialvane/up.ogg", "ExeDisConnect=/usr/local/bin/fetch-mail",
    "PhoneList=\x03", "5551234" + BEL + BEL + "Office", "5559876" + BEL + BEL + "Office, second line",
    "" + BEL + "-" + BEL + "Entry default", "\x04",
    "OnTimeList=\x03", day(0) + ".354166666666667" + BEL + BEL + "3600" + BEL + "15",
    day(0) + ".770833333333333" + BEL + "-" + BEL + "900" + BEL + "7", "\x04",
] + stats + [
    "History=\x03"] + history + ["\x04",
    "[Backup ISP]", "StartUp=1", "LT=600",
    "[Home]",
]
datafile.write(path, records)
EOF

. "$root/scripts/xvfb.sh"
start_xvfb
trayer --edge top --align right --widthtype pixel --width 60 --heighttype pixel --height 28 \
  --SetDockType true --transparent false --tint 0xdddddd >/dev/null 2>&1 &
pids+=($!)
sleep 1

# A session bus of this run only, with dunst as the notification service.
session_bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | tr '\n' ' ')
bus_address=${session_bus%% *}
bus_pid=${session_bus#* }
pids+=(${bus_pid% })
export DBUS_SESSION_BUS_ADDRESS=$bus_address
cat >"$work/dunstrc" <<'DUNST'
[global]
    origin = top-right
    offset = 70x40
    width = 330
    font = DejaVu Sans 10
    frame_width = 1
    frame_color = "#5a5a5a"
    corner_radius = 4
    icon_position = off
    format = "<b>%s</b>\n%b"
[urgency_low]
    background = "#f4f4f4"
    foreground = "#202020"
    timeout = 0
[urgency_normal]
    background = "#f4f4f4"
    foreground = "#202020"
    timeout = 0
[urgency_critical]
    background = "#fff1f0"
    foreground = "#202020"
    frame_color = "#c62828"
    timeout = 0
DUNST
dunst -config "$work/dunstrc" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

DIALVANE_APPDIR=$work XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config \
  DV_STANDIN_SCENARIO="connect local=10.64.0.2 remote=10.64.0.1 device=/dev/ttyS0" \
  DV_STANDIN_PEERS=$work/peers "$app" >/dev/null 2>&1 &
apps+=($!)

win=""
for _ in $(seq 100); do
  win=$(xdotool search --onlyvisible --name '^Dialvane$' 2>/dev/null | head -1) && [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "screenshots: the window did not appear" >&2; exit 1; }

# A short FTP session for the log page; then time for the entry to come up.
curl -s "ftp://guest:guest@127.0.0.1:$port/" >/dev/null || true
curl -s "ftp://guest:guest@127.0.0.1:$port/readme.txt" >/dev/null || true
sleep 5
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" 2>/dev/null || true
mkdir -p "$root/docs"
# The notification of Office's connection, in the screen's top right corner;
# then closed, as it lies over the main window.
import -window root -crop 420x190+$((1000 - 420))+0 "$root/docs/notification.png"
dunstctl close-all 2>/dev/null || true
sleep 0.5
import -window "$win" "$root/docs/main-window.png"

# The FTP log page: the next tab.
xdotool key --window "$win" ctrl+Tab
sleep 0.5
import -window "$win" "$root/docs/ftp-log.png"
xdotool key --window "$win" ctrl+Tab

# The tray menu: a right click on the icon in the notification area.
tray=$(xdotool search --onlyvisible --class trayer 2>/dev/null | head -1)
eval "$(xdotool getwindowgeometry --shell "$tray")"
xdotool mousemove $((X + WIDTH - 12)) $((Y + HEIGHT / 2)) click 3
sleep 0.7
# The corner of the screen with the notification area and the menu under it.
import -window root -crop 240x150+$((1000 - 240))+0 "$root/docs/tray-menu.png"
xdotool key Escape
sleep 0.3

# The entry dialog of Office from the list's context menu (Alt+Enter opens it
# at the selected row), one shot per tab.
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" 2>/dev/null || true
xdotool key --window "$win" alt+Return
sleep 0.5
for _ in 1 2 3 4 5 6; do xdotool key Down; done
xdotool key Return
dlg=""
for _ in $(seq 50); do
  dlg=$(xdotool search --onlyvisible --name '^Office$' 2>/dev/null | head -1) && [ -n "$dlg" ] && break
  sleep 0.1
done
[ -n "$dlg" ] || { echo "screenshots: the entry dialog did not appear" >&2; exit 1; }
sleep 0.5
for tab in dial events stats history; do
  import -window "$dlg" "$root/docs/entry-$tab.png"
  xdotool key --window "$dlg" ctrl+Tab
  sleep 0.5
done
# The dialog may close on the key press, before its release reaches it.
xdotool key --window "$dlg" Escape 2>/dev/null || true
sleep 0.3

# Waits for a visible window whose title matches and prints its id.
window_named() {
  local w=""
  for _ in $(seq 50); do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) && [ -n "$w" ] && break
    sleep 0.1
  done
  [ -n "$w" ] || { echo "screenshots: no window \"$1\"" >&2; exit 1; }
  echo "$w"
}

# Opens the last item of a main-menu (Up wraps around to it), shoots the
# dialog it shows and closes the dialog: menu key, dialog title, file.
shoot_last_menu_item() {
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" 2>/dev/null || true
  xdotool key --window "$win" "$1"
  sleep 0.4
  xdotool key Up Return
  local dialog
  dialog=$(window_named "$2")
  sleep 0.5
  import -window "$dialog" "$root/docs/$3"
  # Escape does not reach a dialog opened from a menu when there is no
  # window manager; its Cancel (or OK) button, bottom right, closes it.
  xdotool key --window "$dialog" Escape 2>/dev/null || true
  sleep 0.3
  if xdotool search --onlyvisible --name "$2" >/dev/null 2>&1; then
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    xdotool mousemove $((X + WIDTH - 45)) $((Y + HEIGHT - 22)) click 1
    sleep 0.3
  fi
  if xdotool search --onlyvisible --name "$2" >/dev/null 2>&1; then
    echo "screenshots: the window \"$2\" did not close" >&2
    exit 1
  fi
}

# Options, Ftp Server.
shoot_last_menu_item alt+o '^Options$' options.png

# Help (F1): the help window at the page about the main window.
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" 2>/dev/null || true
xdotool key --window "$win" F1
help=$(window_named '^Dialvane Help')
xdotool windowsize "$help" 760 520 windowmove "$help" 120 40
sleep 0.7
import -window "$help" "$root/docs/help.png"
xdotool windowunmap "$help" 2>/dev/null || true

# Help, About.
shoot_last_menu_item alt+h '^About$' about.png

# An ordinary user outside group dip: a peers directory they cannot read, as
# Debian's /etc/ppp/peers is to them. The list says so in its place.
mkdir -p "$work/closed" "$work/user/run" "$work/user/config"
printf '/dev/ttyS0\n' >"$work/closed/provider"
chgrp dip "$work/closed" 2>/dev/null || true   # as /etc/ppp/peers on Debian
chmod 750 "$work/closed"
chmod 755 "$work"
PYTHONPATH=$root/scripts python3 - "$work/user/Dvnw.dat" "$work/closed" <<'EOF'
import sys
import datafile
path, closed = sys.argv[1:3]
datafile.write(path, ["[*]", "FSLS=1", "WindowState=0", "WindowLeft=60", "WindowTop=420", "WindowWidth=700",
                      "WindowHeight=260", "EntryListViewStyle=3", "PeersDir=" + closed])
EOF
chown -R nobody "$work/user"
chmod 700 "$work/user/run"
runuser -u nobody -- env DISPLAY="$DISPLAY" DIALVANE_APPDIR="$work/user" XDG_RUNTIME_DIR="$work/user/run" \
  XDG_CONFIG_HOME="$work/user/config" HOME="$work/user" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
  "$app" >/dev/null 2>&1 &
apps+=($!)
user_win=""
for _ in $(seq 100); do
  user_win=$(xdotool search --onlyvisible --name '^Dialvane$' 2>/dev/null | grep -vx "$win" | head -1) && [ -n "$user_win" ] && break
  sleep 0.1
done
[ -n "$user_win" ] || { echo "screenshots: the ordinary user's window did not appear" >&2; exit 1; }
sleep 1
import -window "$user_win" "$root/docs/guidance.png"
echo "screenshots: docs/main-window.png docs/ftp-log.png docs/tray-menu.png docs/entry-{dial,events,stats,history}.png"
echo "screenshots: docs/options.png docs/help.png docs/about.png docs/notification.png docs/guidance.png"
