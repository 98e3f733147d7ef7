#!/bin/sh
# Runs every benchmark against an existing build folder; each prints its own table.
set -eu
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
status=0
for b in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$b")")"
  "$b" "$build" || status=1
done
exit $status
