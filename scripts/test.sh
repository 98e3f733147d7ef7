#!/bin/sh
# Runs the tiers of the test command in this order and ends with one line per tier giving its
# wall time:
#   format       every tracked source is as clang-format and .clang-format make it
#   build        configures the build folder (once) and builds it
#   engine-free  every test that needs no Docker engine and no browser
#   engine       the engine tier against engines of its own (scripts/with-dockerd.sh), with
#                the service images made offline (scripts/service-images.sh), under a firewall
#                that drops forwarded traffic (STAVELIN_TEST_FORWARD_DROP=0 leaves it be)
#   browser      the browser tier: every internal/<package>/browser/run.sh <build folder>
#   sanitizer    the engine-free tests once more, built with AddressSanitizer and UBSan in a
#                folder of their own, which builds only those tests and the programs they start
# Every tier runs although an earlier one failed (a failed build only skips the tests of its own
# folder); the command fails when any tier failed. Last come the cases that a tier skipped
# (GTEST_SKIP), each with its reason, so that a skip is seen: it passes, but proves nothing.
#
# The browser tier leaves most of the machine idle, so when it or the sanitizer pass come after
# the engine tier, the engine tier runs in the background beside them: its output is kept in
# <build>/engine-tier.log and printed when it ends. The browser tier and the sanitizer pass's
# build then share the machine with it. The engine-free tests and the sanitizer pass's tests
# keep both cores busy on their own, as the engine tier does: beside it they only took longer
# (on two cores, a run with the engine-free tests beside the engine tier took 11 % longer).
#
# usage: scripts/test.sh [tier...]     (default: every tier)
# env:   BUILD (build), ASAN_BUILD (build-asan), JOBS (the cores we may use),
#        TEST_JOBS (ctest's parallel entries; default twice JOBS, as most tests wait on
#        processes and sockets rather than compute), ENGINE_JOBS (the engine tier's parallel
#        entries; default 4)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD:-build}
asan=${ASAN_BUILD:-build-asan}
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$((jobs * 2))}
engine_jobs=${ENGINE_JOBS:-4}
tiers=${*:-format build engine-free engine browser sanitizer}

cache=${STAVELIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/stavelin}

case "$build" in /*) build_dir=$build ;; *) build_dir=$root/$build ;; esac
case "$asan" in /*) asan_dir=$asan ;; *) asan_dir=$root/$asan ;; esac
# Each ctest tier writes its results here, for the skipped cases at the end.
junit() { echo "$1/Testing/junit-$2.xml"; }

now() { date +%s.%N; }
summary=""
failed=0
# record <tier> <start> <status> [note] [end] [seconds to leave out]: one summary line.
record() {
  line=$(awk -v t="$1" -v s="$2" -v e="${5:-$(now)}" -v off="${6:-0}" -v st="$3" -v n="${4:-}" \
    'BEGIN { d = e - s - off; m = int(d / 60); printf "%-11s %3dm%04.1fs  %s%s", t, m, d - m * 60, st, n }')
  summary="$summary$line
"
  case "$3" in ok | "not present") ;; *) failed=1 ;; esac
}

# The cases a ctest run skipped, with the reason each gave, from the run's JUnit file: GTEST_SKIP's
# message (the lines after "<file>:<line>: Skipped"), else ctest's own word for it. skips holds
# one line per skipped case of every tier, for the end of the run.
skips=""
# skipped <tier> <junit file>: prints "<tier> <case>: <why>" for each case that did not run.
skipped() {
  [ -f "$2" ] || return 0
  awk -v tier="$1" '
    function unxml(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    /<testcase / {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      open = 1; skip = 0; grab = 0; why = ""; word = ""
    }
    open && /<skipped message="/ { skip = 1; word = $0; sub(/.*<skipped message="/, "", word); sub(/".*/, "", word) }
    open && grab && /\[  SKIPPED \]/ { grab = 0 }
    open && grab && NF { why = why (why == "" ? "" : " / ") $0 }
    open && /: Skipped$/ { grab = 1 }
    open && /<\/testcase>/ {
      if (skip) {
        if (why == "") why = word == "SKIP_REGULAR_EXPRESSION_MATCHED" ? "no reason given" : word
        printf "%-11s %s: %s\n", tier, unxml(name), unxml(why)
      }
      open = 0
    }' "$2"
}
# note_skips <tier> <junit file>: adds the tier's skipped cases to skips and sets skip_note to
# ", N skipped" for the tier's line (empty when none was).
note_skips() {
  lines=$(skipped "$1" "$2")
  skip_note=""
  [ -n "$lines" ] || return 0
  skips="$skips$lines
"
  skip_note=", $(printf '%s\n' "$lines" | wc -l | tr -d ' ') skipped"
}

