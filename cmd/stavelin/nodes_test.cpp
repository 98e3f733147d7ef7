#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/stavelin/commands.h"
#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/node_key.h"
#include "internal/hcloud/hcloud.h"
#include "internal/hcloud/test_support.h"
#include "internal/nodes/ops.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/sshd.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

TEST(NodesGrammarTest, UsageLines) {
  const std::string add_usage =
      "error: usage: stavelin nodes add [-data dir] [--port n] [--http-port n] [--https-port n] "
      "[--public-ip ip] [--reserved] <name> <user@host>\n";
  CheckUsageCases({
      {{"nodes"},
       1,
       "error: usage: stavelin nodes <add|create|delete|list|remove> [-data dir] [name address] "
       "[--port n]\n"},
      // A flag after the names is two more positional words.
      {{"nodes", "add", "web", "root@10.0.0.2", "--port", "2200"}, 1, add_usage},
      {{"nodes", "create"},
       1,
       "error: usage: stavelin nodes create [-data dir] [--type cpx22] [--location fsn1] <name>\n"},
      {{"nodes", "delete"}, 1, "error: usage: stavelin nodes delete [-data dir] <name>\n"},
      {{"nodes", "remove", "a", "b"},
       1,
       "error: usage: stavelin nodes remove [-data dir] <name>\n"},
      {{"nodes", "frob"}, 1, "error: unknown nodes subcommand \"frob\"\n"},
      {{"nodes", "add", "--port", "ssh", "web", "root@h"},
       2,
       "invalid value \"ssh\" for flag -port: parse error\nUsage of nodes add:\n"},
  });
}

TEST(NodesGrammarTest, MachineOperationUsageLines) {
  const std::string power =
      "error: usage: stavelin nodes power [-data dir] <name|control> on|off\n";
  const std::string scale =
      "error: usage: stavelin nodes scale [-data dir] <name|control> --to <type> [--disk]\n";
  const std::string update = "error: usage: stavelin nodes update [-data dir] <name|control>\n";
  const std::string reboot = "error: usage: stavelin nodes reboot [-data dir] <name|control>\n";
  CheckUsageCases({
      {{"nodes", "power", "web"}, 1, power},
      {{"nodes", "power", "web", "up"}, 1, power},
      {{"nodes", "power", "web", "on", "now"}, 1, power},
      {{"nodes", "scale", "web"}, 1, scale},
      // The flag after the name is two more positional words, and -to stays empty.
      {{"nodes", "scale", "web", "--to", "cpx32"}, 1, scale},
      {{"nodes", "scale", "--disk", "web"}, 1, scale},
      {{"nodes", "update"}, 1, update},
      {{"nodes", "update", "a", "b"}, 1, update},
      // No announcement before the word count is right.
      {{"nodes", "reboot"}, 1, reboot},
      {{"nodes", "power", "--nope", "web", "on"},
       2,
       "flag provided but not defined: -nope\nUsage of nodes power:\n"},
  });
}

class NodesTest : public CommandTest {};

TEST_F(NodesTest, RemoveAndListWithoutAnySSH) {
  EXPECT_EQ(Run({"nodes", "list"}).out, "");
  EXPECT_EQ(Run({"nodes", "status"}).out, "");
  Ran ghost = Run({"nodes", "remove", "ghost"});
  EXPECT_EQ(ghost.status, 1);
  EXPECT_EQ(ghost.err, "error: no such node ghost\n");
  EXPECT_FALSE(base::Exists(data_ + "/nodes.json"));

  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"a","address":"root@10.0.0.2","port":22},)"
                     R"({"name":"b","address":"10.0.0.3","port":2200}])",
                     0600);
  EXPECT_EQ(Run({"nodes", "list", "extra"}).out, "a\troot@10.0.0.2:22\nb\t10.0.0.3:2200\n");
  Ran removed = Run({"nodes", "remove", "a"});
  EXPECT_EQ(removed.status, 0) << removed;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(Run({"nodes", "list"}).out, "b\t10.0.0.3:2200\n");
}

