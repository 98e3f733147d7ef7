// The README's quick start, run as written: its command block goes through sh in a fresh home
// folder against the real executable, with the daemon started as `make run` starts it. Docker
// and curl are fakes on PATH; the README is the test's source, so the two cannot drift.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The daemon's address in the quick start: the git remote names port 2222.
constexpr int kGitPort = 2222;

// section is the text under a "## " heading up to the next one.
std::string section(const std::string& text, const std::string& heading) {
  auto at = text.find("\n## " + heading + "\n");
  if (at == std::string::npos) return "";
  at += heading.size() + 5;
  auto end = text.find("\n## ", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// fenced is the body of the first ```sh block.
std::string fenced(const std::string& text) {
  auto start = text.find("```sh\n");
  if (start == std::string::npos) return "";
  start += 6;
  auto end = text.find("\n```", start);
  return end == std::string::npos ? "" : text.substr(start, end - start + 1);
}

bool loopbackPortFree(int port) {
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

TEST(QuickStartTest, TheReadmeCommandsWorkOnAFreshHome) {
  std::string readme = testkit::ReadFile(std::string(STAVELIN_SOURCE_DIR) + "/README.md");
  std::string quick = section(readme, "Quick start");
  ASSERT_FALSE(quick.empty()) << "README has no Quick start section";
  // The first terminal runs the daemon the way make run does.
  ASSERT_NE(quick.find("\n    make run\n"), std::string::npos) << quick;
  std::string makefile = testkit::ReadFile(std::string(STAVELIN_SOURCE_DIR) + "/Makefile");
  ASSERT_NE(makefile.find("\tscripts/run.sh $(BUILD)/cmd/stavelin/stavelin $(DATA)\n"),
            std::string::npos);
  ASSERT_NE(makefile.find("DATA ?= ./data\n"), std::string::npos);
  std::string block = fenced(quick);
  ASSERT_FALSE(block.empty()) << quick;
  if (!loopbackPortFree(kGitPort)) GTEST_SKIP() << "127.0.0.1:" << kGitPort << " is taken";

  testkit::TempDir dir;
  std::string work = dir.Sub("stavelin");  // the checkout: build/ and, once run, data/
  std::string home = dir.Sub("home");
  ASSERT_TRUE(base::MkdirAll(work + "/build/cmd/stavelin", 0755));
  ASSERT_TRUE(base::MkdirAll(home, 0700));
  ASSERT_EQ(
      ::symlink(testkit::StavelinBin().c_str(), (work + "/build/cmd/stavelin/stavelin").c_str()),
      0);
  // The API of the daemon must not clash with other tests that run at the same time.
  testkit::WriteFile(work + "/data/config.json", json{{"apiPort", testkit::FreePort()}}.dump(),
                     0600);

  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.Install("curl");
  fakes.SetTable("curl", {{"rules", json::array()}, {"default", {{"exit", 7}, {"stdout", "000"}}}});
  fakes.Answer("curl", "http_code.* http://127\\.0\\.0\\.1:[0-9]+/", 0, "200");
  fakes.Answer("curl", "/api/http/routers", 0, R"([{"name":"hello@docker"}])");
  json rules = json::array();
  rules.push_back(
      {{"match", "^build "}, {"exit", 0}, {"stdout", "Successfully built 0123456789ab\n"}});
  rules.push_back({{"match", "^save "}, {"exit", 0}});
  rules.push_back(
      {{"match", "^run --rm -v stavelin-trivy-cache"}, {"exit", 0}, {"stdout", "Total: 0\n"}});
  rules.push_back({{"match", "^image inspect hello:"}, {"exit", 0}, {"stdout", "[{}]\n"}});
  rules.push_back({{"match", "^inspect -f \\{\\{json \\.Config\\.ExposedPorts\\}\\} hello:"},
                   {"exit", 0},
                   {"stdout", "{\"8080/tcp\":{}}\n"}});
  rules.push_back({{"match", "^images "}, {"exit", 0}, {"stdout", ""}});
  fakes.SetTable("docker", {{"rules", rules}, {"stateful", true}});
  fakes.UsePath();

  testkit::Process daemon({testkit::StavelinBin(), "daemon", "-addr",
                           "127.0.0.1:" + std::to_string(kGitPort), "-data", "./data"},
                          {}, work);
  ASSERT_TRUE(daemon.WaitForOutput("git server listening on")) << daemon.Output();

  // The newcomer's own ssh would ask about the host key; here it is taken on first sight, and
  // ssh is pointed at the fresh home (ssh takes its home from the user database, not $HOME).
  testkit::WriteFile(dir.Sub("ssh_config"),
                     "Host *\n  IdentityFile " + home +
                         "/.ssh/id_ed25519\n  IdentitiesOnly yes\n"
                         "  BatchMode yes\n  StrictHostKeyChecking accept-new\n"
                         "  UserKnownHostsFile " +
                         dir.Sub("known_hosts") + "\n");
  std::vector<std::string> env{"HOME=" + home, "GIT_SSH_COMMAND=ssh -F " + dir.Sub("ssh_config")};
  auto ran = base::Run(base::Command{.argv = {"sh", "-eu", "-c", block},
                                     .extra_env = env,
                                     .dir = work,
                                     .combined = true,
                                     .timeout = 120s});
  ASSERT_TRUE(ran.ok()) << ran.out << "\n--- daemon:\n" << daemon.Output();
  EXPECT_TRUE(
      std::regex_search(ran.out, std::regex("authorized me \\(SHA256:[A-Za-z0-9+/]{43}\\)\n")))
      << ran.out;
  EXPECT_NE(ran.out.find("created app \"hello\" — push with:"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("stavelin: building "), std::string::npos) << ran.out;
  std::smatch listing;
  ASSERT_TRUE(std::regex_search(
      ran.out, listing, std::regex("\nhello\t(deploying|running)\thello\\.apps\\.local\tlocal\n")))
      << ran.out;
  // Then the build log, as the push hook wrote it.
  EXPECT_TRUE(std::string(listing.suffix())
                  .starts_with("building with Dockerfile\nSuccessfully built 0123456789ab\n"))
      << ran.out;

  // Once the deploy is done the listing says so.
  auto listed = [&] {
    return base::Run(
               base::Command{.argv = {"build/cmd/stavelin/stavelin", "apps", "list"}, .dir = work})
        .out;
  };
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return listed() == "hello\trunning\thello.apps.local\tlocal\n"; }, 60s))
      << listed() << "\n--- daemon:\n"
      << daemon.Output();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace stavelin
