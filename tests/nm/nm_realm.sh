#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A real NetworkManager for the tests, shut away from this machine:
#
#   nm_realm.sh DIR ID start      namespaces dvnm-ID (NetworkManager) and dvsrv-ID (an OpenVPN
#                                 server) joined by a veth pair, a private system bus, the profiles
#                                 "dvnm-eth" (ethernet, up, default route), "dvvpn" (OpenVPN, the
#                                 password kept in the profile) and "dvvpn-agent" (password-flags=1:
#                                 only a secret agent gives it)
#   nm_realm.sh DIR ID stop       ends every process it started, deletes the namespaces, releases
#                                 the mount namespace (also after a failed start)
#   nm_realm.sh DIR ID nm-stop | nm-start | srv-stop | srv-start
#   nm_realm.sh DIR ID nmcli ARGS...
#   nm_realm.sh sweep             stops the realms whose test process has gone (ID is its pid)
#
# NetworkManager would take over the interfaces, routes and DNS of the namespace it runs in, and
# answer on the bus it finds. It therefore runs only after a check, made in the very shell that
# starts it, that its network and mount namespaces are not this machine's and that its system bus
# is the private one. Its /run/dbus, /run/NetworkManager and /var/lib/NetworkManager are
# directories under DIR (bind mounts in its own mount namespace); its /sys is the sysfs of its
# network namespace, read-only (NetworkManager then does not wait for udev). The bus has no launch
# helper and an empty service directory: nothing is started on demand.
#
# Prints "bus unix:path=..." when started. Needs root (namespaces, mounts), NetworkManager,
# its OpenVPN plugin and openvpn (scripts/setup.sh installs them).
set -u

