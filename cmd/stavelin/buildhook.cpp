// The hidden `_build` command: the repository's pre-receive hook runs it for a pushed commit of
// main, so the pusher watches the build live and a failed build rejects the push.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "cmd/stavelin/commands.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/pipeline/build.h"
#include "internal/pipeline/pipeline.h"

namespace stavelin::cmd {

base::Result<> runBuildHook(const Args& args) {
  base::FlagSet fs("_build");
  std::string& data = DataFlag(fs);
  fs.Parse(args);
  if (fs.Args().size() != 2) return base::Fail("usage: stavelin _build [-data dir] <app> <sha>");
  const std::string& app = fs.Args()[0];
  const std::string& sha = fs.Args()[1];
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  if (!pipeline::ValidCommitID(sha)) return base::Failf("invalid sha {}", base::Quote(sha));

  std::string dir = base::JoinPath(data, "builds");
  if (auto r = base::MkdirAll(dir, 0755); !r) return r;
  std::string log_path = pipeline::BuildLogPath(data, app, sha);
  base::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!log.Valid()) return std::unexpected(base::Errno("open " + log_path, errno));

  // The pusher sees the build live through git, and the log keeps it.
  TeeWriter w(log.Get());
  auto image = pipeline::Build(data, app, sha, w);
  if (!image) return std::unexpected(image.error());
  return base::Ok();
}

}  // namespace stavelin::cmd
