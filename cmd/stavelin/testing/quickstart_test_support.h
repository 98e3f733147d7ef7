// Test support only. What both quick-start tests share: the README's command block, and a fresh
// checkout and home folder for a newcomer who runs it. The fake-docker test and the real-engine
// test run the same block, so the README cannot drift from either.
//
// The README's ports (git on 2222, the API on 8080) are the machine's own when a newcomer has
// followed it, and another test run on the machine may want them too: the newcomer's commands
// run in a network namespace of their own, where they are free.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/testkit/private_network.h"
#include "internal/testkit/testkit.h"

namespace stavelin::quickstart {

// The daemon's git port in the quick start: `make run` starts it there, and the git remote names
// it.
constexpr int kGitPort = 2222;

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

// ExpectKeyAppAndPush checks the block's output for the key, the app and the push's build.
inline void ExpectKeyAppAndPush(const std::string& out) {
  EXPECT_TRUE(std::regex_search(out, std::regex("authorized me \\(SHA256:[A-Za-z0-9+/]{43}\\)\n")))
      << out;
  EXPECT_NE(out.find("created app \"hello\" — push with:"), std::string::npos) << out;
  EXPECT_NE(out.find("stavelin: building "), std::string::npos) << out;
}

// Newcomer is a fresh clone (Work, with the built executable where `make` leaves it and an
// empty data/) and a fresh home folder (Home) for someone who follows the quick start, whose
// commands run in a network of their own (Network).
class Newcomer {
 public:
  // Prepare makes both folders; config, unless null, is the daemon's first config.json (what
  // must not clash with what the machine runs). Call it under ASSERT_NO_FATAL_FAILURE, after
  // checking that the network was made.
  void Prepare(const nlohmann::json& config) {
    ASSERT_TRUE(net_.Made()) << net_.Error();
    ASSERT_TRUE(base::MkdirAll(work_ + "/build/cmd/stavelin", 0755));
    ASSERT_TRUE(base::MkdirAll(work_ + "/data", 0755));
    ASSERT_TRUE(base::MkdirAll(home_, 0700));
    ASSERT_EQ(
        ::symlink(testkit::StavelinBin().c_str(), (work_ + "/build/cmd/stavelin/stavelin").c_str()),
        0);
    if (!config.is_null()) testkit::WriteFile(work_ + "/data/config.json", config.dump(), 0600);
    // The newcomer's own ssh would ask about the host key; here it is taken on first sight, and
    // ssh is pointed at the fresh home (ssh takes its home from the user database, not $HOME).
    testkit::WriteFile(dir_.Sub("ssh_config"),
                       "Host *\n  IdentityFile " + home_ +
                           "/.ssh/id_ed25519\n  IdentitiesOnly yes\n"
                           "  BatchMode yes\n  StrictHostKeyChecking accept-new\n"
                           "  UserKnownHostsFile " +
                           dir_.Sub("known_hosts") + "\n");
  }

  // The newcomer's network; Made is false (and Error says why) where none could be made.
  [[nodiscard]] const testkit::PrivateNetwork& Network() const { return net_; }

  // StartDaemon starts the daemon in the clone as `make run` does, on its default ports, in the
  // newcomer's network; extra_env is added to its environment.
  std::unique_ptr<testkit::Process> StartDaemon(std::vector<std::string> extra_env = {}) const {
    return std::make_unique<testkit::Process>(
        net_.Wrap({testkit::StavelinBin(), "daemon", "-data", "./data"}), std::move(extra_env),
        work_);
  }

  // StartDaemonBeside starts it on the machine's network instead, with git on 127.0.0.1:port,
  // for a daemon that must reach what an engine publishes on the machine's loopback; the quick
  // start's port in the newcomer's network leads there. Call it under ASSERT_NO_FATAL_FAILURE.
  void StartDaemonBeside(int port, std::vector<std::string> extra_env,
                         std::unique_ptr<testkit::Process>& daemon) {
    ASSERT_TRUE(net_.Forward(kGitPort, port));
    daemon = std::make_unique<testkit::Process>(
        std::vector<std::string>{testkit::StavelinBin(), "daemon", "-addr",
                                 "127.0.0.1:" + std::to_string(port), "-data", "./data"},
        std::move(extra_env), work_);
  }

  // DefaultDockerSocket makes socket the machine's default Docker socket for the commands of
  // the second terminal, as `make run` leaves a machine on which it started a private engine:
  // they run in a mount namespace of their own where /run is a fresh tmpfs whose docker.sock
  // leads there (needs root). Nothing outside that namespace changes.
  void DefaultDockerSocket(std::string socket) { default_socket_ = std::move(socket); }

  // Run runs a shell block in the clone with the newcomer's home, output combined, as a second
  // terminal does: without the daemon's DOCKER_HOST, in the newcomer's network.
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
    return net_.Wrap(std::move(out));
  }

  testkit::PrivateNetwork net_;
  std::string default_socket_;
  testkit::TempDir dir_;
  std::string work_ = dir_.Sub("stavelin");  // the checkout: build/ and, once run, data/
  std::string home_ = dir_.Sub("home");
};

}  // namespace stavelin::quickstart
