#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer in build-fuzz/ and runs each for
# FUZZ_SECONDS (default 60). New inputs go to build-fuzz/corpus/<target>; crashes are written to
# fuzz/crashes/<target>/, where make test replays them from then on (commit them with the fix).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"
command -v clang++-16 >/dev/null || "$top/scripts/deps.sh" fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$top" -B "$build" -G Ninja -DSTAVELIN_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
  # Configured again (quick when nothing changed), so targets added since the last run are
  # in the list below.
  cmake "$build" >/dev/null
fi
targets=$(cat "$build/fuzz-targets.txt")
for t in $targets; do set -- "$@" --target "${t}_fuzz"; done
cmake --build "$build" "$@"
# The targets that go through files (fuzz::ScratchDir) write them as the system does, each synced
# to disk: on a disk that other work keeps busy one sync took longer than the limit per input
# (-timeout) here, a finding about the machine, not the code. Their scratch folder is on a
# memory file system where the machine has one.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
status=0
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$top/fuzz/crashes/$t"
  echo "fuzz: $t for ${seconds}s"
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$top/fuzz/crashes/$t/" "$build/corpus/$t" "$top/fuzz/corpus/$t" || status=1
done
exit $status
