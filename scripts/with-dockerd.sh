#!/bin/sh
# Runs a command with a Docker engine of its own: data root, exec root and socket in a temp
# folder, a bridge of its own, no iptables rules of the engine's making, and an address pool
# chosen not to overlap the machine's own networks. DOCKER_HOST points the command at it; the
# engine is stopped by its pid on every way out, and what it made (containers, networks, mounts,
# the bridge) goes with it. Whatever the machine's firewall does with forwarded traffic, the
# traffic between the engine's own containers passes (see "The firewall" below).
# Also makes the tiny offline base image the engine tests build on, exported as
# STAVELIN_TEST_BASE_IMAGE. With STAVELIN_TEST_ENGINES=N it starts N such engines, each with
# address ranges that no other engine on the machine has, those of other runs included (see
# "The address ranges" below); DOCKER_HOST names the first and STAVELIN_TEST_DOCKER_HOSTS all of
# them, in order. With STAVELIN_TEST_FORWARD_DROP=1 the command runs under a firewall that drops
# forwarded traffic, of this script's making (see "A FORWARD DROP of our own" below).
#
# The engine pulls through a proxy address on loopback where nothing listens, so every pull
# fails at once and no request leaves the machine: images the tests do not build are absent.
set -eu

# An engine, its bridge and its mounts need root.
if [ "$(id -u)" -ne 0 ]; then exec sudo -E "$0" "$@"; fi

here=$(cd "$(dirname "$0")" && pwd)

# The engine, the static busybox of the base image and the firewall's tool come from Debian
# packages.
need=""
command -v dockerd >/dev/null 2>&1 || need="$need docker.io"
case "$(dpkg-query -W -f='${Status}' busybox-static 2>/dev/null || true)" in
  *" installed") ;;
  *) need="$need busybox-static" ;;
esac
command -v ip >/dev/null 2>&1 || need="$need iproute2"
command -v iptables >/dev/null 2>&1 || need="$need iptables"
if [ -n "$need" ]; then
  echo "with-dockerd: installing:$need" >&2
  # shellcheck disable=SC2086
  "$here/apt.sh" install $need
fi

# STAVELIN_TEST_ENGINES engines (default 1), each in a folder of its own under root: its data,
# exec root, socket and log, a bridge and two address ranges that no other engine uses.
engines=${STAVELIN_TEST_ENGINES:-1}
case "$engines" in
  [1-6]) ;;
  *) echo "with-dockerd: STAVELIN_TEST_ENGINES must be 1 to 6" >&2; exit 2 ;;
esac
root=$(mktemp -d /tmp/stavelin-dockerd-XXXXXX)
stopped=""

# The address ranges. Each engine takes two /16s in 10.x: one for its bridge, one for the
# networks the tests create. No two engines may share one, whatever run they belong to: their
# bridges all live in this machine's network namespace, where two routes to one range would
# collide, and the firewall rules below that let an engine's traffic pass name its ranges, so
# two runs on one range would let traffic pass between their containers. A run takes its ranges
# under a lock from the pool, 10.160-243 (42 engines, ten runs of four; STAVELIN_TEST_RANGES
# names others, as second numbers and spans: "200 210-219"), leaving out those that an address
# or route of the machine is in and those another run holds, and records each as held, with its
# pid and its temp folder, in a folder of /run for each network namespace. It gives them back
# on every way out, once its engines and bridges are gone. A run that was killed outright could
# do neither: the next run to take ranges stops the engines it left (their containers and
# networks first, as below), removes its bridges and temp folder, and frees its ranges.
ranges_lock=/run/stavelin-test-ranges/lock
ranges_dir=/run/stavelin-test-ranges/net-$(readlink /proc/self/ns/net | tr -cd 0-9)
boot_id=$(cat /proc/sys/kernel/random/boot_id)

# range_pool: the second numbers of the pool, one a line.
range_pool() {
  for w in ${STAVELIN_TEST_RANGES:-160-243}; do
    case "$w" in
      *-*) seq "${w%-*}" "${w#*-}" ;;
      *) echo "$w" ;;
    esac
  done
}

