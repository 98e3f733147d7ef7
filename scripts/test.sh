#!/bin/sh
# Runs every test tier with ctest on an existing build folder: first all tests that need no
# Docker engine, then the engine tier against an engine of its own (scripts/with-dockerd.sh).
# Both tiers always run; the command fails when either of them fails.
set -eu
scripts=$(cd "$(dirname "$0")" && pwd)
build="${1:-build}"
cd "$build"
status=0
ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE engine || status=1
# The dashboard in Debian's Chromium through playwright-core.
t0=$(date +%s)
"$scripts/../internal/ui/browser/run.sh" . || status=1
echo "browser tier: $(($(date +%s) - t0)) s"
"$scripts/with-dockerd.sh" ctest --output-on-failure --timeout 900 --no-tests=error -L engine || status=1
exit $status
