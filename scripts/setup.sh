#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs with apt-get whatever the build and the tests need and is missing.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  googletest libgtest-dev libgmock-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  clang libclang-rt-14-dev
  libssl-dev openssl
  ppp curl wget lftp python3 python3-pyftpdlib
  libsystemd-dev dbus python3-dbusmock
  dante-server microsocks
  xvfb xauth imagemagick iproute2 procps xdotool trayer dunst
  weston qt6-wayland
  desktop-file-utils appstream dpkg-dev file
  librsvg2-bin qt6-l10n-tools qt6-tools-dev qt6-translations-l10n
  lintian devscripts man-db systemd
  tzdata
  network-manager network-manager-openvpn openvpn iputils-ping util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # No package may start its service: NetworkManager started on this machine would take over its
  # interfaces. The tests run it only in namespaces of their own. The refusal is ours only if we made it.
  made_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  status=0
  "${sudo_cmd[@]}" apt-get update -qq || status=$?
  [ $status -ne 0 ] || DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" || status=$?
  [ -z "$made_policy" ] || "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d
  [ $status -eq 0 ] || exit $status
fi
