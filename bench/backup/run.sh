#!/bin/sh
# Backup benchmark: one backup run through our code (Backuper::Run: snapshots or init, backup,
# retention, with restic in its container stand-in of the tests: a mount namespace with the data
# directory at /data, read-only, and no cache kept between runs) against restic alone backing up
# the same folder into a folder repository, first run (a new repository) and second run
# (incremental, nothing changed), timed by hyperfine in one run. Ours also lists the snapshots
# first (and makes the repository on the first run) and applies the retention afterwards
# (forget --prune, which prunes from the second run of a day on); restic alone only backs up.
#
#   bench/backup/run.sh [build-dir]      (default: build; configured and built when needed)
#
# Needs hyperfine, restic and unshare (Debian packages hyperfine, restic, util-linux), and root
# for the mount namespace. SIZE (megabytes, default 1024) and RUNS (default 3) override.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$root/build}
size=${SIZE:-1024}
runs=${RUNS:-3}

bench_needs hyperfine restic unshare

bench_build "$build" backup-bench backup

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
data="$work/data"
mkdir -p "$data" "$work/bin"
"$bin" gen "$data" "$size"
"$bin" setup "$data" "$work/repo-ours" "$work/bin"
export RESTIC_PASSWORD=bench-password
echo "restic: $(restic version)"

ours="env PATH=$work/bin:$PATH $bin run $data"
alone="restic -q -r $work/repo-alone backup $data"
hyperfine --runs "$runs" --export-csv "$work/first.csv" \
  -n "ours first run" --prepare "rm -rf $work/repo-ours $data/backups" "$ours" \
  -n "restic alone first run" --prepare "rm -rf $work/repo-alone && restic -q -r $work/repo-alone init" "$alone"
# The second run finds the first run's snapshot; both repositories are made once.
rm -rf "$work/repo-ours" "$data/backups" "$work/repo-alone"
$ours
restic -q -r "$work/repo-alone" init && $alone
hyperfine --runs "$runs" --export-csv "$work/second.csv" \
  -n "ours second run" "$ours" \
  -n "restic alone second run" "$alone"

for f in first second; do
  awk -F, -v run=$f 'NR == 2 { om = $2 } NR == 3 { am = $2 }
    END { printf "%s run: ours %.2f s, restic alone %.2f s, ratio %.3f (target at most 1.1)\n",
          run, om, am, om / am }' "$work/$f.csv"
done