# reclaim <temp folder>: under the ranges lock, what a killed run left: its engines (their
# containers and networks removed through them), its bridges, its mounts and its folder.
reclaim() {
  case "$1" in /tmp/stavelin-dockerd-?*) ;; *) return 0 ;; esac
  for d in "$1"/*/; do
    d=${d%/}
    [ -f "$d/started.pid" ] || continue
    p=$(cat "$d/started.pid")
    # Only that run's engine: the pid may have gone to another process since.
    if [ -n "$p" ] && tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- "--exec-root $d/exec"; then
      clear_engine "$d"
      kill "$p" 2>/dev/null || true
      n=0
      while kill -0 "$p" 2>/dev/null && [ "$n" -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
      kill -9 "$p" 2>/dev/null || true
    fi
    cp=$(cat "$d/exec/containerd/containerd.pid" 2>/dev/null || true)
    if [ -n "$cp" ] && tr '\0' ' ' <"/proc/$cp/cmdline" 2>/dev/null | grep -q -- "$d/exec"; then
      kill -9 "$cp" 2>/dev/null || true
    fi
    [ ! -f "$d/bridge" ] || ip link delete "$(cat "$d/bridge")" 2>/dev/null || true
    # A kept data root keeps the overlays of a killed engine mounted.
    data=$(cat "$d/data-root" 2>/dev/null || true)
    [ -z "$data" ] || unmount_under "$data/"
  done
  unmount_under "$1/"
  rm -rf "$1" 2>/dev/null || true
}

# take_ranges <count>: holds count free ranges for this run and prints them, one a line; fails
# (holding none) when the pool has fewer.
take_ranges() {
  mkdir -p "${ranges_lock%/*}"
  (
    flock -w 60 8 || { echo "with-dockerd: the address ranges' lock stays taken" >&2; exit 1; }
    mkdir -p "$ranges_dir"
    for f in "$ranges_dir"/10.*; do
      [ -e "$f" ] || continue
      read -r pid boot folder <"$f" || true
      if [ "$boot" = "$boot_id" ] && kill -0 "$pid" 2>/dev/null; then continue; fi
      # Of an earlier boot, or of a run that is gone. The bridges of networks that its engines
      # could not remove (an engine killed with it) hold addresses in its ranges.
      if [ "$boot" = "$boot_id" ]; then
        reclaim "$folder"
        ip -4 -o addr show 2>/dev/null | awk -v r="${f##*/}." '$2 ~ /^br-/ && index($4, r) == 1 { print $2 }' |
          while read -r link; do ip link delete "$link" 2>/dev/null || true; done
      fi
      rm -f "$f"
    done
    used=$( (ip -4 addr; ip -4 route) 2>/dev/null)
    taken=""
    got=0
    for n in $(range_pool); do
      [ "$got" -lt "$1" ] || break
      [ ! -e "$ranges_dir/10.$n" ] || continue
      ! printf '%s\n' "$used" | grep -q "10\.$n\." || continue
      echo "$$ $boot_id $root" >"$ranges_dir/10.$n"
      taken="$taken $n"
      got=$((got + 1))
    done
    if [ "$got" -lt "$1" ]; then
      for n in $taken; do rm -f "$ranges_dir/10.$n"; done
      echo "with-dockerd: not enough free address ranges in 10.x for $engines engines (pool ${STAVELIN_TEST_RANGES:-160-243}: $got free, others held by runs beside or used by the machine)" >&2
      exit 1
    fi
    for n in $taken; do echo "$n"; done
  ) 8>"$ranges_lock"
}

# shellcheck disable=SC2317  # called from stop
give_back_ranges() {
  [ -d "$ranges_dir" ] || return 0
  (
    flock -w 60 8 || exit 1
    for f in "$ranges_dir"/10.*; do
      [ -e "$f" ] || continue
      read -r pid _ <"$f" || true
      [ "$pid" != "$$" ] || rm -f "$f"
    done
  ) 8>"$ranges_lock" || echo "with-dockerd: could not give back the address ranges; the next run frees them" >&2
}

# The engines' data roots are kept between runs in the cache folder, and with them the images
# that the tier makes for itself under stavelin-test/ names (the base image here, the services'
# in scripts/service-images.sh): a warm run imports and builds none of them. A run holds the
# kept roots under a lock; a second run at the same time gets fresh ones in its temp folder, as
# does STAVELIN_TEST_KEEP_ENGINES=0. Whatever else an earlier run left in a kept engine
# (containers, networks, volumes, other images) is removed before the command starts, so every
# run starts from the same engine. The lock is taken after the address ranges (below): taking
# them stops the engines that a killed run left, which may still run on the kept data roots.
keep=""
keep_dir=${STAVELIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/stavelin}/engines

