#!/bin/sh
# Installs the Debian packages that a build (deps.sh build), a test run (deps.sh test), the
# benchmarks (deps.sh bench) or the formatter (deps.sh format) need, only when some are missing,
# so a second run costs a dpkg query and nothing more. A test run also gets cloud-init's Python
# package unpacked into the cache (below).
set -eu

build_pkgs="g++ cmake ninja-build pkg-config make git libssl-dev libcurl4-openssl-dev
nlohmann-json3-dev libfmt-dev libre2-dev libgtest-dev libgmock-dev libssh-dev libcpp-httplib-dev
libboost-dev libcrypt-dev ccache mold"
# postgresql-15 for throwaway test clusters (initdb on a free port), restic on folder
# repositories, tmux for the interactive commands, chromium and node for the browser tier,
# clang-format for the format check.
test_pkgs="age openssh-client openssh-server restic postgresql-15 openssl chromium tmux clang-format"
# The user data of a new node is checked against cloud-init's own schema, with Debian's python3
# and the modules cloud-init imports.
test_pkgs="$test_pkgs python3 python3-yaml python3-jsonschema python3-jinja2 python3-configobj
python3-jsonpatch python3-netifaces python3-oauthlib python3-requests python3-serial"
# Node and npm are wanted as commands: a machine may carry them from a package other than
# Debian's (whose npm then conflicts), and those serve as well.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  test_pkgs="$test_pkgs nodejs npm"
fi

# What the benchmarks under bench/ run: hyperfine (secrets, backup, gitserver), wrk and nginx
# beside curl (api), and the peers of the test packages (git, ssh, sshd, age, restic).
bench_pkgs="hyperfine time wrk nginx curl"
fuzz_pkgs="clang-16 libfuzzer-16-dev libclang-rt-16-dev"
format_pkgs="clang-format git"

case "${1:-build}" in
  build) want="$build_pkgs" ;;
  test) want="$build_pkgs $test_pkgs" ;;
  bench) want="$build_pkgs $test_pkgs $bench_pkgs" ;;
  fuzz) want="$build_pkgs $fuzz_pkgs" ;;
  format) want="$format_pkgs" ;;
  *) echo "usage: scripts/deps.sh build|test|bench|fuzz|format" >&2; exit 2 ;;
esac

# unpack_cloud_init puts cloud-init's Python package into the cache, where the provisioning tests
# find it: unpacked, not installed, as an installed cloud-init adds services to the machine's
# boot. A machine without the package lists or the archive goes on without it (those tests then
# skip).
unpack_cloud_init() {
  cache=${STAVELIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/stavelin}
  dest="$cache/cloud-init"
  [ -d "$dest/root/usr/lib/python3/dist-packages/cloudinit" ] && return 0
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/cloud-init.XXXXXX")
  if (cd "$work" && apt-get download -q cloud-init >/dev/null 2>&1 &&
    dpkg-deb -x cloud-init_*.deb root && rm -f cloud-init_*.deb); then
    rm -rf "$dest"
    mv "$work" "$dest"
  else
    rm -rf "$work"
    echo "deps: could not fetch cloud-init; its schema test will skip" >&2
  fi
}

missing=""
for p in $want; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done
if [ -z "$missing" ]; then
  case "${1:-build}" in test | bench) unpack_cloud_init ;; esac
  exit 0
fi

echo "installing:$missing" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# The api benchmark starts an nginx of its own on a free loopback port. The package's service
# would take port 80 from the ingress, so while it installs no service may start (policy-rc.d),
# and where systemd runs the machine it is not enabled for the next boot either.
new_nginx=""
case " $missing " in
  *" nginx "*)
    new_nginx=1
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
      $sudo chmod 755 /usr/sbin/policy-rc.d
      trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    ;;
esac
# shellcheck disable=SC2086
$sudo "$(dirname "$0")/apt.sh" install $missing
if [ -n "$new_nginx" ] && [ -d /run/systemd/system ]; then
  $sudo systemctl disable --now nginx >/dev/null 2>&1 || true
fi
case "${1:-build}" in test | bench) unpack_cloud_init ;; esac
