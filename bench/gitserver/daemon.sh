# Sourced by the git server's benchmarks (bash): ports on loopback, and a daemon that serves
# only git. The caller sets tmp (a scratch folder, removed by the caller) and stavelin.

# free_port prints a port on 127.0.0.1 that nothing answers on.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "bench: no free port" >&2
  exit 1
}

# wait_port waits (at most 60 s: a loaded machine starts the daemon slowly) until something
# listens on the port; a failure shows the ends of the logs in tmp.
wait_port() {
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  for log in "$tmp"/*.log; do
    [ -s "$log" ] && { echo "== $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# start_daemon starts the daemon on the data folder tmp/data with its git server on ours_port,
# and sets data, ours_port and daemon_pid; the key tmp/id logs in. A docker that fails at once
# keeps the ingress step (and any other container work) from touching the machine, and the API
# gets a port of its own.
start_daemon() {
  ours_port=$(free_port)
  data=$tmp/data
  mkdir -p "$tmp/bin" "$tmp/home" "$data/keys" "$data/repos"
  chmod 700 "$data" "$data/keys"
  printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/docker"
  chmod +x "$tmp/bin/docker"
  printf '{"apiPort": %d, "backupHour": -1}\n' "$(free_port)" >"$data/config.json"
  ssh-keygen -q -t ed25519 -N '' -C bench -f "$tmp/id"
  cp "$tmp/id.pub" "$data/keys/bench.pub"
  chmod 600 "$data/keys/bench.pub"
  PATH="$tmp/bin:$PATH" "$stavelin" daemon -addr "127.0.0.1:$ours_port" -data "$data" >"$tmp/daemon.log" 2>&1 &
  daemon_pid=$!
}