# The firewall. A machine whose own Docker engine set its rules drops forwarded traffic (the
# FORWARD policy DROP, with bridged traffic passing through iptables), and these engines make
# no rules, so every packet between two of their containers would be lost. Each engine gets
# ACCEPT rules for its own traffic only: within its bridge, and between the addresses of its
# pool on the bridges of the networks made from it; nothing that comes from or goes to another
# interface or address matches. They go into DOCKER-USER where FORWARD jumps to it (the chain
# Docker leaves to the administrator and passes through first), else at the top of FORWARD, and
# are removed on every way out. Each carries this run's pid in its comment, so that rules of a
# run that was killed are found and removed by the next.
fw_tag="stavelin-test-engines-$$"
fw_chain=FORWARD
fw_rules="$root/firewall"

# fw_open <iptables match...>: accepts what matches, before whatever else the chain holds.
fw_open() {
  iptables -w 10 -I "$fw_chain" "$@" -m comment --comment "$fw_tag" -j ACCEPT || return 1
  echo "$*" >>"$fw_rules"
}

# shellcheck disable=SC2317  # called from stop
fw_close() {
  [ -f "$fw_rules" ] || return 0
  while read -r rule; do
    # shellcheck disable=SC2086  # the rule's words
    iptables -w 10 -D "$fw_chain" $rule -m comment --comment "$fw_tag" -j ACCEPT 2>/dev/null || true
  done <"$fw_rules"
  rm -f "$fw_rules"
}

# fw_counted: the packets the rules of this run have accepted.
fw_counted() {
  iptables -w 10 -L "$fw_chain" -v -n -x 2>/dev/null |
    awk -v t="/* $fw_tag */" 'index($0, t) { n += $1 } END { print n + 0 }'
}

