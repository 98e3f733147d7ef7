#!/bin/sh
# Runs a command with a Docker engine of its own: data root, exec root and socket in a temp
# folder, no iptables changes, and an address pool chosen not to overlap the machine's own
# networks. DOCKER_HOST points the command at it; the engine is stopped by its pid on every way
# out. Also makes the tiny offline base image the engine tests build on.
set -eu

root=$(mktemp -d /tmp/stavelin-dockerd-XXXXXX)
pidfile="$root/dockerd.pid"

stop() {
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$pid" 2>/dev/null || true
  fi
  # Container mounts under the exec root keep the tree busy until the engine is gone.
  umount -R "$root/exec" 2>/dev/null || true
  rm -rf "$root" 2>/dev/null || true
}
trap stop EXIT INT TERM

# Pick a /16 in 10.x that no interface of this machine uses.
pool=""
for n in 213 214 215 216 217 218 219 220; do
  if ! ip -4 addr 2>/dev/null | grep -q " 10\.$n\."; then pool="10.$n.0.0/16"; break; fi
done
[ -n "$pool" ] || { echo "with-dockerd: no free address pool" >&2; exit 1; }

dockerd --data-root "$root/data" --exec-root "$root/exec" --pidfile "$pidfile" \
  -H "unix://$root/docker.sock" --iptables=false --ip-masq=false --storage-driver overlay2 \
  --default-address-pool "base=$pool,size=24" >"$root/dockerd.log" 2>&1 &

export DOCKER_HOST="unix://$root/docker.sock"
i=0
until docker version >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -gt 300 ]; then
    echo "with-dockerd: the engine did not start; its log:" >&2
    cat "$root/dockerd.log" >&2
    exit 1
  fi
  sleep 0.1
done

# The base image: a root file system of the static busybox, imported offline.
img="$root/img"
mkdir -p "$img/bin" "$img/tmp"
cp "$(command -v busybox)" "$img/bin/busybox"
for a in sh httpd echo cat ls mkdir sleep wget; do ln -s busybox "$img/bin/$a"; done
tar -C "$img" -c . | docker import - stavelin-test/busybox:1 >/dev/null
export STAVELIN_TEST_BASE_IMAGE=stavelin-test/busybox:1

"$@"
