// The README's quick start on a real Docker engine: the same command block as the fake-docker
// test, through sh in a fresh home, with the daemon started as `make run` starts it on an engine
// that answers. The push builds and starts the app for real; it must then answer on the address
// its build log gives, and `apps list` must show it running. scripts/with-dockerd.sh starts the
// engine (DOCKER_HOST) and imports the offline base image (STAVELIN_TEST_BASE_IMAGE); nothing
// can be pulled there, so the README's base image is that image under the README's name. Only
// the daemon has DOCKER_HOST: the README's commands run as in a second terminal, where the
// machine's default socket leads to the daemon's engine, as `make run` leaves it. The daemon
// must reach the app on the loopback address where the engine publishes it, so it runs on the
// machine's network on a port of its own; the README's commands run in a network of their own,
// where the git remote's port 2222 leads to it, so the case runs beside a serving `make run`.
// Requests go only to 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <regex>

#include "cmd/stavelin/testing/engine_test_support.h"
#include "cmd/stavelin/testing/quickstart_test_support.h"
#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How long the deploy after the push may take to show the app running: the health wait alone
// gives up after 60 probes a second apart.
constexpr auto kDeployLimit = 150s;

using enginetest::Docker;
using enginetest::EnvVar;

// removeApp clears the engine of the quick start app's containers and images.
void removeApp() {
  auto ids = Docker({"ps", "-aq", "--filter", "label=stavelin.app=hello"});
  for (const auto& id : base::Fields(ids.out)) (void)Docker({"rm", "-f", id});  // best effort
  auto tags = Docker({"images", "hello", "--format", "{{.Repository}}:{{.Tag}}"});
  for (const auto& tag : base::Fields(tags.out)) (void)Docker({"rmi", "-f", tag});  // the same
}

TEST(QuickStartEngineTest, TheReadmeDeploysAnAppThatAnswers) {
  const std::string base_image = EnvVar("STAVELIN_TEST_BASE_IMAGE");
  // Never the machine's own engine: the test removes the app's containers and images freely.
  ASSERT_FALSE(EnvVar("DOCKER_HOST").empty() || base_image.empty())
      << "the engine tests need their own engine: run them under scripts/with-dockerd.sh";
  auto version = Docker({"version", "--format", "{{.Server.Version}}"});
  ASSERT_TRUE(version.ok()) << version.out << version.err;

  std::string block = quickstart::Fenced(quickstart::ReadmeSection());
  ASSERT_FALSE(block.empty()) << "README has no quick start command block";
  // The app's Dockerfile starts from a public image; the engine here has the offline one only.
  std::smatch from;
  ASSERT_TRUE(std::regex_search(block, from, std::regex(R"(FROM ([^\s\\]+))"))) << block;
  const std::string readme_image = from[1].str();
  const bool tagged = !Docker({"image", "inspect", readme_image}).ok();
  if (tagged) {
    ASSERT_TRUE(Docker({"tag", base_image, readme_image}).ok());
  }
  removeApp();

  quickstart::Newcomer newcomer;
  // Ports of our own, in case an ingress ever starts; no backup containers.
  ASSERT_NO_FATAL_FAILURE(newcomer.Prepare(json{{"apiPort", testkit::FreePort()},
                                                {"httpPort", testkit::FreePort()},
                                                {"httpsPort", testkit::FreePort()},
                                                {"backupHour", -1}}));
  // The daemon runs as the newcomer, on the engine DOCKER_HOST names (as `make run` leaves it).
  // The second terminal has no DOCKER_HOST: its commands find that engine on the machine's
  // default socket, where `make run` has a private engine listen too.
  const std::string host = EnvVar("DOCKER_HOST");
  ASSERT_TRUE(host.starts_with("unix://")) << host;
  newcomer.DefaultDockerSocket(host.substr(7));
  std::unique_ptr<testkit::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(
      newcomer.StartDaemonBeside(testkit::FreePort(), {"HOME=" + newcomer.Home()}, daemon));
  ASSERT_TRUE(daemon->WaitForOutput("git server listening on", 60s)) << daemon->Output();
  EXPECT_EQ(daemon->Output().find("no Docker engine reachable"), std::string::npos)
      << daemon->Output();

  auto ran = newcomer.Run(block, 300s);
  ASSERT_TRUE(ran.ok()) << ran.out << "\n--- daemon:\n" << daemon->Output();
  quickstart::ExpectKeyAppAndPush(ran.out);
  // The image was built for real, from the README's Dockerfile.
  EXPECT_NE(ran.out.find("Successfully built "), std::string::npos) << ran.out;
  EXPECT_TRUE(std::regex_search(
      ran.out, std::regex("\nhello\t(deploying|running)\thello\\.apps\\.local\tlocal\n")))
      << ran.out;

  auto listed = [&] { return newcomer.Stavelin({"apps", "list"}).out; };
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return listed() == "hello\trunning\thello.apps.local\tlocal\n"; }, kDeployLimit))
      << listed() << "\n--- daemon:\n"
      << daemon->Output() << "\n--- build log:\n"
      << newcomer.Stavelin({"apps", "logs", "hello"}).out;

  // The build log ends with the app's direct address; the page there is the one the README wrote.
  auto logs = newcomer.Stavelin({"apps", "logs", "hello"});
  ASSERT_TRUE(logs.ok()) << logs.out << logs.err;
  std::smatch live;
  ASSERT_TRUE(
      std::regex_search(logs.out, live, std::regex(R"(\nlive on http://(127\.0\.0\.1:\d+) )")))
      << logs.out;
  httplib::Client client("http://" + live[1].str());
  client.set_connection_timeout(2s);
  client.set_read_timeout(2s);
  auto res = client.Get("/");
  ASSERT_TRUE(res) << "no answer from " << live[1].str();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, testkit::ReadFile(newcomer.Home() + "/hello/index.html"));
  EXPECT_EQ(Docker({"inspect", "-f", "{{.State.Running}}", "app-hello"}).out, "true\n");

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
  removeApp();
  if (tagged) (void)Docker({"rmi", readme_image});  // only the name goes; the base image stays
}

}  // namespace
}  // namespace stavelin
