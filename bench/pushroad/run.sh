#!/bin/sh
# Push-road benchmark: the control plane's own time from the end of a real `git push` over the
# daemon's SSH server to the retirement of the old container, with fake docker and curl that
# answer at once, over PUSHES pushes (default 20) after one first deploy. It prints the median,
# min and max of the total and of its parts (idle-poll wait, the deploy's fixed pauses, our
# work) beside two baselines from the same run: the git push itself, and the fake calls of each
# job replayed alone. See pushroad_bench.cpp for how each part is measured.
#
#   bench/pushroad/run.sh [build-dir]     (default: build; configured and built when needed)
#
# PUSHES, SEED (the random phase of each push against the poll) and VERBOSE=1 (every push)
# change the run. Needs git, ssh and ssh-keygen. Takes about 6 s per push (2 min for 20).
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$root/build}
pushes=${PUSHES:-20}
seed=${SEED:-1}

bench_needs git ssh ssh-keygen

bench_build "$build" pushroad-bench pushroad

set -- -pushes "$pushes" -seed "$seed"
[ "${VERBOSE:-0}" = 1 ] && set -- "$@" -v
echo "machine: $(nproc) cpus, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin" "$@"
