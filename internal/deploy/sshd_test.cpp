// A real OpenSSH server on 127.0.0.1 as a deploy node, with the fake docker and curl first on
// the remote PATH.
#include "internal/testkit/sshd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/node_key.h"
#include "internal/testkit/fake_docker.h"
#include "internal/testkit/testkit.h"

namespace stavelin::deploy {
namespace {

using nlohmann::json;

class NodeOverSSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::LoopbackSSHD::Available()) GTEST_SKIP() << "no sshd";

    ASSERT_TRUE(base::MkdirAll(dir_.Sub("data"), 0700));
    auto keys = EnsureNodeKey(dir_.Sub("data"));
    ASSERT_TRUE(keys) << keys.error().message;
    keys_ = *keys;

    fakes_.Install("docker");
    fakes_.SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
    fakes_.Install("curl");
    fakes_.SetTable("curl",
                    {{"rules", json::array()}, {"default", {{"exit", 7}, {"stdout", "000"}}}});

    ASSERT_EQ(sshd_.Start(dir_.Sub("sshd"), {.authorized_key = testkit::ReadFile(keys_.pub),
                                             .path_first = fakes_.BinDir()}),
              "");
    const int port = sshd_.Port();
    std::string host_pub = sshd_.HostKeyPub();
    testkit::WriteFile(dir_.Sub("known_hosts"),
                       "[127.0.0.1]:" + std::to_string(port) + " " + host_pub, 0600);
    node_ = Deployer{.Host = sshd_.Login(),
                     .Port = port,
                     .KeyPath = keys_.key,
                     .KnownHosts = dir_.Sub("known_hosts")};
  }

  // The server goes with the fixture, on every path out of a test.
  void TearDown() override { sshd_.Stop(); }

  json containers() {
    return json::parse(
        testkit::ReadFile(testkit::FakeDockerStateFile(fakes_.StateDir())))["containers"];
  }

  testkit::TempDir dir_;
  testkit::FakeBin fakes_;
  NodeKeyPaths keys_;
  testkit::LoopbackSSHD sshd_;
  Deployer node_;
};

TEST_F(NodeOverSSHTest, ValuesArriveUnchangedWithTheNodeKey) {
  const std::string odd = "it's \"a\" $HOME `id` \\ x  y $(true)";
  auto cmd = node_.Docker({"run", "-d", "--name", "odd", "--label", "v=" + odd, "img"});
  ASSERT_TRUE(cmd) << cmd.error().message;
  cmd->combined = true;
  auto ran = base::Run(*cmd);
  ASSERT_TRUE(ran.ok()) << ran.out << "\n" << sshd_.Output();
  auto calls = fakes_.Calls("docker");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"run", "-d", "--name", "odd", "--label", "v=" + odd, "img"}));

  auto sh = node_.SSHRun("printf %s " + base::ShellQuote(odd));
  ASSERT_TRUE(sh);
  auto printed = base::Run(*sh);
  ASSERT_TRUE(printed.ok()) << printed.err;
  EXPECT_EQ(printed.out, odd);

  // A failing remote command's status comes back through ssh.
  auto failing = node_.SSHRun("exit 3");
  ASSERT_TRUE(failing);
  EXPECT_EQ(base::Run(*failing).exit.code, 3);

  // The key the node accepted is the pair OpenSSH derives from node_key.
  auto derived = base::RunCombined({"ssh-keygen", "-y", "-f", keys_.key});
  ASSERT_TRUE(derived.ok()) << derived.out;
  auto fields = base::Fields(derived.out);
  ASSERT_GE(fields.size(), 2u);
  EXPECT_EQ(fields[0] + " " + fields[1] + "\n", testkit::ReadFile(keys_.pub));
}

TEST_F(NodeOverSSHTest, UnknownHostKeyIsRefused) {
  testkit::WriteFile(dir_.Sub("empty_known_hosts"), "", 0600);
  Deployer stranger = node_;
  stranger.KnownHosts = dir_.Sub("empty_known_hosts");
  auto cmd = stranger.SSHRun("true");
  ASSERT_TRUE(cmd);
  auto ran = base::Run(*cmd);
  EXPECT_EQ(ran.exit.code, 255);
  EXPECT_NE(ran.err.find("Host key verification failed"), std::string::npos) << ran.err;
}

TEST_F(NodeOverSSHTest, DeployOnTheNodeProbesOnTheAppNetworkWithAPrivateEnvFile) {
  fakes_.Answer("curl", "http_code.* http://172\\.18\\.0\\.[0-9]+:8080/health$", 0, "200");
  fakes_.Answer("curl", "/api/http/routers/web@docker", 0,
                R"({"name":"web@docker","provider":"docker"})");
  Spec spec{.App = "web",
            .Image = "localhost:5000/web:abc",
            .Port = 8080,
            .Env = {{"QUOTE", "it's \"x\""}, {"DOLLAR", "$HOME and $(id)"}, {"BLANKS", "a  b "}},
            .AppsDomain = "apps.local",
            .HealthPath = "/health"};
  const DeployOptions fast{.health_tries = 2,
                           .health_pause = std::chrono::milliseconds(0),
                           .route_checks = 1,
                           .route_checks_after_restart = 1,
                           .route_pause = std::chrono::milliseconds(0),
                           .retire_pause = std::chrono::milliseconds(0)};
  std::ostringstream out;
  auto addr = node_.Deploy(out, spec, fast);
  ASSERT_TRUE(addr) << addr.error().message << "\n" << out.str();
  EXPECT_EQ(*addr, "127.0.0.1:32768");
  EXPECT_NE(out.str().find("deploy: healthy (200 at http://172.18.0.2:8080/health)\n"),
            std::string::npos)
      << out.str();

  auto c = containers();
  ASSERT_EQ(c.size(), 1u);
  const json& env_file = c[0]["Fake"]["EnvFiles"][0];
  const std::string path = env_file["Path"];
  EXPECT_TRUE(path.starts_with("/tmp/stavelin-env-web-")) << path;
  EXPECT_EQ(path.size(), std::string("/tmp/stavelin-env-web-").size() + 10) << path;
  EXPECT_EQ(env_file["Mode"], "0600");
  EXPECT_EQ(env_file["Text"], "BLANKS=a  b \nDOLLAR=$HOME and $(id)\nQUOTE=it's \"x\"\n");
  EXPECT_FALSE(base::Exists(path));

  // A failed run removes the file as well.
  fakes_.Answer("docker", "^run ", 125, "",
                "docker: Error response from daemon: pull access denied.\n");
  fakes_.ClearCalls("docker");
  addr = node_.Deploy(out, spec, fast);
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().message, "docker run: exit status 125");
  std::string failed_path;
  for (const auto& call : fakes_.Calls("docker")) {
    for (size_t i = 0; i + 1 < call.argv.size(); ++i)
      if (call.argv[0] == "run" && call.argv[i] == "--env-file") failed_path = call.argv[i + 1];
  }
  ASSERT_TRUE(failed_path.starts_with("/tmp/stavelin-env-web-")) << failed_path;
  EXPECT_NE(failed_path, path);
  EXPECT_FALSE(base::Exists(failed_path));
  EXPECT_EQ(containers().size(), 1u);
}

}  // namespace
}  // namespace stavelin::deploy