configure() {  # configure <folder> [cmake options...]
  dir=$1
  shift
  [ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "$@"
}

tier_format() {
  # The files that differ are listed; `make format` rewrites them.
  "$root/scripts/format.sh" --check
}

# costs <folder> <name> <command...>: runs a ctest command in a build folder with the test times
# of the folder's last run. ctest starts the longest tests first when it knows their times
# (Testing/Temporary/CTestCostData.txt), so that none of them starts last and runs alone; a fresh
# clone has none, so each folder's file is kept in the cache between runs. Runs in other clones
# write it too, at any moment: each writes a copy of its own and renames it into place, so the
# file is always one run's whole list.
costs() {
  dir=$1
  saved="$cache/ctest-costs/$2.txt"
  shift 2
  file="$dir/Testing/Temporary/CTestCostData.txt"
  if [ ! -f "$file" ] && [ -f "$saved" ]; then
    mkdir -p "$dir/Testing/Temporary" && cp "$saved" "$file"
  fi
  st=0
  (cd "$dir" && "$@") || st=$?
  if [ -f "$file" ] && mkdir -p "$cache/ctest-costs" && part=$(mktemp "$saved.XXXXXX"); then
    { cp "$file" "$part" && mv "$part" "$saved"; } || rm -f "$part"
  fi
  return $st
}

built=""
tier_build() {
  if configure "$build" && cmake --build "$build" -j "$jobs"; then built=1; return 0; fi
  return 1
}

# Names are the labels' whole words; entries without a label fall to the engine-free tier.
not_engine='^(engine|browser)$'

tier_engine_free() {
  [ -n "$built" ] || [ -f "$build/build.ninja" ] || return 1
  rm -f "$(junit "$build_dir" engine-free)"
  costs "$build" plain ctest --output-on-failure -j "$test_jobs" --timeout 600 -LE "$not_engine" \
    --output-junit "$(junit "$build_dir" engine-free)"
}

tier_engine() {
  [ -f "$build/build.ninja" ] || return 1
  # The service images (PostgreSQL, Redis, restic) are made offline in the engines first;
  # their root file system is cached across runs. The cases spend most of their time waiting on
  # the engine and on their apps (a failing health wait alone is a minute), so a few run at
  # once. Those of the backing services share fixed names on an engine, so there are two
  # engines, which ctest hands out to them as the resource "services"; the push-road cases use
  # the first. The tier runs under a FORWARD DROP policy of with-dockerd.sh's making, as on a
  # machine where a Docker engine with its own firewall rules runs: the engines' rules for
  # their own traffic must be all their containers need. The deploy-node cases take two more
  # engines, the control node's and the node's (resources "control" and "node"), which both of
  # them use at once, and a fourth entry, so that they queue neither behind nor before the
  # others.
  printf '%s\n' '{"version": {"major": 1, "minor": 0},' \
    ' "local": [{"services": [{"id": "0", "slots": 1}, {"id": "1", "slots": 1}],' \
    '   "control": [{"id": "2", "slots": 2}], "node": [{"id": "3", "slots": 2}]}]}' \
    >"$build/engine-resources.json"
  (export STAVELIN_TEST_ENGINES=4 STAVELIN_TEST_FORWARD_DROP="${STAVELIN_TEST_FORWARD_DROP:-1}" &&
    costs "$build" plain "$root/scripts/with-dockerd.sh" "$root/scripts/service-images.sh" \
      ctest --output-on-failure -j "$engine_jobs" --resource-spec-file engine-resources.json \
      --timeout 900 --no-tests=error -L engine --output-junit "$(junit "$build_dir" engine)")
}

browser_status="ok"
tier_browser() {
  # A package plugs its browser tests in with internal/<package>/browser/run.sh, which gets the
  # build folder (absolute) and runs them.
  hooks=$(ls internal/*/browser/run.sh 2>/dev/null || true)
  if [ -z "$hooks" ]; then browser_status="not present"; return 0; fi
  st=0
  for h in $hooks; do "$h" "$build_dir" || st=1; done
  return $st
}

# The engine tier in the background: engine_pid while it runs.
engine_pid=""
engine_log="$build_dir/engine-tier.log"
engine_waited=0
start_engine() {
  engine_start=$(now)
  mkdir -p "$build_dir"
  rm -f "$engine_log.end" "$(junit "$build_dir" engine)"
  # ctest lists the cases of an executable that changed when it starts, writing the list into the
  # build folder; the engine tier's ctest and a later one in that folder would write the same
  # files at once. Listing them here first leaves both with nothing to write.
  if [ -f "$build/build.ninja" ]; then (cd "$build" && ctest -N >/dev/null 2>&1) || true; fi
  (
    st=0
    tier_engine >"$engine_log" 2>&1 || st=$?
    now >"$engine_log.end"
    exit $st
  ) &
  engine_pid=$!
}
# finish_engine waits for the background engine tier, prints its output and records its line;
# engine_waited is how long the wait took.
finish_engine() {
  [ -n "$engine_pid" ] || return 0
  waiting=$(now)
  st=0
  wait "$engine_pid" || st=$?
  engine_pid=""
  engine_waited=$(awk -v s="$waiting" -v e="$(now)" 'BEGIN { print e - s }')
  echo "== engine (its output; it ran beside the tiers after it)"
  cat "$engine_log"
  end=$(cat "$engine_log.end" 2>/dev/null || now)
  note_skips engine "$(junit "$build_dir" engine)"
  if [ "$st" -eq 0 ]; then
    record engine "$engine_start" ok "  (beside the next tiers$skip_note)" "$end"
  else
    record engine "$engine_start" FAILED "${skip_note:+  (${skip_note#, })}" "$end"
  fi
}

tier_sanitizer() {
  configure "$asan" -DSTAVELIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug || return 1
  # Beside the engine tier the compiler yields to it.
  nice_build=""
  [ -z "$engine_pid" ] || nice_build="nice -n 10"
  $nice_build cmake --build "$asan" -j "$jobs" --target engine-free-tests || return 1
  finish_engine
  rm -f "$(junit "$asan_dir" sanitizer)"
  costs "$asan" sanitizer ctest --output-on-failure -j "$test_jobs" --timeout 900 -LE "$not_engine" \
    --output-junit "$(junit "$asan_dir" sanitizer)"
}

for t in $tiers; do
  case "$t" in
    format | build | engine-free | engine | browser | sanitizer) ;;
    *) echo "usage: scripts/test.sh [format|build|engine-free|engine|browser|sanitizer]..." >&2; exit 2 ;;
  esac
done
# later <tier>: whether a tier after the current one is one of those that may run beside the
# engine tier.
later() {
  seen=""
  for u in $tiers; do
    [ -z "$seen" ] || case "$u" in browser | sanitizer) return 0 ;; esac
    [ "$u" != "$1" ] || seen=1
  done
  return 1
}

all_start=$(now)
for t in $tiers; do
  if [ "$t" = engine ] && later engine; then
    echo "== engine (in the background; its output follows when it ends)"
    start_engine
    continue
  fi
  echo "== $t"
  start=$(now)
  engine_waited=0
  note=""
  [ -z "$engine_pid" ] || [ "$t" = sanitizer ] || note="  (beside engine)"
  [ -z "$engine_pid" ] || [ "$t" != sanitizer ] || note="  (its build beside engine)"
  if "tier_$(echo "$t" | tr - _)"; then
    status=ok
    [ "$t" != browser ] || status=$browser_status
  else
    status=FAILED
  fi
  skip_note=""
  case "$t" in
    engine-free | engine) note_skips "$t" "$(junit "$build_dir" "$t")" ;;
    sanitizer) note_skips "$t" "$(junit "$asan_dir" "$t")" ;;
  esac
  if [ -n "$skip_note" ]; then
    if [ -n "$note" ]; then note="${note%)}$skip_note)"; else note="  (${skip_note#, })"; fi
  fi
  record "$t" "$start" "$status" "$note" "" "$engine_waited"
done
finish_engine

echo "== wall time per tier"
printf '%s' "$summary"
awk -v s="$all_start" -v e="$(now)" 'BEGIN {
  d = e - s; m = int(d / 60); printf "%-11s %3dm%04.1fs  (the whole run)\n", "all", m, d - m * 60 }'
if [ -n "$skips" ]; then
  echo "== skipped cases ($(printf '%s' "$skips" | wc -l | tr -d ' '))"
  printf '%s' "$skips"
fi
exit $failed
