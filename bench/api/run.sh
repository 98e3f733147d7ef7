#!/bin/sh
# API benchmark: the server's own cost on routes that start no outside program, under wrk on
# loopback, side by side with nginx serving the same JSON bodies as static files in the same run.
# While wrk runs, one slow client holds a runtime-log stream open (a fake docker prints a line
# every 100 ms and curl reads at 1 KiB/s), to show that it holds no other request back and
# that nothing holds it back: at the end it has read what the log holds.
#
#   bench/api/run.sh [build-dir]      (default: build; configured and built when needed)
#
# Last, the server holds IDLE (default 10000) idle connections from 127.0.0.2, first ones that
# send nothing and then ones that sent one request each, and the table gives its thread count
# and resident memory meanwhile, and how long a signed-in request from 127.0.0.1 took.
#
# Then a flood from FLOOD_ADDRESSES (default 250) loopback addresses, 127.0.0.2 on, each keeping
# FLOOD_PER (default 4) kept-alive connections and opening again each one the server closes,
# while a signed-in client sends FLOOD_TRIES (default 50) requests on new connections: the
# table gives how many were served (target: all) and the server's threads and memory.
#
# Every wrk run counts its failed requests (non-2xx answers and socket errors): the target is 0,
# at each count of kept-alive connections from the one address.
#
# Needs wrk, nginx, curl and ssh-keygen (Debian packages wrk, nginx, curl, openssh-client;
# scripts/deps.sh bench installs them). DURATION (seconds per route and server), CONNECTIONS
# (one or more counts, default "64 256") and THREADS override the load.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$root/build}
duration=${DURATION:-10}
conn_counts=${CONNECTIONS:-64 256}
threads=${THREADS:-4}
idle=${IDLE:-10000}
flood_addresses=${FLOOD_ADDRESSES:-250}
flood_per=${FLOOD_PER:-4}
flood_tries=${FLOOD_TRIES:-50}

bench_needs wrk nginx curl ssh-keygen

bench_build "$build" api-bench api

work=$(mktemp -d)
api_pid=""
nginx_pid=""
stream_pid=""
hold_pid=""
flood_pid=""
cleanup() {
  for p in $flood_pid $hold_pid $stream_pid $nginx_pid $api_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A fake docker whose container log trickles, for the held-open stream.
mkdir -p "$work/bin"
cat >"$work/bin/docker" <<'EOF'
#!/bin/sh
case "$1" in
  logs) i=0; while [ $i -lt 6000 ]; do echo "log line $i of a container that keeps talking"; i=$((i+1)); echo $i >"$STREAM_COUNT"; sleep 0.1; done ;;
  *) exit 0 ;;
esac
EOF
chmod +x "$work/bin/docker"

