#include "internal/gitserver/hooks.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace stavelin::gitserver {

namespace {

constexpr std::string_view kZeroID = "0000000000000000000000000000000000000000";

// The hooks run in git's environment, which holds only PATH, HOME and the engine's address
// besides git's own variables, so they use nothing but shell built-ins. Every embedded value is one
// single-quoted shell word, so a data directory with blanks or quotes cannot change what the script
// does.
// ${new%"${new#????????????}"} is the first twelve characters of the id.
std::string preReceive(const std::string& exe, const std::string& data_dir,
                       const std::string& app) {
  return fmt::format(
      R"sh(#!/bin/sh
# Installed by stavelin: builds every push to main; a failed build rejects the push.
exe={}
data={}
app={}
zero={}
while read -r old new ref; do
  if [ "$ref" = refs/heads/main ] && [ "$new" != "$zero" ]; then
    echo "stavelin: building ${{new%"${{new#????????????}}"}}..."
    if ! "$exe" _build -data "$data" "$app" "$new"; then
      echo "stavelin: build FAILED — push rejected"
      exit 1
    fi
  fi
done
exit 0
)sh",
      base::ShellQuote(exe), base::ShellQuote(data_dir), base::ShellQuote(app), kZeroID);
}

// A push of main is announced by the git server once the deploy is queued, which it alone
// learns; the hook tells only of a push that leaves main as it was.
std::string postReceive() {
  return fmt::format(
      R"sh(#!/bin/sh
# Installed by stavelin: tells the pusher when no deploy follows.
zero={}
moved=
while read -r old new ref; do
  if [ "$ref" = refs/heads/main ] && [ "$new" != "$zero" ]; then
    moved=1
  fi
done
if [ -z "$moved" ]; then
  echo "stavelin: push did not update main — nothing to deploy"
fi
exit 0
)sh",
      kZeroID);
}

// writeHook puts one script in place. A hook that already holds exactly this script is left
// alone: the hooks are rewritten before every push, and writing each one whole means a flush to
// disk, which on a busy disk can hold a push up for seconds.
base::Result<> writeHook(const std::string& path, const std::string& script) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0755) {
    auto current = base::ReadFile(path);
    if (current && *current == script) return base::Ok();
  }
  // In whole, with one rename from a temporary name of its own, so a push that runs the hook
  // while another push rewrites it sees the old or the new script, never a part.
  return base::WriteFileAtomic(path, script, 0755);
}

}  // namespace

base::Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(base::Errno("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size())
    return base::Fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  // After an update replaced the file, the kernel names the old one "<path> (deleted)"; the
  // hooks must run the new executable at the same path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

base::Result<> ensureHooks(const std::string& repo_path, const std::string& app) {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  auto repo_abs = base::AbsPath(repo_path);
  if (!repo_abs) return std::unexpected(repo_abs.error());
  std::string data_dir = base::DirName(base::DirName(*repo_abs));

  std::string hooks = base::JoinPath(repo_path, "hooks");
  if (auto r = base::MkdirAll(hooks, 0755); !r) return r;
  if (auto r = writeHook(base::JoinPath(hooks, "pre-receive"), preReceive(*exe, data_dir, app)); !r)
    return r;
  return writeHook(base::JoinPath(hooks, "post-receive"), postReceive());
}

}  // namespace stavelin::gitserver
