#!/bin/sh
# Runs every benchmark against an existing build folder. Each prints its own table, and a line
# for each figure held to a target: "<what>: <value> (target <limit>: met|missed)" (bench_target
# in bench/lib.sh). Then a summary: whether each benchmark ran to the end, every target line it
# printed, and the count of targets met and missed.
#
# The run fails only when a benchmark failed: a tool it needs is missing, it could not run to the
# end, or it found a fault (such as failed requests). A missed target is a finding to read, not
# a failure: speed depends on the machine and on what else runs on it.
set -eu
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT INT TERM
status=0
for b in "$here"/*/run.sh; do
  name=$(basename "$(dirname "$b")")
  echo "== $name"
  # Both streams are shown as they come and kept for the summary; the benchmark's own exit
  # status goes through a file, past the pipe.
  { st=0; "$b" "$build" 2>&1 || st=$?; echo "$st" >"$logs/$name.status"; } | tee "$logs/$name.out"
done

echo "== summary"
met=0
missed=0
for b in "$here"/*/run.sh; do
  name=$(basename "$(dirname "$b")")
  st=$(cat "$logs/$name.status" 2>/dev/null || echo "?")
  if [ "$st" = 0 ]; then
    printf '%-10s ran to the end\n' "$name"
  else
    status=1
    # The benchmark's own words for what went wrong, where it gave some.
    why=$(grep '^bench: ' "$logs/$name.out" | tail -n 1 || true)
    printf '%-10s FAILED (exit status %s)%s\n' "$name" "$st" "${why:+: ${why#bench: }}"
  fi
  targets=$(grep -E '\(target [^()]*: (met|missed)\)$' "$logs/$name.out" || true)
  [ -z "$targets" ] || printf '%s\n' "$targets"
  met=$((met + $(printf '%s\n' "$targets" | grep -c ': met)$' || true)))
  missed=$((missed + $(printf '%s\n' "$targets" | grep -c ': missed)$' || true)))
done
echo "targets: $met met, $missed missed"
exit $status
