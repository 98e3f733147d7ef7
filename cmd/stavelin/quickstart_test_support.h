// Test support only. What both quick-start tests share: the README's command block, and a fresh
// checkout and home folder for a newcomer who runs it. The fake-docker test and the real-engine
// test run the same block, so the README cannot drift from either.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/testkit/testkit.h"

namespace stavelin::quickstart {

// The daemon's address in the quick start: the git remote names port 2222.
constexpr int kGitPort = 2222;

// LockGitPort holds the quick start's port for one test among all the test runs on this machine.
// The engine tier runs in a ctest of its own beside the engine-free tests, and ctest's resource
// locks keep apart only the cases of one ctest; a port taken by another test would skip the case.
// Call it under ASSERT_NO_FATAL_FAILURE.
inline void LockGitPort(base::FileLock& held) {
  auto lock = base::FileLock::Lock("/tmp/stavelin-test-locks/git-port-" + std::to_string(kGitPort),
                                   std::chrono::minutes(4));
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  held = std::move(*lock);
}

// Section is the text under a "## " heading up to the next one.
inline std::string Section(const std::string& text, const std::string& heading) {
  auto at = text.find("\n## " + heading + "\n");
  if (at == std::string::npos) return "";
  at += heading.size() + 5;
  auto end = text.find("\n## ", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Fenced is the body of the first ```sh block.
inline std::string Fenced(const std::string& text) {
  auto start = text.find("```sh\n");
  if (start == std::string::npos) return "";
  start += 6;
  auto end = text.find("\n```", start);
  return end == std::string::npos ? "" : text.substr(start, end - start + 1);
}

// ReadmeSection is the README's Quick start section, empty when it has none.
inline std::string ReadmeSection() {
  return Section(testkit::ReadFile(testkit::SourceDir() + "/README.md"), "Quick start");
}

inline bool LoopbackPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // As a listener binds: connections of an earlier run that linger do not count.
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // the bind decides
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// ExpectKeyAppAndPush checks the block's output for the key, the app and the push's build.
inline void ExpectKeyAppAndPush(const std::string& out) {
  EXPECT_TRUE(std::regex_search(out, std::regex("authorized me \\(SHA256:[A-Za-z0-9+/]{43}\\)\n")))
      << out;
  EXPECT_NE(out.find("created app \"hello\" — push with:"), std::string::npos) << out;
  EXPECT_NE(out.find("stavelin: building "), std::string::npos) << out;
}

// Newcomer is a fresh clone (Work, with the built executable where `make` leaves it and an
// empty data/) and a fresh home folder (Home) for someone who follows the quick start.
class Newcomer {
 public:
  // Prepare makes both folders; config is the daemon's first config.json (the API port and
  // whatever else must not clash with tests that run at the same time). Call it under
  // ASSERT_NO_FATAL_FAILURE.
  void Prepare(const nlohmann::json& config) {
    ASSERT_TRUE(base::MkdirAll(work_ + "/build/cmd/stavelin", 0755));
    ASSERT_TRUE(base::MkdirAll(home_, 0700));
    ASSERT_EQ(
        ::symlink(testkit::StavelinBin().c_str(), (work_ + "/build/cmd/stavelin/stavelin").c_str()),
        0);
    testkit::WriteFile(work_ + "/data/config.json", config.dump(), 0600);
    // The newcomer's own ssh would ask about the host key; here it is taken on first sight, and
    // ssh is pointed at the fresh home (ssh takes its home from the user database, not $HOME).
    testkit::WriteFile(dir_.Sub("ssh_config"),
                       "Host *\n  IdentityFile " + home_ +
                           "/.ssh/id_ed25519\n  IdentitiesOnly yes\n"
                           "  BatchMode yes\n  StrictHostKeyChecking accept-new\n"
                           "  UserKnownHostsFile " +
                           dir_.Sub("known_hosts") + "\n");
  }

  // StartDaemon starts the daemon in the clone as `make run` does, on the quick start's port
  // (on loopback only); extra_env is added to its environment.
  std::unique_ptr<testkit::Process> StartDaemon(std::vector<std::string> extra_env = {}) const {
    return std::make_unique<testkit::Process>(
        std::vector<std::string>{testkit::StavelinBin(), "daemon", "-addr",
                                 "127.0.0.1:" + std::to_string(kGitPort), "-data", "./data"},
        std::move(extra_env), work_);
  }

  // DefaultDockerSocket makes socket the machine's default Docker socket for the commands of
  // the second terminal, as `make run` leaves a machine on which it started a private engine:
  // they run in a mount namespace of their own where /run is a fresh tmpfs whose docker.sock
  // leads there (needs root). Nothing outside that namespace changes.
  void DefaultDockerSocket(std::string socket) { default_socket_ = std::move(socket); }

  // Run runs a shell block in the clone with the newcomer's home, output combined, as a second
  // terminal does: without the daemon's DOCKER_HOST.
  [[nodiscard]] base::Outcome Run(const std::string& block,
                                  std::chrono::seconds limit = std::chrono::seconds(120)) const {
    return base::Run(base::Command{
        .argv = secondTerminal({"sh", "-eu", "-c", block}),
        .extra_env = {"HOME=" + home_, "GIT_SSH_COMMAND=ssh -F " + dir_.Sub("ssh_config")},
        .dir = work_,
        .combined = true,
        .timeout = limit});
  }

  // Stavelin runs the built executable in the clone, as `build/cmd/stavelin/stavelin args...`
  // in the second terminal.
  [[nodiscard]] base::Outcome Stavelin(std::vector<std::string> args) const {
    args.insert(args.begin(), "build/cmd/stavelin/stavelin");
    return base::Run(base::Command{.argv = secondTerminal(std::move(args)),
                                   .dir = work_,
                                   .timeout = std::chrono::seconds(300)});
  }

  [[nodiscard]] const std::string& Work() const { return work_; }
  [[nodiscard]] const std::string& Home() const { return home_; }

 private:
  // secondTerminal is argv as the second terminal runs it.
  [[nodiscard]] std::vector<std::string> secondTerminal(std::vector<std::string> argv) const {
    std::vector<std::string> out;
    if (default_socket_.empty()) {
      out = {"env", "-u", "DOCKER_HOST"};
    } else {
      out = {"unshare",
             "--mount",
             "--propagation",
             "private",
             "sh",
             "-c",
             "mount -t tmpfs -o mode=0755 stavelin-test \"$(readlink -f /var/run)\" && "
             "ln -s \"$1\" \"$(readlink -f /var/run)/docker.sock\" && shift && "
             "exec env -u DOCKER_HOST \"$@\"",
             "sh",
             default_socket_};
    }
    out.insert(out.end(), std::make_move_iterator(argv.begin()),
               std::make_move_iterator(argv.end()));
    return out;
  }

  std::string default_socket_;
  testkit::TempDir dir_;
  std::string work_ = dir_.Sub("stavelin");  // the checkout: build/ and, once run, data/
  std::string home_ = dir_.Sub("home");
};

}  // namespace stavelin::quickstart
