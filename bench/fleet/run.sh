#!/bin/sh
# shellcheck disable=SC2046  # set -- $(...) splits a row into its fields, as meant
# Fleet benchmark: what looking at many apps costs the control plane, on a private Docker engine
# (scripts/with-dockerd.sh, as the engine tier starts one; the image is its offline busybox) with
# APPS app containers (default 200) that carry the names, labels and limits a deploy gives them.
# Measured in one run, wall time and CPU (user + system, the children included):
#   - per app: one `docker inspect -f {{.State.Status}} app-<app>` per app, at most 64 at once,
#     run by this script: the form the listing had before it asked each engine once;
#   - the limit: one bare `docker inspect` naming every app's container;
#   - `docker stats --no-stream`, the metrics sampler's one look a minute;
#   - `stavelin apps list`;
#   - GET /api/apps and GET /api/probe (one prober pass: the listing, then every app's probe)
#     on a running daemon, whose CPU is read from /proc (its children included);
# and the daemon's CPU per minute while idle with the apps (its uptime, metrics and jobs loops).
# Targets: the listing (apps list, GET /api/apps) within 1.5 × the limit, wall and CPU; the idle
# daemon with its children under 1 s of CPU per minute.
#
#   bench/fleet/run.sh [build-dir]      (default: build; configured and built when needed)
#
# BEFORE=<another build's stavelin> measures that executable beside ours on the same engine and
# apps, to show a change before and after on one machine at one time. APPS, RUNS (hyperfine runs
# per look, default 5), REQUESTS (per route, default 10) and IDLE (seconds of the idle reading,
# default 120, whole minutes) override.
#
# The apps answer their probes through a loopback nginx (the apps domain is localhost:<its
# port>), as no ingress runs here. Each app's container runs on the default network and
# publishes no port: per-app networks and port proxies would cost the machine more than they
# change the looks. Needs hyperfine, nginx, curl and ss (Debian packages hyperfine, nginx,
# curl, iproute2; scripts/deps.sh bench installs them), and root for the engine (through sudo).
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$root/build}
apps=${APPS:-200}
runs=${RUNS:-5}
requests=${REQUESTS:-10}
idle=${IDLE:-120}
before=${BEFORE:-}

bench_needs hyperfine nginx curl ss
case "$idle" in *[!0-9]* | "") idle=120 ;; esac
if [ $((idle % 60)) -ne 0 ] || [ "$idle" -eq 0 ]; then echo "bench: IDLE must be whole minutes" >&2; exit 1; fi
[ -z "$before" ] || [ -x "$before" ] || { echo "bench: BEFORE=$before is not an executable" >&2; exit 1; }

