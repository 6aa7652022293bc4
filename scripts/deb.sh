#!/usr/bin/env bash
# Builds Dialvane's Debian package (build-deb/dialvane_VERSION_ARCH.deb) and
# installs it with apt-get, which brings in what it depends on.
# DV_DEB_INSTALL=0 only builds it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=$root/build-deb
BUILD_DIR=$build BUILD_TYPE=Release bash "$root/scripts/build.sh" -DDV_BUILD_TESTS=OFF
(cd "$build" && rm -f dialvane_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/dialvane_*.deb)
echo "deb: $deb"
if [ "${DV_DEB_INSTALL:-1}" = 1 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "$deb"
  echo "deb: installed; start Dialvane from the desktop's menu (Internet) or with: dialvane"
fi
