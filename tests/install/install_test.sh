#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# install_test.sh BUILD_DIR APP_ID
# Installs the built program into a temporary prefix (nothing is rebuilt),
# checks the desktop files with their validators, the manual pages, the
# ftp_host service and the installed layout, starts the installed program as
# a user would, then builds the Debian packages and checks their contents,
# dependencies and, with lintian, their quality.
set -euo pipefail
build=$1
id=$2
work=$(mktemp -d /tmp/dv-install-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

share=$prefix/share
for f in bin/dialvane share/applications/$id.desktop share/icons/hicolor/scalable/apps/$id.svg \
         share/metainfo/$id.metainfo.xml share/dialvane/help/index.html share/dialvane/help/main-window.html; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/dialvane" ] || fail "the program is not executable"
desktop-file-validate "$share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
grep -q "^Icon=$id\$" "$share/applications/$id.desktop" || fail "the menu entry names another icon"
for key in 'Name\[de\]' 'Comment\[de\]'; do
  grep -q "^$key=" "$share/applications/$id.desktop" || fail "the menu entry lacks $key"
done
grep -q '<p xml:lang="de">' "$share/metainfo/$id.metainfo.xml" || fail "the metainfo has no German description"
grep -q '<developer_name>' "$share/metainfo/$id.metainfo.xml" || fail "the metainfo names no developer"
grep -q "<svg" "$share/icons/hicolor/scalable/apps/$id.svg" || fail "the icon is no SVG"
for size in 16 22 24 32 48 64 128 256; do
  png=$share/icons/hicolor/${size}x$size/apps/$id.png
  kind=$(file "$png")
  grep -q "PNG image data, $size x $size" <<<"$kind" || fail "no ${size}x$size PNG icon: $kind"
done

# The licence, the changelog and the manuals, as Debian ships them.
for f in share/doc/dialvane/copyright share/doc/dialvane/changelog.gz share/doc/dialvane-ftp/copyright \
         share/man/man1/dialvane.1.gz share/man/man1/ftp_host.1.gz bin/ftp_host \
         lib/systemd/system/ftp_host.service share/dialvane/translations/dialvane_de.qm; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
grep -q "^License: GPL-3.0-or-later" "$share/doc/dialvane/copyright" || fail "copyright names no licence"
# Outputs are read whole before grep -q looks at them: under pipefail a writer
# cut off by grep's early exit would fail the check at random.
first=$(zcat "$share/doc/dialvane/changelog.gz" | sed -n 1p)
grep -q "^dialvane (0\.1) " <<<"$first" || fail "changelog does not start at 0.1"
for page in dialvane ftp_host; do
  out=$(MANWIDTH=80 man --warnings -l "$share/man/man1/$page.1.gz" 2>"$work/man.err") || fail "man -l $page"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man warns about $page(1)"; }
  grep -q "^NAME" <<<"$out" && grep -q "^EXIT STATUS" <<<"$out" || fail "$page(1) lacks sections"
done

# ftp_host as a command and as a service.
"$prefix/bin/ftp_host" --help >"$work/help.out" 2>"$work/help.err" || fail "ftp_host --help exits $?"
grep -q -- "--password-file" "$work/help.out" && [ ! -s "$work/help.err" ] || fail "ftp_host --help not on stdout"
# The unit as installed, pointed at this prefix's program; its manual is found there too.
sed "s|/usr/bin/ftp_host|$prefix/bin/ftp_host|" "$prefix/lib/systemd/system/ftp_host.service" >"$work/ftp_host.service"
MANPATH="$share/man:" systemd-analyze verify "$work/ftp_host.service" >"$work/verify.out" 2>&1 ||
  { cat "$work/verify.out" >&2; fail "systemd-analyze verify ftp_host.service"; }
[ ! -s "$work/verify.out" ] || { cat "$work/verify.out" >&2; fail "systemd-analyze verify warns"; }
for key in DynamicUser=yes ProtectSystem=strict ProtectHome=yes NoNewPrivileges=yes ReadWritePaths=; do
  grep -q "^$key" "$work/ftp_host.service" || fail "the unit lacks $key"
done
grep -q '^\[Install\]' "$work/ftp_host.service" || fail "the unit cannot be enabled"

# Hardened builds (Release, the packages): both programs carry what
# Debian's hardening=+all gives on this release: the stack protector,
# _FORTIFY_SOURCE, PIE and full RELRO with BIND_NOW (control-flow protection
# is not among those flags here).
if grep -q '^DV_HARDEN:BOOL=ON' "$build/CMakeCache.txt"; then
  hardening-check --nocfprotection "$prefix/bin/dialvane" "$prefix/bin/ftp_host" >"$work/hardening.out" 2>&1 ||
    { cat "$work/hardening.out" >&2; fail "hardening-check"; }
else
  echo "install_test: not a hardened build (DV_HARDEN=OFF); the hardening is checked on Release builds" >&2
fi

# The installed program keeps its data under $XDG_DATA_HOME/dialvane, never
# beside itself, and a new data file leaves the FTP server off. A bus address
# that answers nothing keeps a machine's own NetworkManager out of the test.
mkdir -p "$work/data" "$work/run" "$work/config" "$work/home"
chmod 700 "$work/run"
env -u DIALVANE_APPDIR -u DIALVANE_HELPDIR HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
  XDG_CONFIG_HOME="$work/config" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" QT_QPA_PLATFORM=offscreen \
  "$prefix/bin/dialvane" >"$work/out" 2>&1 &
pid=$!
# The default FTP directory is made when the FTP settings are applied, the
# last step of the start before the engine runs.
for _ in $(seq 300); do
  [ -d "$work/data/dialvane/FtpDir" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out" >&2; fail "the installed program ended at start"; }
  sleep 0.1
done
[ -f "$work/data/dialvane/Dvnw.dat" ] || fail "no data file under \$XDG_DATA_HOME/dialvane"
[ -d "$work/data/dialvane/FtpDir" ] || fail "no default FTP directory beside the data file"
[ ! -e "$prefix/bin/Dvnw.dat" ] || fail "a data file beside the installed program"
command -v ss >/dev/null || fail "ss (iproute2) is missing"
sleep 1
listeners=$(ss -ltnpH)
if grep -q "pid=$pid," <<<"$listeners"; then
  ss -ltnp >&2
  fail "the program listens on a TCP port on its first run"
fi
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "exit status $rc after SIGTERM"; }

# The Debian packages.
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.out" 2>&1) ||
    { cat "$work/cpack.out" >&2; fail "cpack -G DEB"; }
  deb=$(ls "$work"/pkg/dialvane_*.deb 2>/dev/null | head -1)
  ftpdeb=$(ls "$work"/pkg/dialvane-ftp_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || fail "no dialvane_*.deb"
  [ -n "$ftpdeb" ] || fail "no dialvane-ftp_*.deb"
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ./usr/bin/dialvane ./usr/share/applications/$id.desktop ./usr/share/icons/hicolor/scalable/apps/$id.svg \
           ./usr/share/icons/hicolor/48x48/apps/$id.png ./usr/share/metainfo/$id.metainfo.xml \
           ./usr/share/dialvane/help/index.html ./usr/share/doc/dialvane/copyright ./usr/share/doc/dialvane/changelog.gz \
           ./usr/share/man/man1/dialvane.1.gz ./usr/share/dialvane/translations/dialvane_de.qm; do
    grep -qx -- "$f" <<<"$files" || fail "the package lacks $f"
  done
  outside=$(grep -v -e '^\./usr/bin/' -e '^\./usr/share/' -e '^\./usr/$' -e '^\./$' <<<"$files" || true)
  if [ -n "$outside" ]; then
    fail "the package holds files outside /usr/bin and /usr/share: $(grep -v -e '^\./usr/bin/' -e '^\./usr/share/' <<<"$files" | head -3)"
  fi
  ftpfiles=$(dpkg-deb -c "$ftpdeb" | awk '{print $6}')
  for f in ./usr/bin/ftp_host ./usr/lib/systemd/system/ftp_host.service ./usr/share/man/man1/ftp_host.1.gz \
           ./usr/share/doc/dialvane-ftp/copyright ./usr/share/doc/dialvane-ftp/changelog.gz; do
    grep -qx -- "$f" <<<"$ftpfiles" || fail "dialvane-ftp lacks $f"
  done
  grep -q '^\./usr/bin/ftp_host$' <<<"$files" && fail "ftp_host is in both packages"
  depends=$(dpkg-deb -f "$deb" Depends)
  for d in libqt6widgets6 libqt6svg6 qt6-qpa-plugins libc6; do
    grep -q "\b$d\b" <<<"$depends" || fail "Depends lacks $d: $depends"
  done
  # Either backend will do: both are recommended, neither required.
  grep -q "\bppp\b" <<<"$depends" && fail "Depends names ppp: $depends"
  recommends=$(dpkg-deb -f "$deb" Recommends)
  for d in ppp network-manager; do
    grep -q "\b$d\b" <<<"$recommends" || fail "Recommends lacks $d: $recommends"
  done
  grep -qi "qt" <<<"$(dpkg-deb -f "$ftpdeb" Depends)" && fail "dialvane-ftp depends on Qt"
  [ "$(dpkg-deb -f "$deb" Package)" = dialvane ] || fail "package name"
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  grep -q "@" <<<"$maintainer" && ! grep -q "localhost" <<<"$maintainer" || fail "maintainer $maintainer"
  # Every line of the long description fits a terminal, and it names both backends.
  dpkg-deb -f "$deb" Description | awk 'length > 80 { bad = 1 } END { exit bad }' || fail "description lines too long"
  description=$(dpkg-deb -f "$deb" Description)
  grep -q NetworkManager <<<"$description" || fail "the description names only pppd"
  if grep -q '^DV_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    # A sanitizer build's binaries are never shipped, and their strings differ
    # from the packaged build's, which the overrides name.
    echo "install_test: a sanitizer build; lintian is run on the normal build's packages" >&2
  elif command -v lintian >/dev/null; then
    lintian -i --pedantic --fail-on error,warning "$deb" "$ftpdeb" >"$work/lintian.out" 2>&1 ||
      { cat "$work/lintian.out" >&2; fail "lintian found errors or warnings"; }
    if grep -E '^[EW]: ' "$work/lintian.out"; then fail "lintian errors or warnings"; fi
  else
    fail "lintian is missing (scripts/setup.sh installs it)"
  fi
else
  echo "install_test: dpkg-deb or dpkg-shlibdeps missing; the package was not built" >&2
fi
echo "install_test: ok"
