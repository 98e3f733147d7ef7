// The hidden `_build` command: the repository's pre-receive hook runs it for a pushed commit of
// main, so the pusher watches the build live and a failed build rejects the push.
#include <unistd.h>

#include "cmd/stavelin/commands.h"
#include "internal/base/flags.h"
#include "internal/base/stream.h"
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

  // The pusher sees the build live through git, and the log keeps it. git would hand the pusher
  // the carriage returns of docker's progress lines as text, so the pusher gets each line as it
  // last stood; the log keeps what docker wrote.
  auto log =
      pipeline::StartBuildLog(data, app, sha, base::LastStateLines(base::FdSink(STDOUT_FILENO)));
  if (!log) return std::unexpected(std::move(log.error()));
  auto image = pipeline::Build(data, app, sha, log->W());
  if (!image) return std::unexpected(image.error());
  return base::Ok();
}

}  // namespace stavelin::cmd
