#!/bin/sh
# Secret-store benchmark: Get of a set of 1,000 variables through our code (secrets-bench get,
# one process per run) against the age tool decrypting the same file (age -d -i secrets.key),
# timed by hyperfine in one run. Both print the same KEY=value plaintext. Beside it, the start
# of the executable itself (stavelin version) against age's (age --version): every command,
# the push hook and every job pay it; and the command that reads a set (stavelin env list)
# against age -d of the same file.
#
#   bench/secrets/run.sh [build-dir]      (default: build; configured and built when needed)
#
# Needs hyperfine and age (Debian packages hyperfine, age). VARS, RUNS and WARMUP override the
# set size and the number of timed and warm-up runs.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$root/build}
vars=${VARS:-1000}
runs=${RUNS:-200}
warmup=${WARMUP:-20}

bench_needs hyperfine age

bench_build "$build" secrets-bench secrets
cmake --build "$build" --target stavelin >/dev/null || { echo "bench: cannot build stavelin" >&2; exit 1; }
stavelin="$build/cmd/stavelin/stavelin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
data="$work/data"
"$bin" setup "$data" bench "$vars"

# Both sides must do the same work: the same file, the same plaintext out.
"$bin" get "$data" bench >"$work/ours.txt"
age -d -i "$data/secrets.key" "$data/env/bench.age" >"$work/age.txt"
cmp -s "$work/ours.txt" "$work/age.txt" || { echo "bench: outputs differ" >&2; exit 1; }
echo "set: $vars variables, $(wc -c <"$data/env/bench.age") bytes encrypted; age $(age --version)"

hyperfine -N --warmup "$warmup" --runs "$runs" --export-csv "$work/result.csv" \
  -n "ours (secrets.Get)" "$bin get $data bench" \
  -n "age -d -i" "age -d -i $data/secrets.key $data/env/bench.age"

"$bin" loop "$data" bench 200

# The command that reads the same set and lists its keys, against age -d of the same file.
hyperfine -N --warmup "$warmup" --runs "$runs" --export-csv "$work/list.csv" \
  -n "stavelin env list" "$stavelin env list -data $data bench" \
  -n "age -d -i" "age -d -i $data/secrets.key $data/env/bench.age"

hyperfine -N --warmup "$warmup" --runs "$runs" --export-csv "$work/start.csv" \
  -n "stavelin version" "$stavelin version" \
  -n "age --version" "age --version"

# result.csv: command,mean,stddev,median,user,system,min,max (seconds). Below 1 means ours is
# faster. Both sides pay a process start per Get, which dominates at this size; the in-process
# line above is the cost of Get itself.
ratio() {
  awk -F, -v what="$1" 'NR == 2 { om = $2; od = $4 } NR == 3 { am = $2; ad = $4 }
    END { printf "%s: mean %.3f (%.2f ms vs %.2f ms), median %.3f (%.2f ms vs %.2f ms)\n",
          what, om / am, om * 1000, am * 1000, od / ad, od * 1000, ad * 1000 }' "$2"
}
ratio "ratio ours/age" "$work/result.csv"
ratio "command, stavelin env list/age -d" "$work/list.csv"
ratio "start, stavelin version/age --version" "$work/start.csv"
get=$(awk -F, 'NR == 2 { o = $2 } NR == 3 { a = $2 } END { printf "%.3f", o / a }' "$work/result.csv")
bench_target "reading a set of $vars variables in one process, ours/age -d (mean)" "$get" "at most" 0.5
