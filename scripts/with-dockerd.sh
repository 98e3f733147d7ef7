#!/bin/sh
# Runs a command with a Docker engine of its own: data root, exec root and socket in a temp
# folder, a bridge of its own, no iptables changes, and an address pool chosen not to overlap the
# machine's own networks. DOCKER_HOST points the command at it; the engine is stopped by its pid
# on every way out, and what it made (containers, networks, mounts, the bridge) goes with it.
# Also makes the tiny offline base image the engine tests build on, exported as
# STAVELIN_TEST_BASE_IMAGE.
#
# The engine pulls through a proxy address on loopback where nothing listens, so every pull
# fails at once and no request leaves the machine: images the tests do not build are absent.
set -eu

# An engine, its bridge and its mounts need root.
if [ "$(id -u)" -ne 0 ]; then exec sudo -E "$0" "$@"; fi

# The engine and the static busybox of the base image come from Debian packages.
need=""
command -v dockerd >/dev/null 2>&1 || need="$need docker.io"
case "$(dpkg-query -W -f='${Status}' busybox-static 2>/dev/null || true)" in
  *" installed") ;;
  *) need="$need busybox-static" ;;
esac
command -v ip >/dev/null 2>&1 || need="$need iproute2"
if [ -n "$need" ]; then
  echo "with-dockerd: installing:$need" >&2
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $need ||
    { apt-get update -q && apt-get install -y -q --no-install-recommends $need; }
fi

root=$(mktemp -d /tmp/stavelin-dockerd-XXXXXX)
sock="$root/docker.sock"
bridge="stvbr$$"
bridge_made=""
dockerd_pid=""
stopped=""

# shellcheck disable=SC2317  # called from the traps
stop() {
  [ -z "$stopped" ] || return 0
  stopped=1
  if [ -n "$dockerd_pid" ] && kill -0 "$dockerd_pid" 2>/dev/null; then
    # Removed through the engine, containers and networks take their veths and bridges along;
    # left to a stopped engine they would stay on the machine.
    ids=$(DOCKER_HOST="unix://$sock" docker ps -aq 2>/dev/null || true)
    # shellcheck disable=SC2086
    [ -z "$ids" ] || DOCKER_HOST="unix://$sock" docker rm -f $ids >/dev/null 2>&1 || true
    DOCKER_HOST="unix://$sock" docker network prune -f >/dev/null 2>&1 || true
    kill "$dockerd_pid" 2>/dev/null || true
    i=0
    while kill -0 "$dockerd_pid" 2>/dev/null && [ "$i" -lt 150 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$dockerd_pid" 2>/dev/null || true
  fi
  # The engine's own containerd goes with it, unless the engine was killed.
  if [ -f "$root/exec/containerd/containerd.pid" ]; then
    cpid=$(cat "$root/exec/containerd/containerd.pid" 2>/dev/null || true)
    if [ -n "$cpid" ] && kill -0 "$cpid" 2>/dev/null; then kill -9 "$cpid" 2>/dev/null || true; fi
  fi
  # Mounts under the temp folder (overlays, network namespaces) keep it busy; deepest first.
  awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  [ -z "$bridge_made" ] || ip link delete "$bridge" 2>/dev/null || true
  rm -rf "$root" 2>/dev/null || true
}
cmd_pid=""
# A signal ends the command first, with every process it started (its process group, whose id
# is the command's pid), then the engine.
# shellcheck disable=SC2317  # called from the traps
interrupted() {
  [ -z "$cmd_pid" ] || kill -TERM "-$cmd_pid" 2>/dev/null || true
  [ -z "$cmd_pid" ] || wait "$cmd_pid" 2>/dev/null || true
  stop
  exit "$1"
}
trap stop EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

# Two /16s in 10.x that no address or route of this machine uses: one for the bridge, one for
# the networks the tests create.
used=$( (ip -4 addr; ip -4 route) 2>/dev/null)
free=$(for n in 213 214 215 216 217 218 219 220 221 222 223 224; do
  printf '%s\n' "$used" | grep -q "10\.$n\." || echo "$n"
done)
bridge_net=$(printf '%s\n' "$free" | sed -n 1p)
pool_net=$(printf '%s\n' "$free" | sed -n 2p)
[ -n "$pool_net" ] || { echo "with-dockerd: no two free address ranges in 10.213-224.x" >&2; exit 1; }

ip link add name "$bridge" type bridge
bridge_made=1
ip addr add "10.$bridge_net.0.1/24" dev "$bridge"
ip link set "$bridge" up

# env execs the engine, so $! is the engine's own pid.
env -u http_proxy -u https_proxy -u no_proxy -u NO_PROXY HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
  dockerd --data-root "$root/data" --exec-root "$root/exec" --pidfile "$root/dockerd.pid" \
  -H "unix://$sock" --bridge "$bridge" --iptables=false --ip-masq=false --storage-driver overlay2 \
  --default-address-pool "base=10.$pool_net.0.0/16,size=24" >"$root/dockerd.log" 2>&1 &
dockerd_pid=$!

export DOCKER_HOST="unix://$sock"
i=0
until docker version >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 300 ] || ! kill -0 "$dockerd_pid" 2>/dev/null; then
    echo "with-dockerd: the engine did not start; its log:" >&2
    cat "$root/dockerd.log" >&2
    exit 1
  fi
  sleep 0.1
done

# The base image: a root file system of the static busybox with every applet, imported offline.
img="$root/img"
mkdir -p "$img/bin" "$img/tmp"
cp /bin/busybox "$img/bin/busybox"
for a in $(/bin/busybox --list); do
  [ "$a" = busybox ] || ln -s busybox "$img/bin/$a"
done
tar -C "$img" -c . | docker import - stavelin-test/busybox:1 >/dev/null
rm -rf "$img"
export STAVELIN_TEST_BASE_IMAGE=stavelin-test/busybox:1

# In the background, so that the shell takes a signal while it waits, not only once the
# command has ended; in a session of its own, so that its process group can be ended as one.
# Its standard input stays ours.
setsid "$@" 0<&0 &
cmd_pid=$!
status=0
wait "$cmd_pid" || status=$?
cmd_pid=""
exit "$status"