TEST_F(NodesTest, AddRefusesNamesThatTheAPIRefusesBeforeAnySSH) {
  // A scan would answer, so only the name stops these.
  testkit::FakeBin fakes;
  fakes.Install("ssh-keyscan");
  fakes.Install("ssh");
  fakes.SetTable("ssh-keyscan", {{"default", {{"stdout", "10.0.0.2 ssh-ed25519 AAAA\n"}}}});
  fakes.UsePath();
  struct Case {
    std::string name, err;
  } cases[] = {
      {"control", "error: node name \"control\" names the control node\n"},
      {"local", "error: node name \"local\" names the control node\n"},
      {"Web1",
       "error: invalid node name \"Web1\" (lowercase letters, digits and dashes, at most 63)\n"},
      {"w_1",
       "error: invalid node name \"w_1\" (lowercase letters, digits and dashes, at most 63)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = Run({"nodes", "add", c.name, "root@10.0.0.2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(fakes.Calls("ssh-keyscan").empty());
  EXPECT_TRUE(fakes.Calls("ssh").empty());
  EXPECT_FALSE(base::Exists(data_ + "/nodes.json"));
}

// The machine operations reach a registered node through ssh, a fake here that answers as the
// node would; the control node is never driven, since that would be this machine.
TEST_F(NodesTest, UpdateAndRebootReachTheNodeAndPowerNeedsAToken) {
  testkit::FakeBin fakes;
  fakes.Install("ssh");
  fakes.UsePath();
  ASSERT_TRUE(base::MkdirAll(data_, 0700));
  ASSERT_TRUE(deploy::EnsureNodeKey(data_));
  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"web1","address":"root@10.0.0.2","port":22}])", 0600);

  fakes.SetTable("ssh", {{"default", {{"stdout", "Reading...\nREBOOT-REQUIRED\n"}}}});
  Ran updated = Run({"nodes", "update", "web1"});
  ASSERT_EQ(updated.status, 0) << updated;
  EXPECT_TRUE(updated.out.starts_with("updating packages on web1")) << updated.out;
  EXPECT_NE(updated.out.find("REBOOT REQUIRED"), std::string::npos) << updated.out;
  EXPECT_NE(testkit::ReadFile(data_ + "/reboot-required.json").find("web1"), std::string::npos);

  // The machine drops the connection as it goes down: still a started reboot.
  fakes.SetTable("ssh", {{"default", {{"exit", 255}}}});
  Ran rebooted = Run({"nodes", "reboot", "web1"});
  ASSERT_EQ(rebooted.status, 0) << rebooted;
  EXPECT_EQ(rebooted.out, "rebooting web1 — back in about a minute\n");
  EXPECT_EQ(testkit::ReadFile(data_ + "/reboot-required.json").find("web1"), std::string::npos);
  EXPECT_NE(fakes.Calls("ssh").back().Line().find("reboot"), std::string::npos);

  // A failure still follows the announcement.
  Ran ghost = Run({"nodes", "reboot", "ghost"});
  EXPECT_EQ(ghost.status, 1);
  EXPECT_EQ(ghost.out, "rebooting ghost — back in about a minute\n");
  EXPECT_EQ(ghost.err, "error: no such node \"ghost\" (stavelin nodes list)\n");

  for (const auto& words : std::vector<std::vector<std::string>>{
           {"nodes", "power", "web1", "off"}, {"nodes", "scale", "--to", "cpx32", "web1"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Ran r = Run(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: no Hetzner token: stavelin config set hcloudToken <token>\n");
  }
}

// A rescale or update of a machine that runs elsewhere (the daemon's, or another command's)
// holds the machine's lock: the command is refused before it reaches the node.
TEST_F(NodesTest, ScaleAndUpdateRefuseAMachineThatAnotherRunHolds) {
  testkit::FakeBin fakes;
  fakes.Install("ssh");
  fakes.SetTable("ssh", {{"default", {{"stdout", "up-to-date\n"}}}});
  fakes.UsePath();
  ASSERT_TRUE(base::MkdirAll(data_, 0700));
  ASSERT_TRUE(deploy::EnsureNodeKey(data_));
  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"web1","address":"root@10.0.0.2","port":22},)"
                     R"({"name":"web2","address":"root@10.0.0.3","port":22}])",
                     0600);
  auto held = nodes::LockMachine(data_, "web1");
  ASSERT_TRUE(held) << held.error().message;
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"nodes", "update", "web1"}, {"nodes", "scale", "--to", "cpx32", "web1"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Ran r = Run(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: a rescale or update of \"web1\" is already running\n");
  }
  EXPECT_TRUE(fakes.Calls("ssh").empty());

  Ran other = Run({"nodes", "update", "web2"});
  EXPECT_EQ(other.status, 0) << other;
  held->Unlock();
  Ran freed = Run({"nodes", "update", "web1"});
  EXPECT_EQ(freed.status, 0) << freed;
  EXPECT_EQ(freed.out,
            "updating packages on web1 (this can take a few minutes)…\nweb1: up-to-date\n");
}