# fw_sweep removes the rules of runs that are gone.
fw_sweep() {
  for chain in DOCKER-USER FORWARD; do
    iptables -w 10 -S "$chain" 2>/dev/null | grep -e '--comment stavelin-test-engines-' |
      while read -r line; do
        pid=${line##*stavelin-test-engines-}
        pid=${pid%% *}
        ! kill -0 "$pid" 2>/dev/null || continue
        # shellcheck disable=SC2046  # the rule's words, as iptables printed them
        iptables -w 10 $(printf '%s\n' "$line" | sed 's/^-A /-D /') 2>/dev/null || true
      done
  done
}

# A FORWARD DROP of our own (STAVELIN_TEST_FORWARD_DROP=1): the policy DROP and bridged traffic
# through iptables, as such a machine has them, so that a run shows that the rules above are
# all its engines need. What the machine had is put back on every way out. Runs at the same
# time share the drop: the first in keeps what the machine had, the last out puts it back; a
# run that was killed counts as out. The record lives in /run, one for each network namespace
# (each has a firewall of its own), of this boot only, under one lock.
drop_lock=/run/stavelin-forward-drop/lock
drop_dir=/run/stavelin-forward-drop/net-$(readlink /proc/self/ns/net | tr -cd 0-9)
nf=/proc/sys/net/bridge/bridge-nf-call-iptables
dropped=""
drop_start=0

# drop_policy_packets: the packets FORWARD's policy has dropped so far.
drop_policy_packets() {
  iptables -w 10 -L FORWARD -v -n -x 2>/dev/null | awk 'NR == 1 { print $5 + 0 }'
}

# drop_holders: the live runs holding the drop, after removing those that are gone.
drop_holders() {
  for h in "$drop_dir"/holder.*; do
    [ -e "$h" ] || continue
    if kill -0 "${h##*.}" 2>/dev/null; then echo "${h##*.}"; else rm -f "$h"; fi
  done
}

# drop_heal, under the lock: when no live run holds the drop, puts back what the record says
# the machine had (a record of an earlier boot is dropped, as a reboot put the firewall back).
# Every run calls it as it starts, so the drop of a run that was killed lasts only until the
# next one.
drop_heal() {
  [ -d "$drop_dir" ] || return 0
  if [ -f "$drop_dir/saved" ] && [ "$(sed -n 1p "$drop_dir/saved")" != "$(cat /proc/sys/kernel/random/boot_id)" ]; then
    rm -f "$drop_dir/saved" "$drop_dir"/holder.*
  fi
  [ -z "$(drop_holders)" ] || return 0
  if [ -f "$drop_dir/saved" ]; then
    policy=$(sed -n 2p "$drop_dir/saved")
    was=$(sed -n 3p "$drop_dir/saved")
    iptables -w 10 -P FORWARD "${policy:-ACCEPT}" || return 1
    [ "$was" = none ] || [ ! -e "$nf" ] || echo "$was" >"$nf"
    rm -f "$drop_dir/saved"
  fi
  rmdir "$drop_dir" 2>/dev/null || true
}

drop_enter() {
  mkdir -p "${drop_lock%/*}"
  (
    flock -w 30 8 || exit 1
    drop_heal || exit 1
    mkdir -p "$drop_dir"
    boot=$(cat /proc/sys/kernel/random/boot_id)
    [ -e "$nf" ] || modprobe br_netfilter 2>/dev/null || true
    if [ ! -f "$drop_dir/saved" ]; then
      policy=$(iptables -w 10 -S FORWARD | awk '$1 == "-P" { print $3 }')
      [ -n "$policy" ] || exit 1
      printf '%s\n%s\n%s\n' "$boot" "$policy" "$(cat "$nf" 2>/dev/null || echo none)" \
        >"$drop_dir/saved.new"
      mv "$drop_dir/saved.new" "$drop_dir/saved"
    fi
    : >"$drop_dir/holder.$$"
    iptables -w 10 -P FORWARD DROP || exit 1
    if [ -e "$nf" ]; then
      echo 1 >"$nf"
    else
      echo "with-dockerd: bridged traffic does not pass through iptables here (no br_netfilter)" >&2
    fi
  ) 8>"$drop_lock" || return 1
  dropped=1
  drop_start=$(drop_policy_packets)
  echo "with-dockerd: FORWARD drops what no rule accepts ($(iptables -w 10 -S FORWARD | head -n 1))" >&2
}

# shellcheck disable=SC2317  # called from stop
drop_leave() {
  [ -n "$dropped" ] || return 0
  dropped=""
  echo "with-dockerd: under the drop, FORWARD's policy dropped $(($(drop_policy_packets) - drop_start)) packets and the engines' rules accepted $(fw_counted)" >&2
  (
    flock -w 30 8 || true
    rm -f "$drop_dir/holder.$$"
    drop_heal
  ) 8>"$drop_lock" || echo "with-dockerd: could not put FORWARD back as it was: see iptables -S FORWARD" >&2
}

# halt <i>: stops engine i, and the containerd it started, which goes with it unless the engine
# was killed.
halt() {
  dir="$root/$1"
  pid=$(cat "$dir/started.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    n=0
    while kill -0 "$pid" 2>/dev/null && [ "$n" -lt 150 ]; do sleep 0.1; n=$((n + 1)); done
    kill -9 "$pid" 2>/dev/null || true
  fi
  cpid=$(cat "$dir/exec/containerd/containerd.pid" 2>/dev/null || true)
  if [ -n "$cpid" ] && kill -0 "$cpid" 2>/dev/null; then kill -9 "$cpid" 2>/dev/null || true; fi
}

# shellcheck disable=SC2317  # called from the traps
stop() {
  [ -z "$stopped" ] || return 0
  stopped=1
  drop_leave
  i=0
  while [ "$i" -lt "$engines" ]; do
    dir="$root/$i"
    pid=$(cat "$dir/started.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then clear_engine "$dir"; fi
    halt "$i"
    [ ! -f "$dir/bridge" ] || ip link delete "$(cat "$dir/bridge")" 2>/dev/null || true
    i=$((i + 1))
  done
  fw_close
  # Mounts under the temp folder (overlays, network namespaces) keep it busy, and a killed
  # engine leaves its overlays mounted in a kept data root; deepest first.
  unmount_under "$root/"
  [ -z "$keep" ] || unmount_under "$keep_dir/"
  rm -rf "$root" 2>/dev/null || true
  # Only now: the bridges and networks in them are gone.
  give_back_ranges
}
# clear_engine <engine folder>: removes the containers and networks of a running engine through
# it: so they take their veths and bridges along, which a stopped engine would leave on the
# machine.
clear_engine() {
  ids=$(DOCKER_HOST="unix://$1/docker.sock" docker ps -aq 2>/dev/null || true)
  # shellcheck disable=SC2086
  [ -z "$ids" ] || DOCKER_HOST="unix://$1/docker.sock" docker rm -f $ids >/dev/null 2>&1 || true
  DOCKER_HOST="unix://$1/docker.sock" docker network prune -f >/dev/null 2>&1 || true
}
unmount_under() {
  awk -v r="$1" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
}
cmd_pid=""
# A signal ends the command first, with every process it started (its process group, whose id
# is the command's pid), then the engines.
# shellcheck disable=SC2317  # called from the traps
interrupted() {
  [ -z "$cmd_pid" ] || kill -TERM "-$cmd_pid" 2>/dev/null || true
  [ -z "$cmd_pid" ] || wait "$cmd_pid" 2>/dev/null || true
  stop
  exit "$1"
}
trap stop EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM


# The base image: a root file system of the static busybox with every applet, imported offline
# under a name of its content (in a repository of its own: the tests list stavelin-test/busybox),
# then tagged with the name the tests use.
bb_tag="stavelin-test/base:$(sha256sum /bin/busybox | cut -c1-16)"
img="$root/img"
mkdir -p "$img/bin" "$img/tmp"
cp /bin/busybox "$img/bin/busybox"
for a in $(/bin/busybox --list); do
  [ "$a" = busybox ] || ln -s busybox "$img/bin/$a"
done
tar -C "$img" -cf "$root/busybox.tar" .
rm -rf "$img"

# launch <i> <data root>: starts engine i in the background. The engine gets none of our lock:
# its children (containers among them) would hold it after the run.
launch() {
  dir="$root/$1"
  # env execs the engine, so $! is the engine's own pid.
  env -u http_proxy -u https_proxy -u no_proxy -u NO_PROXY HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
    dockerd --data-root "$2" --exec-root "$dir/exec" --pidfile "$dir/dockerd.pid" \
    -H "unix://$dir/docker.sock" --bridge "$(cat "$dir/bridge")" --iptables=false --ip-masq=false --storage-driver overlay2 \
    --default-address-pool "base=$(cat "$dir/pool")" >"$dir/dockerd.log" 2>&1 9>&- &
  echo "$!" >"$dir/started.pid"
}

# answers <i>: waits until engine i answers (at most 30 s); false when it does not, or ended.
answers() {
  dir="$root/$1"
  n=0
  until DOCKER_HOST="unix://$dir/docker.sock" docker version >/dev/null 2>&1; do
    n=$((n + 1))
    if [ "$n" -gt 300 ] || ! kill -0 "$(cat "$dir/started.pid")" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
}

# tidy: what an earlier run left in the kept engine of DOCKER_HOST. Images by any name but the
# tier's own go, with what the tests built (their intermediate images become dangling).
tidy() {
  ids=$(docker ps -aq) || return 1
  # shellcheck disable=SC2086
  [ -z "$ids" ] || docker rm -f -v $ids >/dev/null || return 1
  docker network prune -f >/dev/null || return 1
  vols=$(docker volume ls -q) || return 1
  # shellcheck disable=SC2086
  [ -z "$vols" ] || docker volume rm -f $vols >/dev/null || return 1
  refs=$(docker image ls --format '{{.Repository}}:{{.Tag}}' | grep -v -e '^stavelin-test/' -e '<none>') || true
  # shellcheck disable=SC2086
  [ -z "$refs" ] || docker rmi -f $refs >/dev/null || return 1
  docker image prune -f >/dev/null
}

fw_sweep
if [ -d "$drop_dir" ]; then
  (flock -w 30 8 && drop_heal) 8>"$drop_lock" ||
    echo "with-dockerd: could not put back the FORWARD policy that a killed run left" >&2
fi
if iptables -w 10 -C FORWARD -j DOCKER-USER 2>/dev/null; then fw_chain=DOCKER-USER; fi
fw_failed=""

ranges=$(take_ranges $((2 * engines))) || exit 1
if [ "${STAVELIN_TEST_KEEP_ENGINES:-1}" != 0 ] && mkdir -p "$keep_dir" 2>/dev/null &&
  command exec 9>"$keep_dir/lock" && flock -n 9; then
  keep=1
else
  echo "with-dockerd: the kept engines are in use (or not wanted); starting fresh ones" >&2
fi

hosts=""
i=0
while [ "$i" -lt "$engines" ]; do
  dir="$root/$i"
  mkdir -p "$dir"
  bridge_net=$(printf '%s\n' "$ranges" | sed -n "$((2 * i + 1))p")
  pool_net=$(printf '%s\n' "$ranges" | sed -n "$((2 * i + 2))p")
  bridge="stvbr$$x$i"
  ip link add name "$bridge" type bridge
  echo "$bridge" >"$dir/bridge"
  echo "10.$pool_net.0.0/16,size=24" >"$dir/pool"
  ip addr add "10.$bridge_net.0.1/24" dev "$bridge"
  ip link set "$bridge" up
  { fw_open -i "$bridge" -o "$bridge" &&
    fw_open -s "10.$pool_net.0.0/16" -d "10.$pool_net.0.0/16" -i br-+ -o br-+; } || fw_failed=1
  if [ -n "$keep" ]; then echo "$keep_dir/$i" >"$dir/data-root"; else echo "$dir/data" >"$dir/data-root"; fi
  launch "$i" "$(cat "$dir/data-root")"
  hosts="$hosts${hosts:+ }unix://$dir/docker.sock"
  i=$((i + 1))
done

i=0
for host in $hosts; do
  dir="$root/$i"
  data=$(cat "$dir/data-root")
  ready=""
  if answers "$i"; then
    ready=1
    # A kept engine that cannot be tidied starts over as well.
    [ -z "$keep" ] || (DOCKER_HOST="$host" && export DOCKER_HOST && tidy) >>"$dir/dockerd.log" 2>&1 || ready=""
  fi
  if [ -z "$ready" ] && [ -n "$keep" ]; then
    # A kept data root that the engine cannot start on (or tidy) is made anew, once.
    echo "with-dockerd: engine $i did not start on its kept data root; making it anew" >&2
    halt "$i"
    unmount_under "$data/"
    rm -rf "$data"
    launch "$i" "$data"
    answers "$i" && ready=1
  fi
  if [ -z "$ready" ]; then
    echo "with-dockerd: engine $i did not start; its log:" >&2
    cat "$dir/dockerd.log" >&2
    exit 1
  fi
  if ! DOCKER_HOST="$host" docker image inspect "$bb_tag" >/dev/null 2>&1; then
    DOCKER_HOST="$host" docker import - "$bb_tag" <"$root/busybox.tar" >/dev/null
  fi
  DOCKER_HOST="$host" docker tag "$bb_tag" stavelin-test/busybox:1
  # Base images of an earlier busybox, and other names in the tests' repository.
  old=$(DOCKER_HOST="$host" docker image ls --format '{{.Repository}}:{{.Tag}}' |
    grep -e '^stavelin-test/base:' -e '^stavelin-test/busybox:' |
    grep -v -x -e "$bb_tag" -e stavelin-test/busybox:1) || true
  # shellcheck disable=SC2086
  [ -z "$old" ] || DOCKER_HOST="$host" docker rmi $old >/dev/null 2>&1 || true
  i=$((i + 1))
done
rm -f "$root/busybox.tar"
if [ -n "$fw_failed" ]; then
  echo "with-dockerd: iptables could not add the rules for the engines' own traffic; it passes only where the machine's firewall lets it" >&2
fi
if [ "${STAVELIN_TEST_FORWARD_DROP:-0}" = 1 ]; then
  drop_enter || { echo "with-dockerd: could not set a FORWARD DROP policy" >&2; exit 1; }
fi

# The first engine is the one DOCKER_HOST names; STAVELIN_TEST_DOCKER_HOSTS lists them all.
export DOCKER_HOST="${hosts%% *}" STAVELIN_TEST_DOCKER_HOSTS="$hosts"
export STAVELIN_TEST_BASE_IMAGE=stavelin-test/busybox:1

# In the background, so that the shell takes a signal while it waits, not only once the
# command has ended; in a session of its own, so that its process group can be ended as one.
# Its standard input stays ours.
setsid "$@" 0<&0 9>&- &
cmd_pid=$!
status=0
wait "$cmd_pid" || status=$?
cmd_pid=""
drop_leave
exit "$status"
