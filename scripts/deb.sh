#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Dialvane's Debian packages (build-deb/dialvane_VERSION_ARCH.deb, the
# desktop program, and build-deb/dialvane-ftp_VERSION_ARCH.deb, ftp_host and
# its service) from a hardened Release build, checks them with lintian when
# it is installed, and installs them with apt-get, which brings in what they
# depend on. DV_DEB_INSTALL=0 only builds them.
#
# The maintainer named in the packages comes from DEBFULLNAME and DEBEMAIL
# (or NAME and EMAIL), as for Debian's own tools; DEBEMAIL may also hold
# "Name <address>". Extra arguments go to cmake, e.g.
# -DDV_HOMEPAGE_URL=https://... for the Homepage field and the web menu.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=$root/build-deb

email=${DEBEMAIL:-${EMAIL:-}}
name=${DEBFULLNAME:-${NAME:-}}
maintainer=()
if [[ "$email" == *"<"*">"* ]]; then
  maintainer=(-DDV_MAINTAINER="$email")
elif [ -n "$email" ]; then
  [ -n "$name" ] || name=$(getent passwd "$(id -un)" | cut -d: -f5 | cut -d, -f1)
  [ -n "$name" ] || name=$(id -un)
  maintainer=(-DDV_MAINTAINER="$name <$email>")
else
  echo "deb: DEBEMAIL is not set; the packages name the placeholder maintainer at example.org" >&2
fi

# Only what the packages hold is built (no tests, benchmarks or fuzzers).
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDV_BUILD_TESTS=OFF -DDV_HARDEN=ON "${launcher[@]}" \
  "${maintainer[@]}" "$@" >/dev/null
targets=(dialvane ftp_host dv_install_data)
grep -q '^dialvane_lrelease:' <(cmake --build "$build" --target help | sed 's/^\.\.\. //; s/ .*//; s/$/:/') &&
  targets+=(dialvane_lrelease)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
(cd "$build" && rm -f dialvane*_*.deb && cpack -G DEB >/dev/null)
debs=("$build"/dialvane*_*.deb)
printf 'deb: %s\n' "${debs[@]}"
if command -v lintian >/dev/null; then
  lintian -i --pedantic --fail-on error,warning "${debs[@]}" || { echo "deb: lintian found errors or warnings" >&2; exit 1; }
fi
if [ "${DV_DEB_INSTALL:-1}" = 1 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${debs[@]}"
  echo "deb: installed; start Dialvane from the desktop's menu (Internet) or with: dialvane"
  echo "deb: the ftp_host service is not enabled: see man ftp_host, then systemctl enable --now ftp_host"
fi
