#!/bin/sh
# The dashboard's browser tier: installs playwright-core from the committed lock (no browser
# download; Debian's chromium is used) and runs every *.test.mjs headless with node's runner.
# Usage: run.sh <build folder>   (screenshots land in <build>/ui-screenshots)
# The page's script and the executable are taken from the build folder, as the build wrote them.
set -eu
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
export STAVELIN_BIN="$build/cmd/stavelin/stavelin" UI_SCRIPT="$build/internal/ui/app.js" UI_SHOT_DIR="$build/ui-screenshots"
exec node --test --test-concurrency=2 ./*.test.mjs
