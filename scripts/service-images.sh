#!/bin/sh
# Makes the service images of the engine tier in the engine of DOCKER_HOST (in every engine of
# STAVELIN_TEST_DOCKER_HOSTS when set), offline from Debian packages (no image registry is reachable), then runs the command given, if any, with
# STAVELIN_TEST_SERVICE_IMAGES=1 in its environment:
#   stavelin-postgres:walg  PostgreSQL 15 with our wal-g stand-in (file prefix only), under the
#                           name the broker checks for, so it never builds or pulls one
#   postgres:17-alpine      the same server, for the verify drill's throwaway container
#   redis:7-alpine          Redis 7 from the same root file system
#   restic/restic:0.19.1    Debian's restic (0.14) on a static busybox
#   registry:3.1.1          Debian's docker-registry (the distribution registry 2.8) on a static
#                           busybox, laid out as the registry 3 image is
# The names are the ones the daemon runs; the versions behind them are Debian bookworm's.
#
# The root file system (mmdebstrap, some 200 MB) is cached as a tarball keyed by the versions
# of the packages in it and by its recipe; the downloaded packages are kept beside it, so a
# change of versions downloads only what changed. Cache: STAVELIN_CACHE, else
# ${XDG_CACHE_HOME:-$HOME/.cache}/stavelin.
#
# usage: DOCKER_HOST=unix://... scripts/service-images.sh [command...]
set -eu

[ -n "${DOCKER_HOST:-}" ] || {
  echo "service-images: DOCKER_HOST is not set: run under scripts/with-dockerd.sh" >&2
  exit 1
}
# mmdebstrap's root mode (chroot, device nodes) needs root.
if [ "$(id -u)" -ne 0 ]; then exec sudo -E "$0" "$@"; fi

cache=${STAVELIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/stavelin}/service-images
mkdir -p "$cache/archives"

here=$(cd "$(dirname "$0")" && pwd)
if ! command -v mmdebstrap >/dev/null 2>&1; then
  echo "service-images: installing mmdebstrap" >&2
  "$here/apt.sh" install mmdebstrap
fi

# The image gets the host's own archive and security updates: mmdebstrap takes a deb822 sources
# file (or a one-line list) as its mirror argument.
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

packages="postgresql-15 redis-server"
# Everything the tarball is made from but the package versions. Change the revision when the
# hooks below change in a way this text does not show.
recipe="rev 1; suite $suite; variant essential; include ${packages}; no default cluster;
exclude man doc locale info i18n llvm z3 llvmjit bitcode; $(cat "$sources")"

# candidates: the version apt would install of each package the image holds, from the host's
# package lists, which name the same archive as the image's. A fresh machine has no lists yet.
# One apt-cache for all of them: each one reads the whole package cache (most of a second).
candidates() {
  all="$packages postgresql-common redis-tools libc6 libssl3"
  # shellcheck disable=SC2086  # package names are words
  policy=$(apt-cache policy $all 2>/dev/null |
    awk '/^[^ ].*:$/ { p = substr($0, 1, length($0) - 1) } /^  Candidate:/ { print p, $2 }')
  for p in $all; do
    printf '%s %s\n' "$p" "$(printf '%s\n' "$policy" | awk -v p="$p" '$1 == p { print $2 }')"
  done
}
versions=$(candidates)
if printf '%s\n' "$versions" | grep -Eq ' (\(none\))?$'; then
  "$here/apt.sh" update >&2
  versions=$(candidates)
fi
key=$(printf '%s\n%s\n' "$recipe" "$versions" | sha256sum | cut -c1-16)
rootfs="$cache/rootfs-$key.tar"

