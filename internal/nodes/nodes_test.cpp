#include "internal/nodes/nodes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/node_key.h"
#include "internal/gitserver/repos.h"
#include "internal/nodes/nodes_internal.h"
#include "internal/state/nodes.h"
#include "internal/testkit/testkit.h"

namespace stavelin::nodes {
namespace {

using Strings = std::vector<std::string>;

class NodesTest : public ::testing::Test {
 protected:
  NodesTest() {
    (void)base::MkdirAll(data(), 0700);  // checked by every test through what it reads
    fakes.Install("docker");
    fakes.Install("ssh");
    fakes.Install("ssh-keyscan");
    fakes.UsePath();
  }
  std::string data() const { return dir.Sub("data"); }
  void app(const std::string& name, const std::string& text) {
    (void)base::MkdirAll(dir.Sub("data/apps"), 0700);
    testkit::WriteFile(dir.Sub("data/apps/" + name + ".json"), text, 0600);
  }
  testkit::TempDir dir;
  testkit::FakeBin fakes;
};

TEST(CheckNameTest, TheControlNodesWordsAndTheAppNameRule) {
  struct Case {
    std::string name, error;
  } cases[] = {
      {"web1", ""},
      {"controller", ""},
      {std::string(kControl), "node name \"control\" names the control node"},
      {"local", "node name \"local\" names the control node"},
      {"", "invalid node name \"\" (lowercase letters, digits and dashes, at most 63)"},
      {"Web1", "invalid node name \"Web1\" (lowercase letters, digits and dashes, at most 63)"},
      {"../w", "invalid node name \"../w\" (lowercase letters, digits and dashes, at most 63)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = CheckName(c.name);
    EXPECT_EQ(ok.has_value(), c.error.empty());
    if (!ok) {
      EXPECT_EQ(ok.error().message, c.error);
    }
  }
  // Nor can an app take them.
  for (const char* word : {kControl, "local"}) {
    EXPECT_TRUE(gitserver::ReservedAppName(word).kinds & gitserver::kReservedWord) << word;
  }
}

TEST(HumanBytesTest, WholeMebibytesBelowAGibibyteThenWholeGibibytes) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0M"},
      {1048575, "0M"},
      {536870912, "512M"},
      {1073741823, "1023M"},
      {1073741824, "1G"},
      {1610612736, "1G"},
      {12ull * 1073741824 + 5, "12G"},
  };
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(internal::humanBytes(n), want);
  }
}

