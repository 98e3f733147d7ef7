#include "internal/apps/placement.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/testkit/testkit.h"

namespace stavelin::apps {
namespace {

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with alpha registered; the DNS test adds beta itself.
    ASSERT_TRUE(state::AddNode(
        data_.Path(), state::Node{.Name = "alpha", .Address = "root@10.0.0.7", .Port = 2222}));
  }
  void defaultNode(const std::string& node) {
    // SaveConfig writes a whole fresh Config, so any public IP from an earlier call is reset.
    state::Config cfg;
    cfg.DefaultNode = node;
    ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg));
  }
  void settings(const std::string& text) { testkit::WriteFile(data_.Sub("apps/web.json"), text); }
  // The key and known_hosts are expected directly under the data directory.
  [[nodiscard]] deploy::Deployer alphaDeployer() const {
    return deploy::Deployer{.Host = "root@10.0.0.7",
                            .Port = 2222,
                            .KeyPath = data_.Sub("node_key"),
                            .KnownHosts = data_.Sub("known_hosts")};
  }

  testkit::TempDir data_;
};

void expectPlacement(const base::Result<Placement>& got, const Placement& want) {
  // ASSERT returns only from this helper, printing the placement error; the calling test keeps
  // running.
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->Node, want.Node);
  EXPECT_EQ(got->Control, want.Control);
  EXPECT_EQ(got->Deployer.Host, want.Deployer.Host);
  EXPECT_EQ(got->Deployer.Port, want.Deployer.Port);
  EXPECT_EQ(got->Deployer.KeyPath, want.Deployer.KeyPath);
  EXPECT_EQ(got->Deployer.KnownHosts, want.Deployer.KnownHosts);
}

