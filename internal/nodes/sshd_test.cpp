// A real OpenSSH server on 127.0.0.1 as the node, with two host keys and the fake docker first
// on the remote PATH.
#include "internal/testkit/sshd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/node_key.h"
#include "internal/nodes/nodes.h"
#include "internal/state/nodes.h"
#include "internal/testkit/testkit.h"

namespace stavelin::nodes {
namespace {

using nlohmann::json;

class NodeSSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::LoopbackSSHD::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_TRUE(base::MkdirAll(data(), 0700));
    auto keys = deploy::EnsureNodeKey(data());
    ASSERT_TRUE(keys) << keys.error().message;
    keys_ = *keys;
    fakes_.Install("docker");
    ASSERT_EQ(sshd_.Start(dir_.Sub("sshd"), {.authorized_key = testkit::ReadFile(keys_.pub),
                                             .path_first = fakes_.BinDir(),
                                             .host_key_types = {"ed25519", "ecdsa"}}),
              "");
    port_ = sshd_.Port();
    node_ = state::Node{.Name = "n1", .Address = sshd_.Login(), .Port = port_};
  }

  // The server goes with the fixture, on every path out of a test.
  void TearDown() override { sshd_.Stop(); }

  std::string data() const { return dir_.Sub("data"); }

  // fingerprint is a host key's "SHA256:..." as ssh-keygen -l prints it.
  std::string fingerprint(const std::string& type) { return sshd_.Fingerprint(type); }

  std::vector<std::string> knownHosts() {
    if (!base::Exists(data() + "/known_hosts")) return {};
    std::vector<std::string> lines;
    for (auto& l : base::Split(testkit::ReadFile(data() + "/known_hosts"), "\n"))
      if (!l.empty()) lines.push_back(l);
    return lines;
  }

  std::vector<state::Node> registered() {
    auto n = state::LoadNodes(data());
    EXPECT_TRUE(n);
    return n ? *n : std::vector<state::Node>{};
  }

  testkit::TempDir dir_;
  testkit::FakeBin fakes_;
  deploy::NodeKeyPaths keys_;
  testkit::LoopbackSSHD sshd_;
  int port_ = 0;
  state::Node node_;
};

TEST_F(NodeSSHTest, AFingerprintPinsExactlyTheKeyItNames) {
  const std::string ed = fingerprint("ed25519");
  const std::string ec = fingerprint("ecdsa");
  ASSERT_TRUE(ed.starts_with("SHA256:")) << ed;
  const std::string where = "127.0.0.1:" + std::to_string(port_);

  // The digest alone is a part of the fingerprint, and no match.
  const std::string partial = ed.substr(7);
  auto r = Add(data(), node_, partial);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("host key fingerprint mismatch for " + where +
                                            ": got 256 SHA256:"))
      << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(", want " + partial)) << r.error().message;
  EXPECT_NE(r.error().message.find(ed), std::string::npos);
  EXPECT_NE(r.error().message.find(ec), std::string::npos);
  EXPECT_TRUE(knownHosts().empty());
  EXPECT_TRUE(registered().empty());

  // The right one keeps only its own key, and that key is what ssh then checks.
  ASSERT_TRUE(Add(data(), node_, ec));
  auto lines = knownHosts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("[127.0.0.1]:" + std::to_string(port_) + " ecdsa-sha2-nistp256 "))
      << lines[0];
  ASSERT_EQ(registered().size(), 1u);
  EXPECT_EQ(registered()[0], node_);
}

TEST_F(NodeSSHTest, WithoutAFingerprintEveryKeyIsKeptAndAgainOnEachRegistration) {
  ASSERT_TRUE(
      state::AddNode(data(), state::Node{.Name = "other", .Address = "10.0.0.9", .Port = 22}));
  ASSERT_TRUE(Add(data(), node_, ""));
  EXPECT_EQ(knownHosts().size(), 2u);
  // Registering again appends the keys again and replaces the record where it stands.
  state::Node again = node_;
  again.HTTPPort = 8081;
  ASSERT_TRUE(
      state::AddNode(data(), state::Node{.Name = "last", .Address = "10.0.0.10", .Port = 22}));
  ASSERT_TRUE(Add(data(), again, ""));
  EXPECT_EQ(knownHosts().size(), 4u);
  auto nodes = registered();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1], again);
  auto info = base::Stat(data() + "/known_hosts");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
}