// The cloud stand-in runs in this process, so the handler does too.
TEST_F(NodesTest, PowerOnReachesTheNodesServer) {
  hcloud::testing::FakeHetzner cloud;
  hcloud::SetDefaultBaseURL(cloud.URL());
  const int64_t id = cloud.AddServer({.name = "w", .ip = "198.51.100.7", .status = "off"});
  ASSERT_TRUE(
      secrets::Set(data_, std::string(secrets::kReservedSet), {{"HCLOUD_TOKEN", "hc-token"}}));
  testkit::WriteFile(data_ + "/nodes.json",
                     R"([{"name":"web1","address":"root@10.0.0.2","port":22,)"
                     R"("publicIP":"198.51.100.7"}])",
                     0600);
  ::testing::internal::CaptureStdout();
  auto r = cmd::runNodes({"power", "-data", data_, "web1", "on"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  hcloud::SetDefaultBaseURL("");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out, "powered on web1 (198.51.100.7)\n");
  EXPECT_EQ(cloud.Servers().at(id).status, "running");
}

TEST_F(NodesTest, CreateWithoutACloudTokenIsRefused) {
  Ran r = Run({"nodes", "create", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no Hetzner token: stavelin config set hcloudToken <token>\n");
  EXPECT_FALSE(base::Exists(data_ + "/nodes.json"));
}

// A private sshd on loopback is the deploy node; docker on it is a fake.
class NodesSSHTest : public CommandTest {
 protected:
  void SetUp() override {
    if (!testkit::LoopbackSSHD::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_TRUE(base::MkdirAll(data_, 0700));
    auto keys = deploy::EnsureNodeKey(data_);
    ASSERT_TRUE(keys) << keys.error().message;
    node_fakes_.Install("docker");
    ASSERT_EQ(sshd_.Start(dir_.Sub("sshd"), {.authorized_key = testkit::ReadFile(keys->pub),
                                             .path_first = node_fakes_.BinDir()}),
              "");
    port_ = sshd_.Port();
    fingerprint_ = sshd_.Fingerprint();
    address_ = sshd_.Login();
  }
  void TearDown() override { sshd_.Stop(); }

  testkit::FakeBin node_fakes_;
  testkit::LoopbackSSHD sshd_;
  int port_ = 0;
  std::string address_;
  std::string fingerprint_;
};

TEST_F(NodesSSHTest, AddPinsTheHostKeyAndStatusReportsTheNode) {
  std::string port = std::to_string(port_);
  Ran wrong = Run({"nodes", "add", "--port", port, "--host-key", "SHA256:not-it", "n1", address_});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("error: host key fingerprint mismatch for 127.0.0.1:" + port))
      << wrong.err;
  EXPECT_EQ(Run({"nodes", "list"}).out, "");

  Ran added = Run({"nodes", "add", "--port", port, "--host-key", fingerprint_, "--public-ip",
                   "203.0.113.5", "n1", address_});
  ASSERT_EQ(added.status, 0) << added;
  EXPECT_EQ(added.out, "added node \"n1\" (" + address_ + ":" + port + ")\n");
  EXPECT_EQ(Run({"nodes", "list"}).out, "n1\t" + address_ + ":" + port + "\n");
  EXPECT_NE(testkit::ReadFile(data_ + "/nodes.json").find("203.0.113.5"), std::string::npos);

  EXPECT_EQ(Run({"nodes", "status"}).out, "n1\t" + address_ + "\tok\tapps: -\n");
  testkit::WriteFile(data_ + "/apps/shop.json", "{\"node\": \"n1\"}\n", 0600);
  testkit::WriteFile(data_ + "/apps/blog.json", "{\"node\": \"n1\"}\n", 0600);
  node_fakes_.SetTable("docker",
                       {{"rules", nlohmann::json::array({{{"match", "^info"}, {"exit", 1}}})}});
  EXPECT_EQ(Run({"nodes", "status"}).out, "n1\t" + address_ + "\tdocker down\tapps: blog,shop\n");

  sshd_.Stop();
  EXPECT_EQ(Run({"nodes", "status"}).out, "n1\t" + address_ + "\tUNREACHABLE\tapps: blog,shop\n");
}

}  // namespace
}  // namespace stavelin::clitest