# Built as the caller, before the engine (which needs root) is started.
if [ -z "${STAVELIN_TEST_BASE_IMAGE:-}" ]; then
  [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target stavelin >/dev/null || { echo "bench: cannot build stavelin in $build" >&2; exit 1; }
  build=$(cd "$build" && pwd)
  exec "$root/scripts/with-dockerd.sh" "$0" "$build"
fi
stv="$build/cmd/stavelin/stavelin"
[ -x "$stv" ] || { echo "bench: no stavelin in $build" >&2; exit 1; }

work=$(mktemp -d)
daemon_pid=""
nginx_pid=""
cleanup() {
  for p in $daemon_pid $nginx_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# free_port: a loopback port nothing listens on and that no earlier call gave (the daemon and
# nginx take theirs a moment later).
: >"$work/ports"
free_port() {
  while :; do
    p=$(awk -v seed="$(date +%N)" 'BEGIN { srand(seed); printf "%d", 20000 + rand() * 40000 }')
    if [ -z "$(ss -Htln "sport = :$p")" ] && ! grep -qx "$p" "$work/ports"; then
      echo "$p" >>"$work/ports"
      echo "$p"
      return
    fi
  done
}

# The site that answers every app's probe.
site_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$site_port;
    location / { return 200 "ok\n"; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

# The data directory: the apps' repositories and a configuration with ports of its own and no
# daily backup.
data="$work/data"
domain="localhost:$site_port"
api_port=$(free_port)
git_port=$(free_port)
mkdir -p "$data"
printf '{"apiPort": %s, "appsDomain": "%s", "backupHour": -1}\n' "$api_port" "$domain" >"$data/config.json"
chmod 600 "$data/config.json"
seq -f "fleet%03g" 1 "$apps" >"$work/apps"
sed 's/^/app-/' "$work/apps" >"$work/containers"
while read -r a; do "$stv" apps create -data "$data" "$a" >/dev/null; done <"$work/apps"

# Each container as a deploy runs it: its name, the managed and app labels, the ingress labels
# of a web app, the log and resource limits.
cat >"$work/run-app.sh" <<EOF
a=\$1
exec docker run -d --name "app-\$a" --restart unless-stopped \\
  --label stavelin.managed=true --label "stavelin.app=\$a" \\
  --log-opt max-size=10m --log-opt max-file=3 --memory 512m --pids-limit 256 \\
  --label traefik.enable=true --label "traefik.docker.network=app-net-\$a" \\
  --label "traefik.http.routers.\$a.rule=Host(\\\`\$a.$domain\\\`)" \\
  --label "traefik.http.services.\$a.loadbalancer.server.port=8080" \\
  --label "traefik.http.services.\$a.loadbalancer.healthcheck.path=/" \\
  --label "traefik.http.services.\$a.loadbalancer.healthcheck.interval=2s" \\
  --label "traefik.http.routers.\$a.middlewares=stavelin-sec-\$a" \\
  --label "traefik.http.middlewares.stavelin-sec-\$a.headers.stsSeconds=15552000" \\
  --label "traefik.http.middlewares.stavelin-sec-\$a.headers.contentTypeNosniff=true" \\
  --label "traefik.http.middlewares.stavelin-sec-\$a.headers.referrerPolicy=strict-origin-when-cross-origin" \\
  --label "traefik.http.routers.\$a.entrypoints=web" \\
  "$STAVELIN_TEST_BASE_IMAGE" httpd -f -p 8080 -h /tmp >/dev/null
EOF
start=$(date +%s)
xargs -P 8 -n 1 sh "$work/run-app.sh" <"$work/apps"
running=$(docker ps -q --filter label=stavelin.managed=true | wc -l)
[ "$running" -eq "$apps" ] || { echo "bench: $running of $apps app containers run" >&2; exit 1; }

echo "$apps apps on a private engine (client $(docker version -f '{{.Client.Version}}'), engine $(docker version -f '{{.Server.Version}}')), started in $(($(date +%s) - start)) s"
echo "machine: $(nproc) cpus, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# The looks by hand and `apps list`, timed by hyperfine. The per-app form waits for every
# answer, as the listing did.
all_names=$(tr '\n' ' ' <"$work/containers")
set -- -n "per app" "xargs -P 64 -n 1 docker inspect -f '{{.State.Status}}' <$work/containers >/dev/null" \
  -n "limit" "docker inspect -f '{{.State.Status}}' $all_names >/dev/null" \
  -n "apps list" "$stv apps list -data $data >/dev/null"
[ -z "$before" ] || set -- "$@" -n "apps list before" "$before apps list -data $data >/dev/null"
hyperfine --runs "$runs" --warmup 1 --export-csv "$work/looks.csv" --style basic "$@" >"$work/hyperfine.out" 2>&1 ||
  { cat "$work/hyperfine.out" >&2; exit 1; }
# The metrics sampler's one look a minute, which takes the engine some seconds: twice is enough.
hyperfine --runs 2 --export-csv "$work/stats.csv" --style basic \
  -n "stats" "docker stats --no-stream --format '{{json .}}' >/dev/null" >"$work/hyperfine.out" 2>&1 ||
  { cat "$work/hyperfine.out" >&2; exit 1; }
# The CSV files: command,mean,stddev,median,user,system,min,max; one row per name: "wall cpu".
look() { cat "$work/looks.csv" "$work/stats.csv" | awk -F, -v n="$1" '$1 == n { printf "%.3f %.3f\n", $2, $5 + $6 }'; }

tick=$(getconf CLK_TCK)
# cpu <pid>: the seconds of CPU a process and its reaped children used.
cpu() { awk -v t="$tick" '{ printf "%.3f\n", ($14 + $15 + $16 + $17) / t }' "/proc/$1/stat"; }
now() { date +%s.%N; }

# session <stavelin> <label>: starts its daemon on the data directory, reads its idle CPU over
# IDLE seconds that hold whole minutes of its loops, then times GET /api/apps and GET
# /api/probe, REQUESTS of each or as many as 20 s allow (one at least), and stops it. A pass of
# the loops that falls among the requests (metrics.log gains a line at each) is taken off their
# CPU at the idle rate. Appends "label route wall cpu passes" rows to results.
session() {
  exe=$1
  label=$2
  rm -rf "$data/uptime" "$data/metrics.log"
  # The token first: the daemon would make it too, at the same moment.
  token=$("$exe" api-token -data "$data")
  "$exe" daemon -addr "127.0.0.1:$git_port" -data "$data" >"$work/daemon-$label.log" 2>&1 &
  daemon_pid=$!
  t0=$(date +%s)
  api="http://127.0.0.1:$api_port"
  i=0
  until curl -s -o /dev/null -H "Authorization: Bearer $token" "$api/api/config"; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "bench: the $label daemon does not answer:" >&2; cat "$work/daemon-$label.log" >&2; exit 1; }
    sleep 0.2
  done
  # The loops' first passes (at the start) are over once both have written.
  i=0
  until [ -s "$data/uptime/history.jsonl" ] && [ -s "$data/metrics.log" ]; do
    i=$((i + 1))
    [ $i -lt 1200 ] || { echo "bench: the $label daemon's loops wrote nothing:" >&2; cat "$work/daemon-$label.log" >&2; exit 1; }
    sleep 0.1
  done
  # The idle reading starts between two passes, so it holds IDLE/60 passes of each loop.
  s=$((t0 + 30))
  while [ "$s" -lt "$(date +%s)" ]; do s=$((s + 60)); done
  sleep $((s - $(date +%s)))
  c0=$(cpu "$daemon_pid")
  sleep "$idle"
  c1=$(cpu "$daemon_pid")
  per_minute=$(awk -v c="$c0" -v d="$c1" -v m="$idle" 'BEGIN { printf "%.3f", (d - c) * 60 / m }')
  echo "$label idle - $per_minute 0" >>"$work/results"
  for route in /api/apps /api/probe; do
    p0=$(wc -l <"$data/metrics.log")
    c0=$(cpu "$daemon_pid")
    w0=$(now)
    n=0
    while :; do
      code=$(curl -s -o "$work/answer" -w '%{http_code}' -H "Authorization: Bearer $token" "$api$route")
      [ "$code" = 200 ] || { echo "bench: $label GET $route answered $code" >&2; exit 1; }
      n=$((n + 1))
      [ $n -lt "$requests" ] || break
      awk -v a="$w0" -v b="$(now)" 'BEGIN { exit !(b - a < 20) }' || break
    done
    w1=$(now)
    c1=$(cpu "$daemon_pid")
    p1=$(wc -l <"$data/metrics.log")
    echo "$label GET_$route $(awk -v a="$w0" -v b="$w1" -v c="$c0" -v d="$c1" -v n="$n" \
      -v k=$((p1 - p0)) -v idle="$per_minute" \
      'BEGIN { x = (d - c - k * idle) / n; if (x < 0) x = 0; printf "%.3f %.3f %d", (b - a) / n, x, k }')" >>"$work/results"
  done
  grep -q '"ok":true' "$work/answer" || echo "bench: $label: no probe answered ok" >&2
  kill "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}
: >"$work/results"
session "$stv" ours
[ -z "$before" ] || session "$before" before
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The table. Ratios are against the limit; the listing's target is 1.5 at most.
set -- $(look limit)
limit_wall=$1
limit_cpu=$2
row() { printf "%-36s %8s %8s %s\n" "$@"; }
passes() { [ "$1" = 0 ] || echo " ($1 of the loops' passes fell among the requests: taken off at the idle rate)"; }
ratio() {
  awk -v w="$1" -v c="$2" -v lw="$limit_wall" -v lc="$limit_cpu" -v t="$3" 'BEGIN {
    rw = lw > 0 ? w / lw : 0; rc = lc > 0 ? c / lc : 0
    v = (t == "" ? "" : (rw <= t && rc <= t ? " (target at most " t ": met)" : " (target at most " t ": missed)"))
    printf "%.2f × wall, %.2f × cpu of the limit%s", rw, rc, v }'
}
echo
row "look ($apps apps)" "wall s" "cpu s" ""
set -- $(look "per app")
row "docker inspect per app" "$1" "$2" "$(ratio "$1" "$2" "")"
row "docker inspect of all (limit)" "$limit_wall" "$limit_cpu" ""
set -- $(look stats)
row "docker stats (the sampler's look)" "$1" "$2" ""
set -- $(look "apps list")
row "apps list" "$1" "$2" "$(ratio "$1" "$2" 1.5)"
if [ -n "$before" ]; then
  set -- $(look "apps list before")
  row "apps list, before" "$1" "$2" "$(ratio "$1" "$2" "")"
fi
for label in ours before; do
  grep -q "^$label " "$work/results" || continue
  suffix=""
  [ "$label" = ours ] || suffix=", before"
  set -- $(awk -v l="$label" '$1 == l && $2 == "GET_/api/apps" { print $3, $4, $5 }' "$work/results")
  target=1.5
  [ "$label" = ours ] || target=""
  row "GET /api/apps$suffix" "$1" "$2" "$(ratio "$1" "$2" "$target")$(passes "$3")"
  set -- $(awk -v l="$label" '$1 == l && $2 == "GET_/api/probe" { print $3, $4, $5 }' "$work/results")
  row "prober pass (GET /api/probe)$suffix" "$1" "$2" "$(passes "$3")"
done
echo
row "idle daemon, per minute" "" "cpu s" ""
for label in ours before; do
  grep -q "^$label idle" "$work/results" || continue
  c=$(awk -v l="$label" '$1 == l && $2 == "idle" { print $4 }' "$work/results")
  note=""
  if [ "$label" = ours ]; then
    if awk -v c="$c" 'BEGIN { exit !(c < 1) }'; then note="(target under 1: met)"; else note="(target under 1: missed)"; fi
    row "idle daemon with children" "" "$c" "$note"
  else
    row "idle daemon with children, before" "" "$c" ""
  fi
done