TEST_F(PlacementTest, PlaceAppFollowsSettingsThenDefaultNode) {
  const Placement alpha{.Node = "alpha", .Deployer = alphaDeployer(), .Control = false};
  // "own node over the default" shows that a non-empty "node" such as "local" beats the default.
  // "a node of the wrong type" fails even with a default set, because a parse error is not a
  // missing node. "control" is an unknown node here.
  struct Case {
    std::string name;
    std::string settings;  // empty: no settings file
    std::string default_node;
    std::optional<Placement> want;  // nullopt: the error below
    std::string error;
  } cases[] = {
      {"no settings, no default", "", "", Placement{}, ""},
      {"own node", R"({"node":"alpha"})", "", alpha, ""},
      {"own node over the default", R"({"node":"local"})", "alpha", Placement{}, ""},
      {"default node", R"({"port":3000})", "alpha", alpha, ""},
      {"other keys of the wrong type", R"({"node":"alpha","port":"8080","kind":7})", "", alpha, ""},
      {"default under keys of the wrong type", R"({"port":"8080"})", "alpha", alpha, ""},
      {"a node of the wrong type", R"({"node":5})", "alpha", std::nullopt,
       "parsing apps/web.json: json: cannot unmarshal number 5 into field Config.node of type "
       "string"},
      {"default local", "", "local", Placement{}, ""},
      {"unknown own node", R"({"node":"ghost"})", "", std::nullopt,
       R"(app assigned to unknown node "ghost")"},
      {"unknown default", "", "ghost", std::nullopt, R"(app assigned to unknown node "ghost")"},
      {"control is a node name here", R"({"node":"control"})", "", std::nullopt,
       R"(app assigned to unknown node "control")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing apps/ makes an empty settings string mean that there is no file at all.
    ASSERT_TRUE(base::RemoveAll(data_.Sub("apps")));
    if (!c.settings.empty()) settings(c.settings);
    defaultNode(c.default_node);
    auto got = PlaceApp(data_.Path(), "web");
    if (c.want) {
      expectPlacement(got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST_F(PlacementTest, PlaceAppReturnsTheSettingsError) {
  // The file is unparsable JSON, so the whole "parsing apps/web.json: " prefix must lead the
  // error.
  settings("{not json");
  auto got = PlaceApp(data_.Path(), "web");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("parsing apps/web.json: ")) << got.error().message;
  // A configuration that cannot be loaded leaves the app on the control node.
  testkit::WriteFile(data_.Sub("config.json"), "[");
  // Without this, the settings error from above would fail first and hide the fallback to the
  // control node.
  ASSERT_TRUE(base::RemoveAll(data_.Sub("apps")));
  expectPlacement(PlaceApp(data_.Path(), "web"), Placement{});
}

TEST_F(PlacementTest, NodeKeyIsMadeOnFirstNeedOnly) {
  // No settings and no saved configuration, so the app lands on the control node and no key is
  // needed.
  expectPlacement(PlaceApp(data_.Path(), "web"), Placement{});
  EXPECT_FALSE(base::Exists(data_.Sub("node_key")));
  settings(R"({"node":"alpha"})");
  expectPlacement(PlaceApp(data_.Path(), "web"),
                  Placement{.Node = "alpha", .Deployer = alphaDeployer(), .Control = false});
  EXPECT_TRUE(base::Exists(data_.Sub("node_key")));
}

TEST_F(PlacementTest, PlaceNode) {
  const Placement alpha{.Node = "alpha", .Deployer = alphaDeployer(), .Control = false};
  // All three control names give the empty Placement without consulting alpha's registry entry.
  for (const std::string node : {"", "local", "control"}) {
    SCOPED_TRACE(node);
    expectPlacement(PlaceNode(data_.Path(), node), Placement{});
  }
  expectPlacement(PlaceNode(data_.Path(), "alpha"), alpha);
  auto unknown = PlaceNode(data_.Path(), "ghost");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, R"(no such node "ghost" (stavelin nodes list))");
  // The control node needs nothing read: a broken registry does not stop it.
  testkit::WriteFile(data_.Sub("nodes.json"), "{");
  expectPlacement(PlaceNode(data_.Path(), "control"), Placement{});
  // A registered name has to be looked up, so the broken registry fails it.
  EXPECT_FALSE(PlaceNode(data_.Path(), "alpha").has_value());
}

// The records of an app's hosts follow the node the app is assigned to; without a token no
// address is looked at, so a broken registry does not keep the hosts from being mapped locally.
TEST_F(PlacementTest, DNSPointingFollowsTheAppsNode) {
  const std::string data = data_.Path();
  // Beta carries its own public IP, while alpha has none.
  ASSERT_TRUE(state::AddNode(
      data, state::Node{.Name = "beta", .Address = "root@10.0.0.8", .PublicIP = "203.0.113.8"}));
  auto config = [&](const std::string& public_ip, const std::string& default_node) {
    state::Config cfg;
    cfg.PublicIP = public_ip;
    cfg.DefaultNode = default_node;
    ASSERT_TRUE(state::SaveConfig(data, cfg));
  };
  // No secrets are set yet, so the token reads as empty. Even with a public IP available, only the
  // token is checked here.
  config("198.51.100.1", "");
  auto no_token = DNSPointing(data, "web");
  ASSERT_TRUE(no_token.token);
  EXPECT_EQ(*no_token.token, "");

  // DNSPointing reads this value as the reserved CFAPIToken.
  ASSERT_TRUE(secrets::Set(data, "_stavelin", {{"CF_API_TOKEN", "cf-token"}}));
  // "unregistered node" still gets the configuration's address, where PlaceApp would fail.
  // "settings that do not parse" falls back to default beta. "nowhere" has alpha with no address
  // and no configured public IP, so the ip carries TargetIP's error.
  struct Case {
    std::string label;
    std::string settings;      // empty: no settings file
    std::string default_node;  // of the configuration
    std::string public_ip;     // of the configuration
    std::string want;          // the address, or the error
    bool ok;
  } cases[] = {
      {"own node", R"({"port":3000,"node":"beta"})", "", "198.51.100.1", "203.0.113.8", true},
      {"default node", "", "beta", "198.51.100.1", "203.0.113.8", true},
      {"local over the default", R"({"node":"local"})", "beta", "198.51.100.1", "198.51.100.1",
       true},
      {"node without address", R"({"node":"alpha"})", "", "198.51.100.1", "198.51.100.1", true},
      {"unregistered node", R"({"node":"ghost"})", "", "198.51.100.1", "198.51.100.1", true},
      {"no settings, no default", "", "", "198.51.100.1", "198.51.100.1", true},
      {"settings that do not parse", R"({"node": )", "beta", "198.51.100.1", "203.0.113.8", true},
      {"nowhere", R"({"node":"alpha"})", "", "",
       "no public IP for dns records: stavelin config set publicIP <ip>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared on every case so that the settings of one case cannot reach the next.
    ASSERT_TRUE(base::RemoveAll(data_.Sub("apps")));
    if (!c.settings.empty()) settings(c.settings);
    config(c.public_ip, c.default_node);
    auto at = DNSPointing(data, "web");
    ASSERT_TRUE(at.token) << at.token.error().message;
    EXPECT_EQ(*at.token, "cf-token");
    if (c.ok) {
      ASSERT_TRUE(at.ip) << at.ip.error().message;
      EXPECT_EQ(*at.ip, c.want);
    } else {
      ASSERT_FALSE(at.ip);
      EXPECT_EQ(at.ip.error().message, c.want);
    }
  }

  // What cannot be read stands in the pointing, for the registration to report.
  testkit::WriteFile(data_.Sub("nodes.json"), "{");
  settings(R"({"node":"beta"})");
  // The token is still read; only the node lookup for beta fails, and it lands in ip.
  EXPECT_FALSE(DNSPointing(data, "web").ip);
  testkit::WriteFile(data_.Sub("config.json"), R"({"publicIP": 7})");
  // A publicIP of the wrong type makes LoadConfig fail. The configuration is read first, so the
  // token itself carries the error.
  EXPECT_FALSE(DNSPointing(data, "web").token);
}

}  // namespace
}  // namespace stavelin::apps