log() { printf '[nm-realm %s] %s\n' "$(date +%T.%N | cut -c1-12)" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }
alive() { [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

if [ "${1:-}" = sweep ]; then
  for ns in /run/netns/dvnm-*; do
    [ -e "$ns" ] || continue
    id=${ns##*/dvnm-}
    case $id in *[!0-9]*) continue ;; esac
    alive "$id" && continue
    dir=$(cat "/run/netns/.dvrealm-$id" 2>/dev/null) || dir=/nonexistent
    log "sweeping the realm of gone process $id"
    "$0" "$dir" "$id" stop
  done
  exit 0
fi

[ $# -ge 3 ] || { sed -n '2,22p' "$0"; exit 2; }
R=$1 ID=$2 CMD=$3
shift 3
NS=dvnm-$ID
SRV=dvsrv-$ID
BUS_SOCK=$R/run-dbus/system_bus_socket
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$BUS_SOCK
NM_IP=10.231.0.2
SRV_IP=10.231.0.1
VPN_USER=dvuser
VPN_PASS=dvpass
HOST_NET=$(readlink /proc/self/ns/net)
HOST_MNT=$(readlink /proc/self/ns/mnt)

in_ns() { nsenter --net="/run/netns/$NS" --mount="$R/ns/mnt" -- "$@"; }

write_files() {
  mkdir -p "$R"/{ns,bus/services,run-dbus,run-nm,lib-nm,nm/conf.d,nm/sysconf.d,nm/system-connections,srv,logs,pids}
  # Other users reach the bus (the tests send from another uid); the profiles stay root's.
  chmod 755 "$R" "$R/run-dbus"
  chmod 700 "$R/lib-nm" "$R/nm/system-connections" "$R/srv"
  sed -e '/<user>messagebus<\/user>/d' -e '/<fork\/>/d' -e '/<syslog\/>/d' \
      -e "s#<standard_system_servicedirs/>#<servicedir>$R/bus/services</servicedir>#" \
      -e '/<servicehelper>/d' \
      -e "s#<pidfile>.*</pidfile>##" \
      -e "s#<listen>.*</listen>#<listen>unix:path=$BUS_SOCK</listen>#" \
      -e 's#<includedir>system.d</includedir>#<includedir>/usr/share/dbus-1/system.d</includedir>#' \
      -e '/if_selinux_enabled/d' \
      /usr/share/dbus-1/system.conf > "$R/bus/system.conf"
  cat > "$R/nm/NetworkManager.conf" <<EOF
[main]
plugins=keyfile
no-auto-default=*
dns=none
rc-manager=unmanaged
hostname-mode=none
auth-polkit=false
dhcp=internal
systemd-resolved=false

[keyfile]
path=$R/nm/system-connections
unmanaged-devices=interface-name:lo

[connectivity]
enabled=false

[logging]
level=${DV_REALM_LOG:-INFO}
EOF
  cat > "$R/nm/system-connections/dvnm-eth.nmconnection" <<EOF
[connection]
id=dvnm-eth
uuid=6c0f7a9e-5b1e-4c55-9d1a-0d5e3c1a0001
type=ethernet
interface-name=dvnm0
autoconnect=true

[ethernet]

[ipv4]
method=manual
address1=$NM_IP/24,$SRV_IP

[ipv6]
method=disabled
EOF
  chmod 600 "$R"/nm/system-connections/*.nmconnection
}

make_pki() {
  ( cd "$R/srv" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout ca.key -out ca.crt -days 30 -subj /CN=dv-test-ca &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj /CN=dv-server &&
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n' > ext.cnf &&
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
      -out server.crt -days 30 -extfile ext.cnf ) >"$R/logs/pki.log" 2>&1 || die "PKI, see $R/logs/pki.log"
  cat > "$R/srv/checkpw.sh" <<EOF
#!/bin/sh
# auth-user-pass-verify via-file: line 1 the user, line 2 the password
u=\$(sed -n 1p "\$1"); p=\$(sed -n 2p "\$1")
[ "\$u" = "$VPN_USER" ] && [ "\$p" = "$VPN_PASS" ]
EOF
  chmod 755 "$R/srv/checkpw.sh"
  cat > "$R/srv/server.conf" <<EOF
dev tun
proto udp
local $SRV_IP
port 1194
topology subnet
server 10.232.0.0 255.255.255.0
ca $R/srv/ca.crt
cert $R/srv/server.crt
key $R/srv/server.key
dh none
verify-client-cert none
username-as-common-name
duplicate-cn
script-security 2
auth-user-pass-verify $R/srv/checkpw.sh via-file
keepalive 10 60
verb 3
EOF
}

srv_start() {
  nsenter --net="/run/netns/$SRV" -- openvpn --config "$R/srv/server.conf" \
      --writepid "$R/pids/openvpn-server.pid" --log "$R/logs/openvpn-server.log" >/dev/null 2>&1 &
  for _ in $(seq 100); do ip -n "$SRV" link show tun0 >/dev/null 2>&1 && break; sleep 0.05; done
  ip -n "$SRV" link show tun0 >/dev/null 2>&1 || die "the OpenVPN server did not come up, see $R/logs/openvpn-server.log"
}

stop_pidfile() {
  local p; p=$(cat "$R/pids/$1.pid" 2>/dev/null) || return 0
  kill "$p" 2>/dev/null
  for _ in $(seq 100); do alive "$p" || break; sleep 0.05; done
  alive "$p" && kill -9 "$p" 2>/dev/null
  rm -f "$R/pids/$1.pid"
}

nm_start() {
  # The check and NetworkManager are one shell inside the namespaces: nothing between them.
  nsenter --net="/run/netns/$NS" --mount="$R/ns/mnt" -- sh -c '
      [ "$(readlink /proc/self/ns/net)" != "$1" ] && [ "$(readlink /proc/self/ns/mnt)" != "$2" ] &&
      [ /run/dbus/system_bus_socket -ef "$3" ] && [ -S "$3" ] ||
          { echo "refused: not inside its own namespaces and private bus" >&2; exit 97; }
      shift 3
      exec "$@"' sh "$HOST_NET" "$HOST_MNT" "$BUS_SOCK" \
      env DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" NetworkManager --no-daemon --debug \
      --config="$R/nm/NetworkManager.conf" --config-dir="$R/nm/conf.d" \
      --system-config-dir="$R/nm/sysconf.d" --intern-config="$R/nm/NetworkManager-intern.conf" \
      --state-file="$R/nm/NetworkManager.state" --pid-file="$R/run-nm/NetworkManager.pid" \
      >>"$R/logs/NetworkManager.log" 2>&1 &
  echo $! > "$R/pids/NetworkManager.pid"
  local up=
  for _ in $(seq 200); do
    [ "$(nmcli -g GENERAL.STATE device show dvnm0 2>/dev/null)" = "100 (connected)" ] && { up=1; break; }
    alive "$(cat "$R/pids/NetworkManager.pid")" || break
    sleep 0.05
  done
  [ -n "$up" ] || die "NetworkManager did not bring dvnm0 up, see $R/logs/NetworkManager.log"
}

start() {
  [ "$(id -u)" = 0 ] || die "needs root"
  [ -e "/run/netns/$NS" ] && die "netns $NS exists"
  command -v NetworkManager >/dev/null && [ -x /usr/lib/NetworkManager/nm-openvpn-service ] &&
    command -v openvpn >/dev/null || die "NetworkManager, its OpenVPN plugin or openvpn is missing"
  write_files
  make_pki
  ip netns add "$NS" && ip netns add "$SRV" || die "ip netns add"
  echo "$R" > "/run/netns/.dvrealm-$ID"
  ip -n "$NS" link set lo up && ip -n "$SRV" link set lo up &&
    ip -n "$NS" link add dvnm0 type veth peer name dvsrv0 netns "$SRV" &&
    ip -n "$SRV" addr add "$SRV_IP/24" dev dvsrv0 && ip -n "$SRV" link set dvsrv0 up || die "veth pair"
  # A mount namespace kept by a bind mount of its own: /run is a fresh tmpfs there, so
  # nothing of this machine's /run is seen or changed.
  touch "$R/ns/mnt"
  nsenter --net="/run/netns/$NS" -- unshare --mount="$R/ns/mnt" --propagation private sh -ec "
    mount -t sysfs -o ro sysfs /sys
    mount -t tmpfs -o mode=755 tmpfs /run
    mkdir -p /run/dbus /run/NetworkManager
    mount --bind '$R/run-dbus' /run/dbus
    mount --bind '$R/run-nm' /run/NetworkManager
    mkdir -p /var/lib/NetworkManager
    mount --bind '$R/lib-nm' /var/lib/NetworkManager" || die "mount namespace"
  in_ns dbus-daemon --nofork --nopidfile --config-file="$R/bus/system.conf" >"$R/logs/dbus-daemon.log" 2>&1 &
  echo $! > "$R/pids/dbus-daemon.pid"
  for _ in $(seq 100); do [ -S "$BUS_SOCK" ] && break; sleep 0.05; done
  [ -S "$BUS_SOCK" ] || die "the private bus did not come up, see $R/logs/dbus-daemon.log"
  nm_start
  srv_start
  local vdata="remote=$SRV_IP:1194:udp, connection-type=password, username=$VPN_USER, ca=$R/srv/ca.crt, remote-cert-tls=server, dev-type=tun"
  nmcli connection add type vpn con-name dvvpn ifname '*' autoconnect no vpn-type openvpn \
    vpn.data "$vdata, password-flags=0" vpn.secrets "password=$VPN_PASS" ipv6.method disabled >/dev/null &&
  nmcli connection add type vpn con-name dvvpn-agent ifname '*' autoconnect no vpn-type openvpn \
    vpn.data "$vdata, password-flags=1" ipv6.method disabled >/dev/null || die "nmcli connection add"
  # The CA certificate is read by the plugin as root; the directory stays closed to others.
  echo "bus $DBUS_SYSTEM_BUS_ADDRESS"
}

stop() {
  if [ -S "$BUS_SOCK" ] && alive "$(cat "$R/pids/NetworkManager.pid" 2>/dev/null || echo 0)"; then
    for c in $(timeout 5 nmcli -g UUID,TYPE connection show --active 2>/dev/null | awk -F: '$2=="vpn"{print $1}'); do
      timeout 10 nmcli connection down "$c" >/dev/null 2>&1
    done
  fi
  stop_pidfile openvpn-server
  stop_pidfile NetworkManager
  stop_pidfile dbus-daemon
  # Whatever still lives in the namespaces was started by this realm (the VPN plugin, openvpn).
  for ns in "$NS" "$SRV"; do
    [ -e "/run/netns/$ns" ] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
    for p in $(ip netns pids "$ns" 2>/dev/null); do
      for _ in $(seq 40); do alive "$p" || break; sleep 0.05; done
      kill -9 "$p" 2>/dev/null
    done
    ip netns del "$ns" || log "cannot delete netns $ns"
  done
  grep -q " $R/ns/mnt " /proc/self/mountinfo && umount "$R/ns/mnt"
  rm -f "/run/netns/.dvrealm-$ID" "$BUS_SOCK"
  true
}

case $CMD in
  start) start ;;
  stop) stop ;;
  nm-stop) stop_pidfile NetworkManager ;;
  nm-start) nm_start ;;
  srv-stop) stop_pidfile openvpn-server ;;
  srv-start) srv_start ;;
  nmcli) exec nmcli "$@" ;;
  *) die "unknown command $CMD" ;;
esac
