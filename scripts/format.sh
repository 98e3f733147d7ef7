#!/bin/sh
# Formats every tracked *.cpp and *.h with clang-format and the repository's .clang-format.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing: lists the files whose formatting differs and
#                               exits 1 when there is any
set -eu
cd "$(dirname "$0")/.."
mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null 2>&1 || { echo "format: clang-format is missing (scripts/deps.sh format)" >&2; exit 2; }

# NUL-separated, so no file name is split; the list comes from git, so build folders and
# untracked files stay out.
if [ "$mode" = fix ]; then
  git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format -i --style=file
  exit 0
fi

differ=$(mktemp)
trap 'rm -f "$differ"' EXIT
# Thirty-two files to a clang-format run: starting it took longer than formatting a file (32 s
# one file a run, 4 s in batches, on two cores). Only a batch that differs is looked at file by
# file, to name them.
git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r -n 32 -P "$(nproc)" sh -c '
  clang-format --style=file --dry-run -Werror "$@" >/dev/null 2>&1 && exit 0
  for f in "$@"; do
    clang-format --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || printf "%s\n" "$f"
  done' sh >"$differ"
if [ -s "$differ" ]; then
  sort "$differ"
  exit 1
fi
