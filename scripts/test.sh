#!/bin/sh
# Runs the tiers of the test command in this order and ends with one line per tier giving its
# wall time:
#   format       every tracked source is as clang-format and .clang-format make it
#   build        configures the build folder (once) and builds it
#   engine-free  every test that needs no Docker engine and no browser
#   engine       the engine tier against an engine of its own (scripts/with-dockerd.sh), with
#                the service images made offline (scripts/service-images.sh)
#   browser      the browser tier: every internal/<package>/browser/run.sh <build folder>
#   sanitizer    the engine-free tests once more, built with AddressSanitizer and UBSan in a
#                folder of their own, which builds only those tests and the programs they start
# Every tier runs although an earlier one failed (a failed build only skips the tests of its own
# folder); the command fails when any tier failed.
#
# usage: scripts/test.sh [tier...]     (default: every tier)
# env:   BUILD (build), ASAN_BUILD (build-asan), JOBS (the cores we may use),
#        TEST_JOBS (ctest's parallel entries; default twice JOBS, as most tests wait on
#        processes and sockets rather than compute), ENGINE_JOBS (the engine tier's parallel
#        entries; default 3)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD:-build}
asan=${ASAN_BUILD:-build-asan}
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$((jobs * 2))}
engine_jobs=${ENGINE_JOBS:-3}
tiers=${*:-format build engine-free engine browser sanitizer}

now() { date +%s.%N; }
summary=""
failed=0
# record <tier> <start> <status>: one summary line.
record() {
  line=$(awk -v t="$1" -v s="$2" -v e="$(now)" -v st="$3" 'BEGIN {
    d = e - s; m = int(d / 60); printf "%-11s %3dm%04.1fs  %s", t, m, d - m * 60, st }')
  summary="$summary$line
"
  case "$3" in ok | "not present") ;; *) failed=1 ;; esac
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

built=""
tier_build() {
  if configure "$build" && cmake --build "$build" -j "$jobs"; then built=1; return 0; fi
  return 1
}

# Names are the labels' whole words; entries without a label fall to the engine-free tier.
not_engine='^(engine|browser)$'

tier_engine_free() {
  [ -n "$built" ] || [ -f "$build/build.ninja" ] || return 1
  (cd "$build" && ctest --output-on-failure -j "$test_jobs" --timeout 600 -LE "$not_engine")
}

tier_engine() {
  [ -f "$build/build.ninja" ] || return 1
  # The service images (PostgreSQL, Redis, restic) are made offline in the engine first;
  # their root file system is cached across runs. The cases spend most of their time waiting on
  # the engine and on their apps (a failing health wait alone is a minute), so a few run at
  # once; those that share a fixed name on the engine hold a ctest lock.
  (cd "$build" && "$root/scripts/with-dockerd.sh" "$root/scripts/service-images.sh" \
    ctest --output-on-failure -j "$engine_jobs" --timeout 900 --no-tests=error -L engine)
}

browser_status="ok"
tier_browser() {
  # A package plugs its browser tests in with internal/<package>/browser/run.sh, which gets the
  # build folder (absolute) and runs them.
  hooks=$(ls internal/*/browser/run.sh 2>/dev/null || true)
  if [ -z "$hooks" ]; then browser_status="not present"; return 0; fi
  st=0
  for h in $hooks; do "$h" "$root/$build" || st=1; done
  return $st
}

tier_sanitizer() {
  configure "$asan" -DSTAVELIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug || return 1
  cmake --build "$asan" -j "$jobs" --target engine-free-tests || return 1
  (cd "$asan" && ctest --output-on-failure -j "$test_jobs" --timeout 900 -LE "$not_engine")
}

for t in $tiers; do
  case "$t" in
    format | build | engine-free | engine | browser | sanitizer) ;;
    *) echo "usage: scripts/test.sh [format|build|engine-free|engine|browser|sanitizer]..." >&2; exit 2 ;;
  esac
  echo "== $t"
  start=$(now)
  if "tier_$(echo "$t" | tr - _)"; then
    status=ok
    [ "$t" != browser ] || status=$browser_status
  else
    status=FAILED
  fi
  record "$t" "$start" "$status"
done

echo "== wall time per tier"
printf '%s' "$summary"
exit $failed