# Runs at once (the engine tiers of two clones) share the cache: one run at a time makes what is
# missing (the root file system takes some 6 minutes cold; the other then finds it made), and no
# run replaces a tarball that another is still importing. The lock is held whole until the cache
# holds what this run needs, then shared until its images are made.
exec 7>"$cache/lock"
flock -w 1800 7 || {
  echo "service-images: another run has held the cache for 30 minutes" >&2
  exit 1
}
if [ ! -s "$rootfs" ]; then
  echo "service-images: building the root file system ($key); the packages:" >&2
  printf '%s\n' "$versions" >&2
  start=$(date +%s)
  tmp="$cache/part-$$.tar"
  trap 'rm -f "$tmp"' EXIT
  ex=""
  for p in '/usr/share/man/*' '/usr/share/doc/*' '/usr/share/locale/*' '/usr/share/info/*' \
    '/usr/share/i18n/*' '/usr/lib/x86_64-linux-gnu/libLLVM-*' '/usr/lib/*/libLLVM-*' \
    '/usr/lib/*/libz3.so*' '/usr/lib/postgresql/*/lib/llvmjit*' \
    '/usr/lib/postgresql/*/lib/bitcode/*'; do
    ex="$ex --dpkgopt=path-exclude=$p"
  done
  # shellcheck disable=SC2086  # the options are words without blanks
  mmdebstrap --quiet --format=tar --variant=essential --include="$(echo $packages | tr ' ' ,)" \
    $ex --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --essential-hook='mkdir -p "$1/etc/postgresql-common/createcluster.d" &&
      echo "create_main_cluster = false" > "$1/etc/postgresql-common/createcluster.d/stavelin.conf"' \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in '$cache/archives' /var/cache/apt/archives" \
    --customize-hook="sync-out /var/cache/apt/archives '$cache/archives'" \
    --customize-hook='chroot "$1" sh -c "
      mkdir -p /var/lib/postgresql/data /data /docker-entrypoint-initdb.d &&
      chown postgres:postgres /var/lib/postgresql/data && chmod 0700 /var/lib/postgresql/data &&
      chown redis:redis /data"' \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin' \
    "$suite" "$tmp" "$sources"
  # Only the newest tarball is kept.
  find "$cache" -maxdepth 1 -name 'rootfs-*.tar' ! -name "rootfs-$key.tar" -delete
  mv "$tmp" "$rootfs"
  trap - EXIT
  echo "service-images: root file system built in $(($(date +%s) - start)) s" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
base="stavelin-test/services:$key"

# The entrypoint: the conventions that the daemon and the drills rely on in a PostgreSQL image,
# and the Redis server under its own user in /data.
cat >"$work/docker-entrypoint.sh" <<'EOF'
#!/bin/sh
set -eu
case "${1:-}" in -*) set -- postgres "$@" ;; esac
if [ "${1:-}" = redis-server ] && [ "$(id -u)" = 0 ]; then
  cd /data && exec setpriv --reuid=redis --regid=redis --init-groups "$@"
fi
[ "${1:-}" = postgres ] || exec "$@"
PGDATA=${PGDATA:-/var/lib/postgresql/data}
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$PGDATA" /var/run/postgresql
  chown postgres:postgres "$PGDATA" /var/run/postgresql
  chmod 0700 "$PGDATA"
  exec setpriv --reuid=postgres --regid=postgres --init-groups "$0" "$@"
