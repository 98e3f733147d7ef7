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

. "$here/daemon.sh"
start_daemon
port=$ours_port
mkdir -p "$tmp/work"
wait_port "$port"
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
