#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/exec.h"

namespace stavelin::testkit {

// Git runs the local git with args and a fixed author, for a test's own repositories (the
// working folder is the test's, or named with -C); a failure fails the test. It returns the
// output without surrounding white space.
std::string Git(const std::vector<std::string>& args);

// GitClient runs git as a developer of the daemon's git server: over SSH to 127.0.0.1 with one
// key, a known-hosts file of its own that takes the host key on first sight, and a fixed author.
struct GitClient {
  std::string key;          // private key file
  std::string known_hosts;  // written by ssh on the first connection
  int port = 0;
  std::vector<std::string> env;  // more variables for git (HOME, PATH, ...)
  std::chrono::seconds timeout{120};

  // SSHCommand is the GIT_SSH_COMMAND text, its paths quoted.
  [[nodiscard]] std::string SSHCommand() const;
  // Remote is ssh://git@127.0.0.1:<port>/<repo>.git.
  [[nodiscard]] std::string Remote(std::string_view repo) const;
  // Run runs git with args in cwd; both streams are in out.
  [[nodiscard]] base::Outcome Run(std::vector<std::string> args, const std::string& cwd) const;
  // CommitAndPush writes files (paths relative to work, folders made) into the work tree, which is
  // made on first use with the remote "stavelin" for repo; commits everything with message and
  // pushes main. It returns the new commit and the push's outcome; a step before the push that
  // fails fails the test.
  [[nodiscard]] std::pair<std::string, base::Outcome> CommitAndPush(
      const std::string& work, const std::vector<std::pair<std::string, std::string>>& files,
      const std::string& message, std::string_view repo = "web") const;
};

}  // namespace stavelin::testkit