TEST(ParseDfTest, APercentageAndOneWord) {
  struct Case {
    std::string out;
    bool ok;
    int pct;
    std::string avail;
  };
  const std::vector<Case> cases = {
      {"23%   12G\n", true, 23, "12G"}, {" 100% 0", true, 100, "0"}, {"5% 980M", true, 5, "980M"},
      {"Use% Avail", false, 0, ""},     {"23 12G", false, 0, ""},    {"23%", false, 0, ""},
      {"23% 12G extra", false, 0, ""},  {"", false, 0, ""},          {"x% 1G", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    int pct = 0;
    std::string avail;
    EXPECT_EQ(internal::parseDf(c.out, pct, avail), c.ok);
    EXPECT_EQ(pct, c.pct);
    EXPECT_EQ(avail, c.avail);
  }
}

TEST_F(NodesTest, AssignedAppsFollowTheNodeKeyInFileOrder) {
  app("web", R"({"node":"n1","port":8080})");
  app("api", R"({"node":"n1"})");
  app("db", R"({"node":"n2"})");
  app("local", R"({"node":""})");
  app("none", R"({"port":3000})");
  app("broken", R"({"node":)");
  app("wrong", R"({"node":7})");
  auto got = internal::assignedApps(data());
  EXPECT_EQ(got, (std::map<std::string, Strings>{{"n1", {"api", "web"}}, {"n2", {"db"}}}));
  EXPECT_TRUE(internal::assignedApps(dir.Sub("missing")).empty());
}

TEST_F(NodesTest, DeployerForNameAndDockerPrune) {
  ASSERT_TRUE(state::AddNode(
      data(), state::Node{.Name = "n1", .Address = "deploy@10.0.0.5", .Port = 2200}));

  auto control = internal::deployerForName(data(), "control");
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->IsLocal());
  // "control" reads nothing: no node key is made for it.
  EXPECT_FALSE(base::Exists(dir.Sub("data/node_key")));

  auto n1 = internal::deployerForName(data(), "n1");
  ASSERT_TRUE(n1) << n1.error().message;
  EXPECT_EQ(n1->Host, "deploy@10.0.0.5");
  EXPECT_EQ(n1->Port, 2200);
  EXPECT_EQ(n1->KeyPath, data() + "/node_key");
  EXPECT_EQ(n1->KnownHosts, data() + "/known_hosts");

  for (const std::string name : {"ghost", "", "local"}) {
    SCOPED_TRACE(name);
    auto missing = internal::deployerForName(data(), name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no such node \"" + name + "\" (stavelin nodes list)");
  }

  // The prune on the control node runs docker here; an unknown node runs nothing.
  fakes.Answer("docker", "^system prune -f$", 0,
               "Deleted Images:\nTotal reclaimed space: 1.2GB\n\n");
  auto pruned = DockerPrune(data(), "control");
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(*pruned, "Deleted Images:\nTotal reclaimed space: 1.2GB");
  auto ghost = DockerPrune(data(), "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message, "no such node \"ghost\" (stavelin nodes list)");
  EXPECT_EQ(fakes.Calls("docker").size(), 1u);
  EXPECT_TRUE(fakes.Calls("ssh").empty());

  // On a node the prune goes through ssh; its failure carries the output.
  fakes.Answer("ssh", "", 1, "", "Cannot connect to the Docker daemon\n");
  auto failed = DockerPrune(data(), "n1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "docker prune on n1: Cannot connect to the Docker daemon");
  const auto calls = fakes.Calls("ssh");
  ASSERT_EQ(calls.size(), 1u);
  const auto& argv = calls[0].argv;
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[argv.size() - 3], "--");
  EXPECT_EQ(argv[argv.size() - 2], "deploy@10.0.0.5");
  EXPECT_EQ(argv.back(), "docker 'system' 'prune' '-f'");
}

TEST_F(NodesTest, AddRefusesAddressesThatCouldReadAsOptions) {
  for (const std::string address : {"-oProxyCommand=touch /tmp/x", "root@-oProxyCommand=x", "",
                                    "a b", "root@", "@host", "host\nname"}) {
    SCOPED_TRACE(address);
    auto r = Add(data(), state::Node{.Name = "n1", .Address = address, .Port = 22}, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("invalid node address ")) << r.error().message;
  }
  EXPECT_TRUE(fakes.Calls("ssh-keyscan").empty());
  EXPECT_TRUE(fakes.Calls("ssh").empty());
  EXPECT_FALSE(base::Exists(dir.Sub("data/known_hosts")));
}

