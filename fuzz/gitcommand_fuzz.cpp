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
    if (m == "malformed command" || m == "only git push/fetch/clone are allowed" ||
        m == "invalid repository name") {
      return 0;
    }
    // The one other refusal: a push to a name the system keeps for itself, which a fetch of the
    // same path may still read, with the words of the rule for a new app's name.
    constexpr std::string_view kPush = "git-receive-pack ";
    fuzz::Check(text.starts_with(kPush), "a refusal is one of the known messages");
    auto fetch =
        gitserver::parseGitCommand("git-upload-pack " + std::string(text.substr(kPush.size())));
    fuzz::Check(fetch.has_value(), "a push refused for its name is a fetch that reads");
    auto rule = gitserver::CheckAppName(fetch->app);
    fuzz::Check(!rule && rule.error().message == m, "a push is refused with the name rule's words");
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
