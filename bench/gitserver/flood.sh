#!/usr/bin/env bash
# The git server (the daemon) under floods on loopback: 64 honest clones at once from one
# address, then a churn of silent connections from 250 addresses (2,000 new ones a second, each
# held 10 s) while 20 clones run one after another from another address. Prints, for each, the
# clones served, the slowest, and the daemon's threads and RSS at rest and at most.
#
# usage: bench/gitserver/flood.sh [build dir]     (default: build)
# PARALLEL (64), ADDRESSES (250), RATE (2000), HOLD (10) and CLONES (20) change the figures.
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
stavelin=$(cd "$build" && pwd)/cmd/stavelin/stavelin
bench_needs git ssh ssh-keygen python3
[ -x "$stavelin" ] || { echo "bench: $stavelin is missing (build it first)" >&2; exit 1; }

tmp=$(mktemp -d)
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# A port on 127.0.0.1 that nothing answers on.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "bench: no free port" >&2
  exit 1
}

port=$(free_port)
api_port=$(free_port)
data=$tmp/data
mkdir -p "$tmp/bin" "$tmp/home" "$tmp/work" "$data/keys" "$data/repos"
chmod 700 "$data" "$data/keys"
# The daemon only serves git here: a docker that fails at once keeps container work off the
# machine, and the API gets a port of its own.
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/docker"
chmod +x "$tmp/bin/docker"
printf '{"apiPort": %d, "backupHour": -1}\n' "$api_port" >"$data/config.json"
ssh-keygen -q -t ed25519 -N '' -C bench -f "$tmp/id"
cp "$tmp/id.pub" "$data/keys/bench.pub"
chmod 600 "$data/keys/bench.pub"

PATH="$tmp/bin:$PATH" "$stavelin" daemon -addr "127.0.0.1:$port" -data "$data" >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null ||
  { echo "bench: the daemon does not listen" >&2; tail -n 20 "$tmp/daemon.log" >&2; exit 1; }
echo "[127.0.0.1]:$port $(ssh-keygen -y -f "$data/host_key")" >"$tmp/known_hosts"

export HOME=$tmp/home GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
export GIT_SSH_COMMAND="ssh -F /dev/null -i $tmp/id -o IdentitiesOnly=yes -o IdentityAgent=none -o UserKnownHostsFile=$tmp/known_hosts -o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=60"

# The repository cloned: a small app, put in place directly so that no build runs.
git init -q -b main "$tmp/site"
for i in $(seq 1 20); do head -c 4096 /dev/urandom | base64 >"$tmp/site/page$i.html"; done
git -C "$tmp/site" add .
git -C "$tmp/site" commit -q -m site
git init -q --bare --initial-branch=main "$data/repos/site.git"
git -C "$tmp/site" push -q "file://$data/repos/site.git" main
url="ssh://git@127.0.0.1:$port/site.git"
git clone -q "$url" "$tmp/work/warm" && rm -rf "$tmp/work/warm"

python3 "$here/flood.py" parallel "$daemon_pid" "$port" "$url" "$tmp/work" "${PARALLEL:-64}" 127.0.0.2
python3 "$here/flood.py" churn "$daemon_pid" "$port" "$url" "$tmp/work" "${CLONES:-20}" 127.0.0.3 \
  "${ADDRESSES:-250}" "${RATE:-2000}" "${HOLD:-10}"
