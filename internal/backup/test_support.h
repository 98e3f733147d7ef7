#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

// Test support of the package's tests. ResticDocker is a `docker` first on PATH that runs the real
// restic of this machine for the restic image, as the container would: in a mount namespace of its
// own, chrooted into a root that holds this machine's programs, the -v mounts at their places (the
// data directory at /data, read-only) and only the variables named by -e. Every other call goes on
// to the docker that stood first on PATH before (the fake, or the PostgreSQL stand-in over it).
namespace stavelin::backup::testing {

// ExpectMessage checks an error's message: the whole of it, or only its beginning when want
// ends with "..." (for messages that carry a tool's own words).
inline void ExpectMessage(const std::string& got, const std::string& want) {
  if (want.ends_with("...")) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

class ResticDocker {
 public:
  explicit ResticDocker(testkit::FakeBin& fakes) : state_(fakes.StateDir()) {
    const std::string bin = fakes.BinDir();
    const std::string next = bin + "/docker.next";
    if (!base::Exists(next)) (void)base::Rename(bin + "/docker", next);
    testkit::WriteFile(bin + "/docker", Script(state_, next), 0755);
  }

  // The script, for other callers (the benchmark) that put it on a PATH of their own.
  static std::string Script(const std::string& state, const std::string& next) {
    return "#!/bin/sh\n"
           "_rd_state=" +
           base::ShellQuote(state) + "\n_rd_next=" + base::ShellQuote(next) + "\n" + R"SH(
case " $* " in
  *" restic/restic:0.19.1 "*) [ "$1" = run ] || exec "$_rd_next" "$@" ;;
  *) exec "$_rd_next" "$@" ;;
esac
_rd_sep=''; for a in "$@"; do printf '%s%s' "$_rd_sep" "$a" >>"$_rd_state/restic-calls.log"; _rd_sep=$(printf '\037'); done
printf '\n' >>"$_rd_state/restic-calls.log"
shift
_rd_mounts=''; _rd_names=''
while [ $# -gt 0 ]; do
  case "$1" in
    --rm|-i) shift ;;
    -v) _rd_mounts="$_rd_mounts
$2"; shift 2 ;;
    -e) case "$2" in *=*) echo "docker: -e with a value is refused by this stand-in" >&2; exit 125 ;; esac
        _rd_names="$_rd_names $2"; shift 2 ;;
    restic/restic:0.19.1) shift; break ;;
    *) echo "docker: unknown flag: $1" >&2; exit 125 ;;
  esac
done
_rd_root=$(mktemp -d /tmp/restic-root-XXXXXX) || exit 125
_rd_keep=" PATH $_rd_names "
for _rd_v in $(env | sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=.*/\1/p'); do
  case "$_rd_keep" in *" $_rd_v "*) ;; *) unset "$_rd_v" 2>/dev/null ;; esac
done
export HOME=/tmp XDG_CACHE_HOME=/tmp
unshare -m sh -c '
  root=$1; specs=$2; shift 2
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
' sh "$_rd_root" "$_rd_mounts" "$@" </dev/null
_rd_rc=$?
rmdir "$_rd_root" 2>/dev/null
exit $_rd_rc
)SH";
  }

  // Calls lists the restic runs, each as docker's whole argument list.
  [[nodiscard]] std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    auto text = base::ReadFile(state_ + "/restic-calls.log");
    if (!text) return out;
    for (const auto& line : base::Split(*text, "\n")) {
      if (!line.empty()) out.push_back(base::Split(line, "\037"));
    }
    return out;
  }

 private:
  std::string state_;
};

}  // namespace stavelin::backup::testing
