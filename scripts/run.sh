#!/bin/sh
# Runs the daemon on a data directory, after making sure a Docker engine answers, and says in
# one line which engine it uses:
#   - an engine that already answers (DOCKER_HOST, the machine's default socket, or the private
#     engine of this data directory from an earlier run) is used as it is, never changed;
#   - without the docker client or the engine program, Debian's docker.io is installed;
#   - where systemd runs the machine (PID 1), its docker service is started;
#   - elsewhere a private engine is started whose data, socket and log live beside the data
#     directory (<data>-docker/), and DOCKER_HOST points the daemon at it. Nothing answers on
#     the machine's default socket then, so the engine listens there too: every command, in
#     any terminal, reaches the engine that runs the daemon's apps without being told. It keeps
#     running after the daemon stops, so that the apps stay up; the next run finds it answering.
# When the commands of another terminal (no DOCKER_HOST) would reach another engine than the
# daemon's, or none, the last line before the daemon's says what to set there.
# usage: scripts/run.sh <stavelin executable> <data directory>
set -eu
[ $# -eq 2 ] || { echo "usage: scripts/run.sh <stavelin executable> <data directory>" >&2; exit 2; }
bin=$1
data=$2

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

answers() { docker version --format '{{.Server.Version}}' >/dev/null 2>&1; }
waitfor() {  # waitfor <tenths of a second> [pid]: until the engine answers, while pid lives
  i=0
  until answers; do
    i=$((i + 1))
    [ "$i" -le "$1" ] || return 1
    [ -z "${2:-}" ] || [ -d "/proc/$2" ] || return 1
    sleep 0.1
  done
}

mkdir -p "$data"
beside="$(cd "$(dirname "$data")" && pwd)/$(basename "$data")-docker"
private="unix://$beside/docker.sock"
# Where the docker client looks when DOCKER_HOST is not set.
default_sock=/var/run/docker.sock

engine=""
if [ -n "${DOCKER_HOST:-}" ] && command -v docker >/dev/null 2>&1 && answers; then
  engine="the running engine at DOCKER_HOST=$DOCKER_HOST"
fi
if [ -z "$engine" ] && [ -n "${DOCKER_HOST:-}" ]; then
  echo "run: DOCKER_HOST=$DOCKER_HOST does not answer; looking for another engine" >&2
  unset DOCKER_HOST
fi
if [ -z "$engine" ] && [ -S "$beside/docker.sock" ] && command -v docker >/dev/null 2>&1 &&
  DOCKER_HOST=$private docker version --format "{{.Server.Version}}" >/dev/null 2>&1; then
  export DOCKER_HOST="$private"
  engine="the running private engine of this data directory ($beside)"
fi
if [ -z "$engine" ] && command -v docker >/dev/null 2>&1 && answers; then
  engine="the machine's running engine ($(docker context inspect --format '{{.Endpoints.docker.Host}}' 2>/dev/null || echo default))"
fi

if [ -z "$engine" ]; then
  installed=""
  if ! command -v docker >/dev/null 2>&1 || ! command -v dockerd >/dev/null 2>&1; then
    echo "run: installing docker.io" >&2
    $sudo "$(dirname "$0")/apt.sh" install docker.io
    installed=1
  fi
  # The package may have started the machine's engine itself.
  if [ -n "$installed" ] && waitfor 30; then
    engine="the machine's engine"
  elif [ "$(cat /proc/1/comm 2>/dev/null)" = systemd ]; then
    $sudo systemctl start docker
    waitfor 600 || { echo "run: the machine's docker service did not answer; see: journalctl -u docker" >&2; exit 1; }
    engine="the machine's engine (systemd docker.service)"
  elif [ -f /var/run/docker.pid ] && kill -0 "$(cat /var/run/docker.pid)" 2>/dev/null; then
    # A second engine beside it would fight over its bridge and its rules.
    echo "run: the machine's engine runs (pid $(cat /var/run/docker.pid)) but does not answer:" >&2
    docker version >&2 || true
    exit 1
  elif [ -S "$default_sock" ] && $sudo docker -H "unix://$default_sock" version >/dev/null 2>&1; then
    # An engine answers there, though not to us: a second one would take its socket.
    echo "run: the engine at $default_sock answers only root; join its group (sudo usermod -aG docker $(id -un)) and log in again" >&2
    exit 1
  else
    mkdir -p "$beside"
    # A socket path is limited to 108 bytes; the engine's own containerd socket lives deeper.
    [ "${#beside}" -le 60 ] || { echo "run: $beside is too long a path for the engine's sockets" >&2; exit 1; }
    # In a session of its own, so that it outlives this script and the terminal's signals.
    # The sockets belong to our group, so the daemon and the commands reach it without root.
    # Nothing answers on the default socket (a file left there by an engine that is gone is
    # replaced), so the engine listens there as well.
    $sudo setsid dockerd --data-root "$beside/data" --exec-root "$beside/exec" \
      --pidfile "$beside/dockerd.pid" -H "$private" -H "unix://$default_sock" -G "$(id -gn)" \
      >>"$beside/dockerd.log" 2>&1 </dev/null &
    started=$!
    export DOCKER_HOST="$private"
    if ! waitfor 600 "$started"; then
      echo "run: the private engine did not answer; the end of its log ($beside/dockerd.log):" >&2
      tail -n 5 "$beside/dockerd.log" >&2
      exit 1
    fi
    engine="a private engine started now (DOCKER_HOST=$private and $default_sock, log $beside/dockerd.log)"
  fi
fi

echo "run: Docker engine: $engine" >&2
# The commands of another terminal ask the default socket: they must find the same engine.
if [ -n "${DOCKER_HOST:-}" ]; then
  ours=$(docker info --format '{{.ID}}' 2>/dev/null || true)
  theirs=$(env -u DOCKER_HOST docker info --format '{{.ID}}' 2>/dev/null || true)
  if [ "$ours" != "$theirs" ]; then
    echo "run: commands in another terminal reach this engine only with: export DOCKER_HOST=$DOCKER_HOST" >&2
  fi
fi
exec "$bin" daemon -data "$data"
