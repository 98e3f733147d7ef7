#!/bin/sh
# Installs Debian packages for the set-up scripts, waiting for apt's locks while another apt
# holds them (on a fresh cloud machine the unattended upgrades do, at first boot), where a plain
# apt-get gives up at once:
#   scripts/apt.sh install <package>...   installs them without their recommends; only when
#                                         that fails are the package lists fetched and the
#                                         install tried once more (a fresh machine has none)
#   scripts/apt.sh update                 fetches the package lists
# Run as root (the callers add sudo). env: STAVELIN_APT_LOCK_WAIT, the seconds to wait for a
# lock (default 1200).
set -eu
wait=${STAVELIN_APT_LOCK_WAIT:-1200}
export DEBIAN_FRONTEND=noninteractive

# apt-get install waits for the dpkg lock itself when told how long.
install() {
  apt-get -o DPkg::Lock::Timeout="$wait" install -y -q --no-install-recommends "$@"
}

# apt-get update takes the package lists' lock without waiting, whatever DPkg::Lock::Timeout
# says (apt 2.6), so a refusal of that lock is tried again every 2 s until the wait is used up;
# any other failure ends it at once.
update() {
  waited=0
  while :; do
    st=0
    out=$(apt-get -o DPkg::Lock::Timeout="$wait" update -q 2>&1) || st=$?
    if [ "$st" -eq 0 ]; then
      printf '%s\n' "$out"
      return 0
    fi
    case "$out" in
      *"Could not get lock"*) ;;
      *) printf '%s\n' "$out" >&2; return "$st" ;;
    esac
    if [ "$waited" -ge "$wait" ]; then
      printf '%s\n' "$out" >&2
      return "$st"
    fi
    [ "$waited" -gt 0 ] || echo "apt: the package lists are locked by another apt; waiting" >&2
    sleep 2
    waited=$((waited + 2))
  done
}

case "${1:-}" in
  install)
    shift
    [ "$#" -gt 0 ] || exit 0
    install "$@" || { update && install "$@"; }
    ;;
  update) update ;;
  *) echo "usage: scripts/apt.sh install <package>... | update" >&2; exit 2 ;;
esac
