#!/bin/sh
# Backup benchmark: one backup run through our code (Backuper::Run, with restic in its container
# stand-in of the tests: a mount namespace with the data directory at /data, read-only, and a new
# host name for each start) against
#   - the same restic commands by hand: what our run starts, run directly with the same
#     repository, cache folder, host name, tag and retention, so the difference is our own
#     overhead (our code and the container stand-in's starts);
#   - restic alone: one `restic backup` of the same folder with a cache of its own.
# First run (a new repository; ours and by hand list the snapshots, make the repository and back
# up) and second run (nothing changed; ours and by hand back up and apply the retention, which
# prunes the snapshot of the run before, made the same day), timed by hyperfine in one run.
#
#   bench/backup/run.sh [build-dir]      (default: build; configured and built when needed)
#
# BEFORE=<another build's bench/backup/backup-bench> times that build's run beside ours in the
# same hyperfine runs (on a data directory and repository of its own), to show a change before
# and after on one machine at one time.
#
# Needs hyperfine, restic and unshare (Debian packages hyperfine, restic, util-linux), and root
# for the mount namespace. SIZE (megabytes, default 1024) and RUNS (default 3) override.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$root/build}
size=${SIZE:-1024}
runs=${RUNS:-3}
before=${BEFORE:-}

bench_needs hyperfine restic unshare

bench_build "$build" backup-bench backup
[ -z "$before" ] || [ -x "$before" ] || { echo "bench: BEFORE=$before is not an executable" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# The payload once; each data directory holds it by hard links, so every side reads the same
# files and the machine holds them once.
"$bin" gen "$work/src" "$size"
mkdir -p "$work/data" "$work/bin"
cp -al "$work/src/." "$work/data/"
"$bin" setup "$work/data" "$work/repo-ours" "$work/bin"
if [ -n "$before" ]; then
  mkdir -p "$work/data-before" "$work/bin-before"
  cp -al "$work/src/." "$work/data-before/"
  "$before" setup "$work/data-before" "$work/repo-before" "$work/bin-before"
fi
export RESTIC_PASSWORD=bench-password
echo "restic: $(restic version)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

ours="env PATH=$work/bin:$PATH $bin run $work/data"
ours_fresh="rm -rf $work/repo-ours $work/data/backups"
if [ -n "$before" ]; then
  theirs="env PATH=$work/bin-before:$PATH $before run $work/data-before"
  theirs_fresh="rm -rf $work/repo-before $work/data-before/backups"
fi
# By hand: the commands of our run, on the payload folder, with a cache that lasts.
h="restic -q -r $work/repo-hand --cache-dir=$work/cache-hand"
keep="--exclude=$work/src/services/garage/data --exclude=$work/src/backups/restic-cache"
hand_backup="$h backup $work/src $keep --tag stavelin --host stavelin --cleanup-cache"
hand_first="$h snapshots >/dev/null 2>&1; $h init >/dev/null && $hand_backup"
hand_forget="$h forget --prune --keep-daily 7 --keep-weekly 4 --keep-monthly 6 --group-by tags"
hand_second="$hand_backup && $hand_forget >/dev/null"
hand_fresh="rm -rf $work/repo-hand $work/cache-hand"
alone="restic -q -r $work/repo-alone --cache-dir=$work/cache-alone backup $work/src"
alone_fresh="rm -rf $work/repo-alone $work/cache-alone && restic -q -r $work/repo-alone init"

# bench <run> <name> <prepare> <command> ...: one hyperfine run of the given commands.
bench() {
  run=$1
  shift
  set -- hyperfine --runs "$runs" --export-csv "$work/$run.csv" --shell sh "$@"
  "$@"
}

if [ -n "$before" ]; then
  bench first -n "ours first run" --prepare "$ours_fresh" "$ours" \
    -n "before first run" --prepare "$theirs_fresh" "$theirs" \
    -n "by hand first run" --prepare "$hand_fresh" "$hand_first" \
    -n "restic alone first run" --prepare "$alone_fresh" "$alone"
else
  bench first -n "ours first run" --prepare "$ours_fresh" "$ours" \
    -n "by hand first run" --prepare "$hand_fresh" "$hand_first" \
    -n "restic alone first run" --prepare "$alone_fresh" "$alone"
fi

# The second run finds the first run's snapshot; every repository is made once.
sh -c "$ours_fresh && $ours"
sh -c "$hand_fresh; $hand_first" >/dev/null
sh -c "$alone_fresh && $alone"
if [ -n "$before" ]; then
  sh -c "$theirs_fresh && $theirs"
  bench second -n "ours second run" "$ours" -n "before second run" "$theirs" \
    -n "by hand second run" "$hand_second" -n "restic alone second run" "$alone"
else
  bench second -n "ours second run" "$ours" -n "by hand second run" "$hand_second" \
    -n "restic alone second run" "$alone"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The means by name (hyperfine's CSV: command,mean,stddev,...), and the ratios against restic
# alone and against the same commands by hand. The target: ours at most 1.1 × restic alone.
for run in first second; do
  awk -F, -v run=$run '
    NR > 1 { split($1, w, " "); m[w[1]] = $2; sd[w[1]] = $3 }
    END {
      printf "%s run: restic alone %.2f s, by hand %.2f s\n", run, m["restic"], m["by"]
      n = split("ours before", who, " ")
      for (i = 1; i <= n; i++) {
        k = who[i]
        if (!(k in m)) continue
        printf "  %-6s %.2f s ± %.2f: %.3f × restic alone, %.3f × by hand\n",
          k, m[k], sd[k], m[k] / m["restic"], m[k] / m["by"]
      }
    }' "$work/$run.csv"
  ours=$(awk -F, 'NR > 1 { split($1, w, " "); m[w[1]] = $2 } END { printf "%.3f", m["ours"] / m["restic"] }' "$work/$run.csv")
  bench_target "$run run of $size MB, ours/restic alone (mean)" "$ours" "at most" 1.1
done
