#include "internal/testkit/restic_docker.h"

#include "internal/base/strings.h"

namespace stavelin::testkit {

std::string ResticDockerScript(const std::string& state, const std::string& next) {
  return "#!/bin/sh\n"
         "_rd_state=" +
         base::ShellQuote(state) + "\n_rd_next=" + base::ShellQuote(next) + "\n" + R"SH(
_rd_cdir="$_rd_state/restic-containers"
_rd_id() { case "$1" in *[!0-9a-f]*|'') return 1 ;; esac; [ ${#1} -eq 64 ]; }
# A process that has ended but is not reaped yet (its parent gone) counts as ended.
_rd_alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }
case "$1 $2 $3 $4" in
  "container inspect -f {{.State.Running}}")
    if _rd_id "$5"; then
      if [ -f "$_rd_cdir/$5" ] && _rd_alive "$(cat "$_rd_cdir/$5")"; then echo true; exit 0; fi
      # Run with --rm: a container whose process has gone is gone.
      rm -f "$_rd_cdir/$5"
      echo "Error response from daemon: No such container: $5" >&2; exit 1
    fi ;;
esac
case "$1" in
  stop|rm)
    for _rd_last; do :; done
    if _rd_id "$_rd_last"; then
      _rd_sig=TERM; [ "$1" = rm ] && _rd_sig=KILL
      if [ -f "$_rd_cdir/$_rd_last" ]; then
        _rd_pid=$(cat "$_rd_cdir/$_rd_last")
        kill -s $_rd_sig "$_rd_pid" 2>/dev/null
        _rd_i=0
        while _rd_alive "$_rd_pid" && [ $_rd_i -lt 400 ]; do sleep 0.05; _rd_i=$((_rd_i+1)); done
        rm -f "$_rd_cdir/$_rd_last"
        echo "$_rd_last"; exit 0
      fi
      echo "Error response from daemon: No such container: $_rd_last" >&2; exit 1
    fi ;;
esac
case " $* " in
  *" restic/restic:0.19.1 "*) [ "$1" = run ] || exec "$_rd_next" "$@" ;;
  *) exec "$_rd_next" "$@" ;;
esac
_rd_sep=''; for a in "$@"; do printf '%s%s' "$_rd_sep" "$a" >>"$_rd_state/restic-calls.log"; _rd_sep=$(printf '\037'); done
printf '\n' >>"$_rd_state/restic-calls.log"
shift
_rd_mounts=''; _rd_names=''; _rd_cidfile=''
while [ $# -gt 0 ]; do
  case "$1" in
    --rm|-i) shift ;;
    --label) shift 2 ;;
    --cidfile) _rd_cidfile=$2; shift 2 ;;
    -v) _rd_mounts="$_rd_mounts
$2"; shift 2 ;;
    -e) case "$2" in *=*) echo "docker: -e with a value is refused by this stand-in" >&2; exit 125 ;; esac
        _rd_names="$_rd_names $2"; shift 2 ;;
    restic/restic:0.19.1) shift; break ;;
    *) echo "docker: unknown flag: $1" >&2; exit 125 ;;
  esac
done
_rd_cid=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
if [ -n "$_rd_cidfile" ]; then
  [ -e "$_rd_cidfile" ] && { echo "docker: Container ID file found" >&2; exit 125; }
  printf '%s\n' "$_rd_cid" > "$_rd_cidfile" || exit 125
fi
_rd_input=/dev/null
_rd_cmd=''; for a; do case "$a" in --*) ;; *) _rd_cmd=$a; break ;; esac; done
if [ "$_rd_cmd" = backup ] && [ -e "$_rd_state/restic-hold" ]; then
  # Held: restic reads a backup from an input that never ends, holding its lock meanwhile.
  set -- backup --stdin --stdin-filename held --tag stavelin
  _rd_input="$_rd_state/restic-hold"
  printf '%s\n' "$_rd_cid" > "$_rd_state/restic-holding"
fi
_rd_root=$(mktemp -d /tmp/restic-root-XXXXXX) || exit 125
_rd_keep=" PATH $_rd_names "
for _rd_v in $(env | sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=.*/\1/p'); do
  case "$_rd_keep" in *" $_rd_v "*) ;; *) unset "$_rd_v" 2>/dev/null ;; esac
done
export HOME=/tmp XDG_CACHE_HOME=/tmp
mkdir -p "$_rd_cdir"
echo $$ > "$_rd_state/restic-client.pid"
(
  # The container holds none of the client's descriptors but its standard ones (dash cannot
  # name a descriptor above 9, bash can).
  exec bash -c 'for fd in $(ls /proc/$$/fd); do [ "$fd" -gt 2 ] && eval "exec $fd>&-"; done
    exec "$@"' bash setsid unshare -m -u sh -c '
    root=$1; specs=$2; host=$3; shift 3
    echo "$host" > /proc/sys/kernel/hostname || exit 125
    mount --make-rprivate / && mount -t tmpfs tmpfs "$root" || exit 125
    for d in usr etc dev; do mkdir "$root/$d" && mount --rbind "/$d" "$root/$d" || exit 125; done
    for d in bin sbin lib lib64; do
      if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"
      elif [ -d "/$d" ]; then mkdir "$root/$d" && mount --rbind "/$d" "$root/$d"; fi
    done
    mkdir "$root/tmp" && mount -t tmpfs tmpfs "$root/tmp" || exit 125
    printf "%s\n" "$specs" | while IFS= read -r spec; do
      [ -n "$spec" ] || continue
      src=${spec%%:*}; rest=${spec#*:}; dst=${rest%%:*}; mode=${rest#"$dst"}
      mkdir -p "$src" "$root$dst" && mount --bind "$src" "$root$dst" || exit 125
      if [ "$mode" = ":ro" ]; then mount -o remount,bind,ro "$root$dst" || exit 125; fi
    done || exit 125
    exec chroot "$root" /usr/bin/restic "$@"
  ' sh "$_rd_root" "$_rd_mounts" "$(printf %.12s "$_rd_cid")" "$@" 0<>"$_rd_input"
) &
_rd_pid=$!
echo "$_rd_pid" > "$_rd_cdir/$_rd_cid"
# docker's signal proxy: SIGTERM to the client goes on to the container.
trap 'kill -TERM $_rd_pid 2>/dev/null' TERM
_rd_rc=0
while :; do
  wait $_rd_pid; _rd_rc=$?
  kill -0 $_rd_pid 2>/dev/null || break
done
rm -f "$_rd_cdir/$_rd_cid"
rmdir "$_rd_root" 2>/dev/null
exit $_rd_rc
)SH";
}

}  // namespace stavelin::testkit