TEST_F(NodeSSHTest, AFailedLoginKeepsTheKeysAndRegistersNothing) {
  sshd_.Authorize("");
  auto r = Add(data(), node_, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("cannot reach " + node_.Address + " over ssh: "))
      << r.error().message;
  EXPECT_NE(r.error().message.find("Permission denied"), std::string::npos) << r.error().message;
  EXPECT_TRUE(
      r.error().message.ends_with("\n(install " + keys_.pub + " on the node's authorized_keys)"))
      << r.error().message;
  EXPECT_EQ(knownHosts().size(), 2u);
  EXPECT_TRUE(registered().empty());
}

TEST_F(NodeSSHTest, StatusesCheckEveryNodeAtOnce) {
  ASSERT_TRUE(Add(data(), node_, ""));
  // A node whose Docker does not answer, and one that no one listens for.
  state::Node no_docker = node_;
  no_docker.Name = "n2";
  ASSERT_TRUE(state::AddNode(data(), no_docker));
  state::Node gone{.Name = "gone", .Address = "127.0.0.1", .Port = testkit::FreePort()};
  ASSERT_TRUE(state::AddNode(data(), gone));
  ASSERT_TRUE(base::MkdirAll(data() + "/apps", 0700));
  testkit::WriteFile(data() + "/apps/web.json", R"({"node":"n1"})", 0600);
  testkit::WriteFile(data() + "/apps/api.json", R"({"node":"gone"})", 0600);
  auto st = Statuses(data());
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(st->size(), 3u);
  EXPECT_EQ((*st)[0].Node, node_);
  EXPECT_TRUE((*st)[0].Reachable);
  EXPECT_TRUE((*st)[0].Docker);
  EXPECT_EQ((*st)[0].Apps, std::vector<std::string>{"web"});
  EXPECT_EQ((*st)[0].Error, "");
  EXPECT_GE((*st)[0].DiskPct, 1);
  EXPECT_FALSE((*st)[0].DiskAvail.empty());
  EXPECT_EQ((*st)[1].Node.Name, "n2");
  EXPECT_TRUE((*st)[1].Docker);
  EXPECT_TRUE((*st)[1].Apps.empty());
  EXPECT_EQ(base::json::Write(base::json::ToJSON((*st)[2])),
            R"({"node":{"name":"gone","address":"127.0.0.1","port":)" + std::to_string(gone.Port) +
                R"(},"reachable":false,"docker":false,"apps":["api"],"error":"ssh unreachable"})");

  // Docker that does not answer: reachable, no docker, and the disk still read.
  fakes_.Answer("docker", "^info$", 1, "", "Cannot connect to the Docker daemon\n");
  st = Statuses(data());
  ASSERT_TRUE(st);
  EXPECT_TRUE((*st)[0].Reachable);
  EXPECT_FALSE((*st)[0].Docker);
  EXPECT_EQ((*st)[0].Error, "docker unreachable");
  EXPECT_FALSE((*st)[0].DiskAvail.empty());
}

TEST_F(NodeSSHTest, ANodeThatHangsIsCutOffAtItsLimit) {
  ASSERT_TRUE(Add(data(), node_, ""));
  // docker info never returns on this node; the limit ends it. The limit leaves the SSH
  // handshake on a loaded two-core machine seconds to spare, and still ends well before docker.
  fakes_.SetTable("docker", {{"rules", json::array({{{"match", "^info$"}, {"sleep_ms", 30000}}})}});
  const auto started = std::chrono::steady_clock::now();
  auto st = Statuses(data(), StatusOptions{.node_limit = std::chrono::seconds(8)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->size(), 1u);
  EXPECT_TRUE((*st)[0].Reachable);
  EXPECT_FALSE((*st)[0].Docker);
  EXPECT_EQ((*st)[0].Error, "docker unreachable");
}

}  // namespace
}  // namespace stavelin::nodes
