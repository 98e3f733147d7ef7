// The command line of an SSH session, as any client that reaches the git port may send it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/gitserver/command_internal.h"
#include "internal/gitserver/repos.h"

using namespace stavelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cmd = gitserver::parseGitCommand(text);
  if (!cmd) {
    const std::string& m = cmd.error().message;
    fuzz::Check(m == "malformed command" || m == "only git push/fetch/clone are allowed" ||
                    m == "invalid repository name",
                "a refusal is one of the three messages");
    return 0;
  }
  fuzz::Check(cmd->service == "upload-pack" || cmd->service == "receive-pack",
              "the service is fetch or push");
  fuzz::Check(text.starts_with("git-" + cmd->service + " "), "the service is the first word");
  fuzz::Check(gitserver::ValidRepoName(cmd->app), "the app passes the name rule");
  fuzz::Check(text.find(cmd->app) != std::string_view::npos, "the app comes from the text");
  // The form git itself sends names the same repository.
  auto again = gitserver::parseGitCommand("git-" + cmd->service + " '/" + cmd->app + ".git'");
  fuzz::Check(again && again->service == cmd->service && again->app == cmd->app,
              "git's own form reads back the same");
  return 0;
}
