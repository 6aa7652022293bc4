# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the screenshot scripts: starts Xvfb on a free display number,
# adds its pid to the caller's pids array and waits until it answers.
start_xvfb() {
  local display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1000x768x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
  xsetroot -solid '#3a6ea5' 2>/dev/null || true
}
