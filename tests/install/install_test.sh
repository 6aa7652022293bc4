#!/usr/bin/env bash
# install_test.sh BUILD_DIR APP_ID
# Installs the built program into a temporary prefix (nothing is rebuilt),
# checks the desktop files with their validators and the installed layout,
# starts the installed program as a user would, then builds the Debian
# package and checks its contents and dependencies.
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
grep -q "<svg" "$share/icons/hicolor/scalable/apps/$id.svg" || fail "the icon is no SVG"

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
if ss -ltnpH | grep -q "pid=$pid,"; then
  ss -ltnp >&2
  fail "the program listens on a TCP port on its first run"
fi
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "exit status $rc after SIGTERM"; }

# The Debian package.
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.out" 2>&1) ||
    { cat "$work/cpack.out" >&2; fail "cpack -G DEB"; }
  deb=$(ls "$work"/pkg/dialvane_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || fail "no dialvane_*.deb"
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ./usr/bin/dialvane ./usr/share/applications/$id.desktop ./usr/share/icons/hicolor/scalable/apps/$id.svg \
           ./usr/share/metainfo/$id.metainfo.xml ./usr/share/dialvane/help/index.html; do
    grep -qx -- "$f" <<<"$files" || fail "the package lacks $f"
  done
  if grep -v -e '^\./usr/bin/' -e '^\./usr/share/' -e '^\./usr/$' -e '^\./$' <<<"$files" | grep -q .; then
    fail "the package holds files outside /usr/bin and /usr/share: $(grep -v -e '^\./usr/bin/' -e '^\./usr/share/' <<<"$files" | head -3)"
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  for d in ppp libqt6widgets6 libqt6svg6 qt6-qpa-plugins libc6; do
    grep -q "\b$d\b" <<<"$depends" || fail "Depends lacks $d: $depends"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = dialvane ] || fail "package name"
else
  echo "install_test: dpkg-deb or dpkg-shlibdeps missing; the package was not built" >&2
fi
echo "install_test: ok"