TEST_F(NodesTest, AddScansWithTheRecordedPortAndStopsWhenNothingIsScanned) {
  struct Case {
    std::string name;
    int exit;
    std::string out;
  };
  const std::vector<Case> cases = {{"fails", 1, ""},
                                   {"prints nothing", 0, ""},
                                   {"only comments", 0, "# 10.0.0.5:22 SSH-2.0-OpenSSH_9.6\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.ClearCalls("ssh-keyscan");
    fakes.SetTable("ssh-keyscan", {{"rules", nlohmann::json::array()},
                                   {"default", {{"exit", c.exit}, {"stdout", c.out}}}});
    auto r = Add(data(), state::Node{.Name = "n1", .Address = "10.0.0.5", .Port = 0}, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot scan host key of 10.0.0.5:0");
    ASSERT_EQ(fakes.Calls("ssh-keyscan").size(), 1u);
    EXPECT_EQ(fakes.Calls("ssh-keyscan")[0].argv, (Strings{"-p", "0", "--", "10.0.0.5"}));
  }
  EXPECT_TRUE(fakes.Calls("ssh").empty());
  auto nodes = state::LoadNodes(data());
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());
}

TEST(PinnedLinesTest, OnlyTheWholeFingerprintOfAScannedKeyMatches) {
  testkit::TempDir dir;
  std::string scanned = "# 10.0.0.5:22 SSH-2.0-OpenSSH_9.6\n";
  std::map<std::string, std::string> fp;
  for (const std::string type : {"ed25519", "ecdsa"}) {
    auto made = base::RunCombined({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", dir.Sub(type)});
    ASSERT_TRUE(made.ok()) << made.out;
    auto words = base::Fields(testkit::ReadFile(dir.Sub(type + ".pub")));
    scanned += "10.0.0.5 " + words[0] + " " + words[1] + "\n";
    auto printed = base::RunCombined({"ssh-keygen", "-lf", dir.Sub(type + ".pub")});
    ASSERT_TRUE(printed.ok()) << printed.out;
    fp[type] = base::Fields(printed.out)[1];
  }
  const std::string ed = fp["ed25519"];
  ASSERT_TRUE(ed.starts_with("SHA256:")) << ed;
  const auto lines = base::Split(scanned, "\n");

  struct Case {
    std::string want;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {ed, {lines[1] + "\n"}},
      {fp["ecdsa"], {lines[2] + "\n"}},
      {ed.substr(7), {}},                 // the digest alone
      {ed.substr(0, ed.size() - 1), {}},  // a prefix
      {ed + "x", {}},                     // longer
      {"sha256:" + ed.substr(7), {}},     // another spelling
      {"SHA256:", {}},
      {"256", {}},  // another word of the line
      {"10.0.0.5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got;
    auto kept = internal::pinnedLines(scanned, c.want, got);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, c.kept);
    EXPECT_NE(got.find(ed), std::string::npos) << got;
    EXPECT_NE(got.find(fp["ecdsa"]), std::string::npos) << got;
  }

  // A line that is no key cannot be fingerprinted.
  std::string got;
  auto bad = internal::pinnedLines("10.0.0.5 ssh-ed25519 notbase64\n", ed, got);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("fingerprinting scanned host key: exit status "))
      << bad.error().message;
}

TEST_F(NodesTest, StatusesOfNoNodesAndOfABrokenRegistry) {
  auto none = Statuses(dir.Sub("missing"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  testkit::WriteFile(dir.Sub("data/nodes.json"), "{", 0600);
  EXPECT_FALSE(Statuses(data()));
}

TEST_F(NodesTest, ANodeKeyThatCannotBeMadeMarksEveryNodeAndRunsNothing) {
  // A folder where the public half belongs: no file can be renamed over it, not even by root
  // (EISDIR), so the pair is never put in place.
  ASSERT_TRUE(state::AddNode(data(), state::Node{.Name = "n1", .Address = "10.0.0.5", .Port = 22}));
  app("web", R"({"node":"n1"})");
  ASSERT_EQ(::mkdir((data() + "/node_key.pub").c_str(), 0700), 0);
  auto st = Statuses(data());
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(base::Exists(data() + "/node_key"));
  ASSERT_EQ(st->size(), 1u);
  EXPECT_EQ(
      base::json::Write(base::json::ToJSON((*st)[0])),
      R"({"node":{"name":"n1","address":"10.0.0.5","port":22},"reachable":false,"docker":false,"apps":["web"],"error":"node key unavailable"})");
  EXPECT_TRUE(fakes.Calls("ssh").empty());
}

TEST(LocalDiskTest, ReadsTheFileSystemOfTheDataDirectory) {
  testkit::TempDir dir;
  const Disk d = LocalDisk(dir.Path());
  EXPECT_GE(d.UsedPct, 0);
  EXPECT_LE(d.UsedPct, 100);
  EXPECT_FALSE(d.Avail.empty());
  EXPECT_TRUE(d.Avail.ends_with("M") || d.Avail.ends_with("G")) << d.Avail;
  const Disk missing = LocalDisk(dir.Sub("no/such/folder"));
  EXPECT_EQ(missing.UsedPct, 0);
  EXPECT_EQ(missing.Avail, "");
}

}  // namespace
}  // namespace stavelin::nodes