ssh-keygen -q -t ed25519 -N "" -C bench -f "$work/key"
"$bin" setup "$work/data" "$work/key.pub"
PATH="$work/bin:$PATH" STREAM_COUNT="$work/written" "$bin" serve "$work/data" >"$work/serve.out" 2>"$work/serve.err" &
api_pid=$!
i=0
while [ ! -s "$work/serve.out" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
read -r port token <"$work/serve.out"
api="http://127.0.0.1:$port"
auth="Authorization: Bearer $token"

# nginx serves what the API answers, byte for byte.
mkdir -p "$work/www" "$work/nginx/logs"
chmod 755 "$work" "$work/www"
# The dashboard's page is served from memory without a token: the HTTP layer's own cost.
routes="page:/ keys:/api/keys env:/api/apps/bench/env audit:/api/audit"
served=""
for r in $routes; do
  name=${r%%:*}
  path=${r#*:}
  code=$(curl -s -o "$work/www/$name.json" -w '%{http_code}' -H "$auth" "$api$path")
  if [ "$code" = 200 ]; then
    served="$served $r"
  else
    echo "bench: $path answers $code here; left out"
  fi
done
chmod 644 "$work/www"/*.json
nginx_port=$("$bin" free-port)
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $threads;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$nginx_port/keys.json" || [ $i -ge 50 ]; do sleep 0.1; i=$((i+1)); done

curl -s -N --limit-rate 1K -H "$auth" "$api/api/apps/bench/runtime-logs?tail=2000" >"$work/stream.out" &
stream_pid=$!
sleep 1

# load <url> [header]: one wrk run; prints "requests/s p50-ms p99-ms errors" (errors: count of
# non-2xx answers and socket errors, a request unanswered after 10 s among them; wrk's own
# 2 s would count a slow answer on a busy machine as a failed one, which the latency columns
# already show).
load() {
  if [ -n "${2:-}" ]; then
    wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s --latency -H "$2" "$1" >"$work/wrk.txt"
  else
    wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s --latency "$1" >"$work/wrk.txt"
  fi
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { err += $NF }
    /Socket errors/ { gsub(/[^0-9 ]/, " "); n = split($0, f, " "); for (i = 1; i <= n; i++) err += f[i] }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, err }' "$work/wrk.txt"
}

# An API route's p99 may be at most this many times nginx's for the same body: the server reads
# state from files, checks a token and builds each answer, where nginx sends a cached file.
p99_target=10
status=0
for conns in $conn_counts; do
  echo "$conns connections from 127.0.0.1, $threads threads, ${duration}s per run; one slow runtime-log stream held open"
  printf "%-24s %12s %10s %10s %8s\n" "route" "requests/s" "p50 ms" "p99 ms" "errors"
  for r in $served; do
    name=${r%%:*}
    path=${r#*:}
    set -- $(load "$api$path" "$auth")
    printf "%-24s %12s %10s %10s %8s\n" "api $path" "$1" "$2" "$3" "$4"
    ours_p99=$3
    ours_err=$4
    set -- $(load "http://127.0.0.1:$nginx_port/$name.json")
    printf "%-24s %12s %10s %10s %8s\n" "nginx /$name.json" "$1" "$2" "$3" "$4"
    ratio=$(awk -v a="$ours_p99" -v b="$3" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }')
    if awk -v r="$ratio" -v t="$p99_target" 'BEGIN { exit !(r != "inf" && r <= t) }'; then verdict="met"; else verdict="missed"; fi
    # Failed requests are a fault, not a slow run.
    if [ "$ours_err" = 0 ]; then err_verdict="met"; else err_verdict="missed"; status=1; fi
    # One line per target, as bench/run.sh gathers them.
    echo "  p99 api/nginx $path, $conns connections: $ratio (target at most $p99_target: $verdict)"
    echo "  api errors $path, $conns connections: $ours_err (target 0: $err_verdict)"
  done
  echo
done

# usage <pid>: "<threads> <resident MiB>" of a process.
usage() {
  awk '/^Threads:/ { t = $2 } /^VmRSS:/ { r = $2 } END { printf "%d %.1f\n", t, r / 1024 }' "/proc/$1/status"
}

# held <mode>: holds $idle connections of that mode and prints one row of the table.
held() {
  rm -f "$work/hold.in" "$work/hold.out"
  mkfifo "$work/hold.in"
  "$bin" hold "$port" "$idle" "$1" "$token" <"$work/hold.in" >"$work/hold.out" &
  hold_pid=$!
  exec 3>"$work/hold.in"
  i=0
  while [ ! -s "$work/hold.out" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
  # Connections the server closed at once may take a moment to be gone from it.
  sleep 1
  set -- $(cat "$work/hold.out") - - - -
  held_open=$2
  held_refused=$4
  set -- $(usage "$api_pid")
  took=$(curl -s -o /dev/null -w '%{time_total}' -m 30 -H "$auth" "$api/api/keys" || echo failed)
  printf "%-24s %8s %8s %8s %10s %10s\n" "$mode_name" "$held_open" "$held_refused" "$1" "$2" "$took"
  exec 3>&-
  wait "$hold_pid" 2>/dev/null || true
  hold_pid=""
  sleep 2
}

echo
echo "$idle idle connections held (the stream still open)"
printf "%-24s %8s %8s %8s %10s %10s\n" "connections" "open" "refused" "threads" "RSS MiB" "request s"
set -- $(usage "$api_pid")
printf "%-24s %8s %8s %8s %10s %10s\n" "none" 0 0 "$1" "$2" "-"
mode_name="sending nothing"
held silent
mode_name="after one request each"
held kept

# The flood from many addresses, and the signed-in client beside it.
echo
echo "flood: $flood_addresses addresses x $flood_per kept-alive connections, opened again when closed"
rm -f "$work/flood.in" "$work/flood.out"
mkfifo "$work/flood.in"
"$bin" flood "$port" "$flood_addresses" "$flood_per" <"$work/flood.in" >"$work/flood.out" &
flood_pid=$!
exec 4>"$work/flood.in"
i=0
while [ ! -s "$work/flood.out" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
sleep 2
flood_served=0
most_threads=0
most_rss=0
slowest=0
i=0
while [ $i -lt "$flood_tries" ]; do
  took=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 5 -H "$auth" "$api/api/keys" || true)
  set -- $took 000 0
  [ "$1" = 200 ] && flood_served=$((flood_served+1))
  slowest=$(awk -v a="$slowest" -v b="$2" 'BEGIN { print (b > a) ? b : a }')
  set -- $(usage "$api_pid")
  [ "$1" -gt "$most_threads" ] && most_threads=$1
  most_rss=$(awk -v a="$most_rss" -v b="$2" 'BEGIN { print (b > a) ? b : a }')
  i=$((i+1))
done
exec 4>&-
wait "$flood_pid" 2>/dev/null || true
flood_pid=""
reopened=$(awk '/^reopened/ { print $2 }' "$work/flood.out")
printf "%-24s %8s %8s %10s %10s %10s\n" "signed-in" "served" "tried" "threads" "RSS MiB" "slowest s"
printf "%-24s %8s %8s %10s %10s %10s\n" "during the flood" "$flood_served" "$flood_tries" "$most_threads" "$most_rss" "$slowest"
if [ "$flood_served" = "$flood_tries" ]; then flood_verdict="met"; else flood_verdict="missed"; status=1; fi
echo "  flood connections opened again: ${reopened:-?}"
echo "  signed-in requests served during the flood: $flood_served of $flood_tries (target all: $flood_verdict)"
echo

if kill -0 "$stream_pid" 2>/dev/null; then
  # The fake rewrites the count as it goes: a read between its truncation and its write
  # finds nothing.
  written=$(cat "$work/written" 2>/dev/null || true)
  [ -n "$written" ] || written=$(wc -l <"$work/stream.out")
  read_lines=$(wc -l <"$work/stream.out")
  echo "stream: still open after the load; $written lines written, $read_lines read"
  # The client reads faster than the log grows: more than a few seconds' lines behind is a
  # stream held back.
  if [ $((written - read_lines)) -gt 50 ]; then
    echo "stream: held back" >&2
    status=1
  fi
else
  echo "stream: ended early" >&2
  status=1
fi
exit $status