fi
if [ ! -s "$PGDATA/PG_VERSION" ]; then
  auth=${POSTGRES_HOST_AUTH_METHOD:-scram-sha-256}
  user=${POSTGRES_USER:-postgres}
  if [ -z "${POSTGRES_PASSWORD:-}" ] && [ "$auth" != trust ]; then
    echo "error: database is uninitialized and POSTGRES_PASSWORD is not set" >&2
    exit 1
  fi
  # The password reaches initdb in a private file, never on its command line.
  pw=""
  if [ -n "${POSTGRES_PASSWORD:-}" ]; then
    pw=$(umask 077 && mktemp)
    printf '%s\n' "$POSTGRES_PASSWORD" >"$pw"
  fi
  set -f
  # shellcheck disable=SC2086  # the arguments are words, as the variable's users expect
  initdb -D "$PGDATA" --username="$user" ${pw:+--pwfile="$pw"} --auth-local=trust \
    --auth-host="$auth" ${POSTGRES_INITDB_ARGS:-}
  set +f
  [ -z "$pw" ] || rm -f "$pw"
  printf "listen_addresses = '*'\n" >>"$PGDATA/postgresql.conf"
  printf 'host all all all %s\n' "$auth" >>"$PGDATA/pg_hba.conf"
  # The set-up server listens on a socket folder of its own only, so nothing takes it for the
  # real one (pg_isready on the usual socket answers only once the real server runs).
  sock=$(mktemp -d)
  pg_ctl -D "$PGDATA" -w -o "-c listen_addresses='' -k $sock" start >/dev/null
  db=${POSTGRES_DB:-$user}
  if [ "$db" != postgres ]; then
    echo "CREATE DATABASE \"$db\";" | psql -h "$sock" -U "$user" -d postgres -q -v ON_ERROR_STOP=1
  fi
  for f in /docker-entrypoint-initdb.d/*; do
    case "$f" in
      *.sh) PGHOST=$sock PGUSER=$user . "$f" ;;
      *.sql) psql -h "$sock" -U "$user" -d "$db" -q -v ON_ERROR_STOP=1 -f "$f" ;;
    esac
  done
  pg_ctl -D "$PGDATA" -m fast -w stop >/dev/null
  rm -rf "$sock"
fi
unset POSTGRES_PASSWORD
exec "$@"
EOF

# The wal-g stand-in: the commands the daemon runs, on the file prefix only. Segments and base
# backups are plain copies under the prefix; wal-show prints wal-g's table.
cat >"$work/wal-g" <<'EOF'
#!/bin/sh
set -eu
prefix=${WALG_FILE_PREFIX:-}
[ "${1:-}" != --version ] || { echo "wal-g stand-in (file prefix only)"; exit 0; }
[ -n "$prefix" ] || { echo "wal-g stand-in: WALG_FILE_PREFIX is not set" >&2; exit 1; }
wal="$prefix/wal_005"
bb="$prefix/basebackups_005"
# What the archive holds belongs to the server's user, as the archive command writes it.
if [ "$(id -u)" = 0 ] && [ "$1" != backup-fetch ]; then
  exec setpriv --reuid=postgres --regid=postgres --init-groups "$0" "$@"
fi
segments() { ls -1 "$wal" 2>/dev/null | grep -E '^[0-9A-F]{24}$' || true; }
backups() { ls -1 "$bb" 2>/dev/null | grep -E '^base_[0-9A-F]{24}$' | sort || true; }
case "$1" in
  wal-push)
    f=$(basename "$2")
    mkdir -p "$wal"
    if [ -e "$wal/$f" ]; then cmp -s "$2" "$wal/$f" && exit 0; echo "$f: archived differently" >&2; exit 1; fi
    cp "$2" "$wal/.$f.tmp" && mv "$wal/.$f.tmp" "$wal/$f" ;;
  wal-fetch)
    [ -f "$wal/$2" ] || { echo "wal-g stand-in: $2 not archived" >&2; exit 1; }
    cp "$wal/$2" "$3" ;;
  backup-push)
    mkdir -p "$bb"
    tmp="$bb/.tmp.$$"
    pg_basebackup -D "$tmp" -Fp -X none -c fast -U "${PGUSER:-postgres}"
    seg=$(sed -n 's/^START WAL LOCATION: .*(file \([0-9A-F]\{24\}\))$/\1/p' "$tmp/backup_label")
    [ -n "$seg" ] || { echo "wal-g stand-in: no start segment in backup_label" >&2; exit 1; }
    rm -rf "$bb/base_$seg"
    mv "$tmp" "$bb/base_$seg"
    echo "Wrote backup with name base_$seg" ;;
  backup-fetch)
    latest=$(backups | tail -n 1)
    [ -n "$latest" ] || { echo "wal-g stand-in: no backups" >&2; exit 1; }
    [ "$3" = LATEST ] || latest="$3"
    mkdir -p "$2"
    cp -a "$bb/$latest/." "$2/"
    echo "Backup extraction complete: $latest" ;;
  delete)
    # delete retain FULL N [--confirm]
    keep=$4
    n=$(backups | wc -l)
    [ "$n" -gt "$keep" ] || exit 0
    old=$(backups | head -n "$((n - keep))")
    first=$(backups | tail -n "$keep" | head -n 1)
    first=${first#base_}
    [ "${5:-}" = --confirm ] || { echo "would delete: $old"; exit 0; }
    for b in $old; do rm -rf "${bb:?}/$b"; done
    for s in $(segments); do [ "$(printf '%s\n%s\n' "$s" "$first" | sort | head -n 1)" != "$s" ] || [ "$s" = "$first" ] || rm -f "$wal/$s"; done ;;
  wal-show)
    line="+-----+------------+-----------------+--------------------------+--------------------------+---------------+----------------+--------+---------------+"
    echo "$line"
    echo "| TLI | PARENT TLI | SWITCHPOINT LSN | START SEGMENT            | END SEGMENT              | SEGMENT RANGE | SEGMENTS COUNT | STATUS | BACKUPS COUNT |"
    echo "$line"
    for tli in $(segments | cut -c1-8 | sort -u); do
      s=$(segments | grep "^$tli" | head -n 1)
      e=$(segments | grep "^$tli" | tail -n 1)
      count=$(segments | grep -c "^$tli")
      num() { echo $((0x$(echo "$1" | cut -c9-16) * 256 + 0x$(echo "$1" | cut -c17-24))); }
      range=$(($(num "$e") - $(num "$s") + 1))
      status=OK
      [ "$range" = "$count" ] || status=LOST_SEGMENTS
      nb=$(backups | grep -c "^base_$tli" || true)
      printf '| %3d | %10d | %15s | %s | %s | %13d | %14d | %-6s | %13d |\n' \
        $((0x$tli)) 0 0/0 "$s" "$e" "$range" "$count" "$status" "$nb"
    done
    echo "$line" ;;
  *) echo "wal-g stand-in: unknown command $1" >&2; exit 1 ;;
esac
EOF
chmod 0755 "$work/docker-entrypoint.sh" "$work/wal-g"

# restic: the host's Debian restic and the libraries it links, on the static busybox.
r="$work/restic"
mkdir -p "$r/bin" "$r/usr/bin" "$r/tmp" "$r/root" "$r/etc"
chmod 1777 "$r/tmp"
cp /bin/busybox "$r/bin/busybox"
for a in sh ls cat; do ln -s busybox "$r/bin/$a"; done
cp "$(command -v restic)" "$r/usr/bin/restic"
for lib in $(ldd "$(command -v restic)" | awk '$2 == "=>" { print $3 } $1 ~ /^\// { print $1 }'); do
  mkdir -p "$r$(dirname "$lib")"
  cp -L "$lib" "$r$lib"
done
echo "root:x:0:0:root:/root:/bin/sh" >"$r/etc/passwd"
echo "root:x:0:" >"$r/etc/group"

# The internal registry: Debian's docker-registry binary, taken from its package without
# installing it (no service on this machine); the package is cached by version. The daemon runs
# the image as registry 3 is run: `serve` on /etc/distribution/config.yml with the registry 3
# image's default configuration, `registry` on the PATH for its garbage collector. The collector
# of 2.8 has no -q/--quiet (3.x only silences its listing with it) and would refuse the daemon's
# command, so the `registry` in front drops that flag.
reg_version=$(apt-cache policy docker-registry 2>/dev/null | awk '/^  Candidate:/ { print $2 }')
if [ -z "$reg_version" ] || [ "$reg_version" = "(none)" ]; then
  apt-get update -q >&2
  reg_version=$(apt-cache policy docker-registry | awk '/^  Candidate:/ { print $2 }')
fi
reg_deb="$cache/docker-registry-$(printf '%s' "$reg_version" | tr -c 'A-Za-z0-9.+~-' _).deb"
if [ ! -s "$reg_deb" ]; then
  mkdir "$work/deb"
  (cd "$work/deb" && apt-get download -q -o APT::Sandbox::User=root "docker-registry=$reg_version" >&2)
  find "$cache" -maxdepth 1 -name 'docker-registry-*.deb' -delete
  mv "$work"/deb/docker-registry_*.deb "$reg_deb"
  rm -rf "$work/deb"
fi
g="$work/registry"
mkdir -p "$g/bin" "$g/usr/bin" "$g/tmp" "$g/etc/distribution" "$g/var/lib/registry"
chmod 1777 "$g/tmp"
dpkg-deb --fsys-tarfile "$reg_deb" | tar -xf - -C "$g" ./usr/bin/docker-registry
flock -s 7
cp /bin/busybox "$g/bin/busybox"
for a in sh ls cat; do ln -s busybox "$g/bin/$a"; done
for lib in $(ldd "$g/usr/bin/docker-registry" | awk '$2 == "=>" { print $3 } $1 ~ /^\// { print $1 }'); do
  mkdir -p "$g$(dirname "$lib")"
  cp -L "$lib" "$g$lib"
done
cp "$r/etc/passwd" "$r/etc/group" "$g/etc/"
cat >"$g/bin/registry" <<'EOF'
#!/bin/sh
if [ "${1:-}" = garbage-collect ]; then
  for a in "$@"; do
    shift
    case "$a" in -q | --quiet) ;; *) set -- "$@" "$a" ;; esac
  done
fi
exec /usr/bin/docker-registry "$@"
EOF
chmod 0755 "$g/bin/registry"
cat >"$g/etc/distribution/config.yml" <<'EOF'
version: 0.1
log:
  fields:
    service: registry
storage:
  cache:
    blobdescriptor: inmemory
  filesystem:
    rootdirectory: /var/lib/registry
http:
  addr: :5000
  headers:
    X-Content-Type-Options: [nosniff]
health:
  storagedriver:
    enabled: true
    interval: 10s
    threshold: 3
EOF
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$g" -cf "$work/registry.tar" .

# The Dockerfiles. Docker 20.10 takes no STOPSIGNAL in an import's changes; PostgreSQL's fast
# shutdown is SIGINT. The socket folder lies under /run, which mmdebstrap keeps out of the
# tarball; servers started without the entrypoint (the point-in-time drill's) need it there.
postgres_file="FROM $base
COPY docker-entrypoint.sh wal-g /usr/local/bin/
RUN mkdir -p /run/postgresql && chown postgres:postgres /run/postgresql && chmod 2777 /run/postgresql
VOLUME /var/lib/postgresql/data
STOPSIGNAL SIGINT
ENTRYPOINT [\"docker-entrypoint.sh\"]
CMD [\"postgres\"]"
redis_file="FROM $base
COPY docker-entrypoint.sh /usr/local/bin/
WORKDIR /data
ENTRYPOINT [\"docker-entrypoint.sh\"]
CMD [\"redis-server\"]"
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$r" -cf "$work/restic.tar" .

# Each image is made under a stavelin-test/ name of everything it is made from, which a kept
# engine (scripts/with-dockerd.sh) holds between runs, and then tagged with the names the daemon
# runs; an engine that has it already makes nothing.
digest() { sha256sum | cut -c1-16; }
postgres_tag="stavelin-test/postgres:$( (echo "$postgres_file"; cat "$work/docker-entrypoint.sh" "$work/wal-g") | digest)"
redis_tag="stavelin-test/redis:$( (echo "$redis_file"; cat "$work/docker-entrypoint.sh") | digest)"
restic_tag="stavelin-test/restic:$(digest <"$work/restic.tar")"
registry_tag="stavelin-test/registry:$(digest <"$work/registry.tar")"

# A local base builds offline; the classic builder needs nothing but the engine.
build() {  # build <context folder> <tag> < Dockerfile
  ctx=$1
  cat >"$ctx/Dockerfile"
  if ! DOCKER_BUILDKIT=0 docker build -q -t "$2" "$ctx" >"$ctx/build.log" 2>&1; then
    cat "$ctx/build.log" >&2
    return 1
  fi
}

has() { docker image inspect "$1" >/dev/null 2>&1; }

# images <context folder>: every image in the engine of DOCKER_HOST.
images() {
  ctx=$1
  if ! has "$base"; then
    # Without LANG initdb makes a SQL_ASCII cluster.
    docker import \
      --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/lib/postgresql/15/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
      --change 'ENV LANG=C.UTF-8' \
      --change 'ENV PGDATA=/var/lib/postgresql/data' \
      "$rootfs" "$base" >/dev/null
  fi
  has "$postgres_tag" || echo "$postgres_file" | build "$ctx" "$postgres_tag" || return 1
  has "$redis_tag" || echo "$redis_file" | build "$ctx" "$redis_tag" || return 1
  if ! has "$restic_tag"; then
    docker import --change 'ENV HOME=/root' --change 'ENV PATH=/usr/bin:/bin' \
      --change 'ENTRYPOINT ["/usr/bin/restic"]' "$work/restic.tar" "$restic_tag" >/dev/null || return 1
  fi
  if ! has "$registry_tag"; then
    docker import --change 'ENV PATH=/bin:/usr/bin' --change 'EXPOSE 5000' \
      --change 'VOLUME /var/lib/registry' --change 'ENTRYPOINT ["/bin/registry"]' \
      --change 'CMD ["serve", "/etc/distribution/config.yml"]' \
      "$work/registry.tar" "$registry_tag" >/dev/null || return 1
  fi
  for pair in "$postgres_tag stavelin-postgres:walg" "$postgres_tag postgres:17-alpine" \
    "$redis_tag redis:7-alpine" "$restic_tag restic/restic:0.19.1" \
    "$registry_tag registry:3.1.1"; do
    # shellcheck disable=SC2086  # two names
    docker tag $pair || return 1
  done
  # What earlier recipes or package versions made.
  old=$(docker image ls --format '{{.Repository}}:{{.Tag}}' |
    grep -e '^stavelin-test/services:' -e '^stavelin-test/postgres:' -e '^stavelin-test/redis:' \
      -e '^stavelin-test/restic:' -e '^stavelin-test/registry:' |
    grep -v -x -e "$base" -e "$postgres_tag" -e "$redis_tag" -e "$restic_tag" \
      -e "$registry_tag") || true
  # shellcheck disable=SC2086
  [ -z "$old" ] || docker rmi $old >/dev/null 2>&1 || true
}

# Into every engine of STAVELIN_TEST_DOCKER_HOSTS (scripts/with-dockerd.sh), else DOCKER_HOST's,
# all at once.
pids=""
i=0
for host in ${STAVELIN_TEST_DOCKER_HOSTS:-$DOCKER_HOST}; do
  mkdir "$work/$i"
  cp -p "$work/docker-entrypoint.sh" "$work/wal-g" "$work/$i/"
  (DOCKER_HOST=$host && export DOCKER_HOST && images "$work/$i") >"$work/$i.log" 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
i=0
failed=""
for pid in $pids; do
  if ! wait "$pid"; then
    echo "service-images: making the images in engine $i failed:" >&2
    cat "$work/$i.log" >&2
    failed=1
  fi
  i=$((i + 1))
done
[ -z "$failed" ] || exit 1

rm -rf "$work"
trap - EXIT
exec 7>&-
export STAVELIN_TEST_SERVICE_IMAGES=1
[ "$#" -eq 0 ] || exec "$@"
