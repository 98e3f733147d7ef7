#!/usr/bin/env bash
# Push and clone of a repository holding about 50 MB of incompressible data through the
# stavelin git server (the daemon), against a private OpenSSH sshd on another loopback port
# serving the same bare repositories, in one run; a file:// push and clone show what git itself
# costs without any transport. Prints hyperfine's tables and the ratios ours/sshd, ours/file://.
#
# usage: bench/gitserver/run.sh [build dir]     (default: build)
# RUNS (default 5) and SIZE_MB (default 50) change the number of timed runs and the data size.
set -euo pipefail

build=${1:-build}
. "$(cd "$(dirname "$0")/../.." && pwd)/bench/lib.sh"
stavelin=$(cd "$build" && pwd)/cmd/stavelin/stavelin
runs=${RUNS:-5}
size_mb=${SIZE_MB:-50}
for tool in hyperfine git ssh ssh-keygen /usr/sbin/sshd; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$stavelin" ] || { echo "bench: $stavelin is missing (build it first)" >&2; exit 1; }

tmp=$(mktemp -d)
daemon_pid=""
sshd_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/daemon.sh"
start_daemon
sshd_port=$(free_port)
user=$(id -un)

# The baseline: our own sshd with its own configuration, host key and port, never the
# system's. Run as root it needs its privilege-separation folder.
ssh-keygen -q -t ed25519 -N '' -f "$tmp/sshd_host_key"
cp "$tmp/id.pub" "$tmp/authorized_keys"
chmod 600 "$tmp/authorized_keys"
cat >"$tmp/sshd_config" <<EOF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $tmp/sshd_host_key
PidFile $tmp/sshd.pid
AuthorizedKeysFile $tmp/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
LogLevel ERROR
EOF
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then mkdir -p /run/sshd; fi
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
sshd_pid=$!

wait_port "$ours_port"
wait_port "$sshd_port"
{
  echo "[127.0.0.1]:$ours_port $(ssh-keygen -y -f "$data/host_key")"
  echo "[127.0.0.1]:$sshd_port $(cat "$tmp/sshd_host_key.pub")"
} >"$tmp/known_hosts"

export HOME=$tmp/home GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
export GIT_SSH_COMMAND="ssh -F /dev/null -i $tmp/id -o IdentitiesOnly=yes -o IdentityAgent=none -o UserKnownHostsFile=$tmp/known_hosts -o StrictHostKeyChecking=yes -o BatchMode=yes"

# The repository to push: one commit with SIZE_MB of random bytes.
git init -q -b main "$tmp/work"
head -c "${size_mb}M" /dev/urandom >"$tmp/work/data.bin"
git -C "$tmp/work" add data.bin
git -C "$tmp/work" commit -q -m data

# The push target starts empty before every run. A small first push through our server writes
# the hooks, which the empty copy keeps, so every transport runs the same hooks.
push_repo=$data/repos/push.git
git init -q --bare --initial-branch=main "$push_repo"
git init -q -b main "$tmp/tiny"
echo tiny >"$tmp/tiny/t.txt"
git -C "$tmp/tiny" add t.txt
git -C "$tmp/tiny" commit -q -m tiny
git -C "$tmp/tiny" push -q "ssh://git@127.0.0.1:$ours_port/push.git" main:refs/heads/warm 2>/dev/null
git init -q --bare --initial-branch=main "$tmp/template.git"
cp "$push_repo/hooks/pre-receive" "$push_repo/hooks/post-receive" "$tmp/template.git/hooks/"

# The clone source holds the data on main (put there directly, so no build runs).
clone_repo=$data/repos/full.git
git init -q --bare --initial-branch=main "$clone_repo"
git -C "$tmp/work" push -q "file://$clone_repo" main

# Pushes go to a branch other than main, which the hooks pass over on every transport.
hyperfine --runs "$runs" --warmup 1 --export-csv "$tmp/push.csv" \
  --prepare "rm -rf '$push_repo' && cp -a '$tmp/template.git' '$push_repo'" \
  -n "push stavelin" "git -C '$tmp/work' push -q ssh://git@127.0.0.1:$ours_port/push.git main:refs/heads/bench" \
  -n "push sshd" "git -C '$tmp/work' push -q ssh://$user@127.0.0.1:$sshd_port$push_repo main:refs/heads/bench" \
  -n "push file://" "git -C '$tmp/work' push -q file://$push_repo main:refs/heads/bench"

hyperfine --runs "$runs" --warmup 1 --export-csv "$tmp/clone.csv" \
  --prepare "rm -rf '$tmp/clone'" \
  -n "clone stavelin" "git clone -q ssh://git@127.0.0.1:$ours_port/full.git '$tmp/clone'" \
  -n "clone sshd" "git clone -q ssh://$user@127.0.0.1:$sshd_port$clone_repo '$tmp/clone'" \
  -n "clone file://" "git clone -q file://$clone_repo '$tmp/clone'"

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max (seconds).
# The targets: stavelin/sshd at most 0.5 for a push and 0.8 for a clone, stavelin/file:// 1.0.
for op in push clone; do
  set -- $(awk -F, -v op="$op" '
    NR > 1 { mean[$1] = $2 }
    END {
      ours = mean[op " stavelin"]; sshd = mean[op " sshd"]; file = mean[op " file://"]
      printf "%.3f %.3f %.3f %.3f %.3f\n", ours, sshd, file, ours / sshd, ours / file
    }' "$tmp/$op.csv")
  echo "$op: stavelin $1 s, sshd $2 s, file:// $3 s; stavelin/sshd $4, stavelin/file:// $5"
  bench_target "$op of ${size_mb} MB, stavelin/sshd (mean)" "$4" "at most" "$([ "$op" = push ] && echo 0.5 || echo 0.8)"
  bench_target "$op of ${size_mb} MB, stavelin/file:// (mean)" "$5" "at most" 1.0
done
