#!/bin/sh
# Runs every test tier with ctest on an existing build folder.
set -eu
build="${1:-build}"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
