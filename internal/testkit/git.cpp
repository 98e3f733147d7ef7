/*
 * Runs real git for tests: Git works in a test's own repositories, and GitClient talks to a git
 * server over SSH on the loopback address. Both put `-c user.name/user.email` before the caller's
 * arguments, so commits need no global identity. GitClient's Run adds GIT_SSH_COMMAND, built from
 * its key, known-hosts file and port, and GIT_CONFIG_NOSYSTEM=1, which keeps the system-wide git
 * config out. CommitAndPush builds on Run, and Run builds on SSHCommand and Remote.
 */
#include "internal/testkit/git.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::testkit {

std::string Git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::Run(base::Command{.argv = argv, .timeout = std::chrono::seconds(30)});
  // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void; a
  // failure is recorded and the trimmed output is still returned.
  EXPECT_TRUE(r.ok()) << base::Join(argv, " ") << ": " << r.out << r.err;
  return std::string(base::TrimSpace(r.out));
}

std::string GitClient::SSHCommand() const {
  // BatchMode forbids prompts, so a refused key fails instead of waiting. accept-new stores an
  // unknown host key in the given file but refuses one that has changed.
  return fmt::format(
      "ssh -i {} -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=accept-new "
      "-o UserKnownHostsFile={} -p {}",
      base::ShellQuote(key), base::ShellQuote(known_hosts), port);
}

std::string GitClient::Remote(std::string_view repo) const {
  return fmt::format("ssh://git@127.0.0.1:{}/{}.git", port, repo);
}

base::Outcome GitClient::Run(std::vector<std::string> args, const std::string& cwd) const {
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> all_env{"GIT_SSH_COMMAND=" + SSHCommand(), "GIT_CONFIG_NOSYSTEM=1"};
  all_env.insert(all_env.end(), env.begin(), env.end());
  return base::Run(base::Command{
      .argv = argv, .extra_env = all_env, .dir = cwd, .combined = true, .timeout = timeout});
}

std::pair<std::string, base::Outcome> GitClient::CommitAndPush(
    const std::string& work, const std::vector<std::pair<std::string, std::string>>& files,
    const std::string& message, std::string_view repo) const {
  // Whether the work folder exists decides whether to init it, so a second call reuses the
  // repository and its remote.
  if (!base::Exists(work)) {
    EXPECT_TRUE(base::MkdirAll(work, 0755));
    auto made = Run({"init", "-q", "-b", "main"}, work);
    EXPECT_TRUE(made.ok()) << made.out;
    EXPECT_TRUE(Run({"remote", "add", "stavelin", Remote(repo)}, work).ok());
  }
  for (const auto& [rel, text] : files) {
    const std::string path = work + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755));
    WriteFile(path, text);
  }
  EXPECT_TRUE(Run({"add", "-A"}, work).ok());
  auto committed = Run({"commit", "-q", "-m", message}, work);
  EXPECT_TRUE(committed.ok()) << committed.out;
  // The sha is read before the push, so it is returned even when the push fails.
  std::string sha(base::TrimSpace(Run({"rev-parse", "HEAD"}, work).out));
  return {sha, Run({"push", "stavelin", "main"}, work)};
}

}  // namespace stavelin::testkit
