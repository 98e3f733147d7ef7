/*
 * Tests the deploy settings and cleanup steps against fake docker and ssh binaries on PATH and a
 * temporary data directory. The cases cover appConfig defaults and errors, prepareDeploy's
 * assembled inputs and its error prefixes for worker and rollback, image pruning, and removing
 * copies on other nodes.
 */
#include "internal/pipeline/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "internal/base/files.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/testkit/testkit.h"

namespace stavelin::pipeline {
namespace {

using nlohmann::json;

// Each test gets a fresh data directory and a fake docker found first on PATH. settings writes
// apps/web.json, and exposes answers only the exact inspect command for image web:abc.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.UsePath();
  }
  void settings(const std::string& text) { testkit::WriteFile(data_.Sub("apps/web.json"), text); }
  void exposes(const std::string& ports) {
    // Anchored, with braces and dots escaped, so only that exact argument list gets the ports.
    fakes_.Answer("docker", R"(^image inspect -f \{\{json \.Config\.ExposedPorts\}\} web:abc$)", 0,
                  ports + "\n");
  }

  testkit::TempDir data_;
  testkit::FakeBin fakes_;
};

TEST_F(SettingsTest, AppConfigDefaultsAndRules) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string exposed;
    DeploySettings want;
  };
  // A missing file is nullopt, and an empty exposed string means inspect gets no answer. want is
  // compared with ==, so fields it does not name must equal the struct defaults.
  std::vector<Case> cases = {
      {"no file: defaults and the image's port",
       std::nullopt,
       R"({"8080/tcp":{}})",
       {.Port = 8080}},
      {"lowest tcp port of several",
       std::nullopt,
       R"({"9000/tcp":{},"53/udp":{},"3000/tcp":{}})",
       {.Port = 3000}},
      {"own port wins", R"({"port":5000})", "", {.Port = 5000}},
      {"health path gets its slash; zero limits keep defaults",
       R"({"port":1,"healthPath":"status","memoryMB":0,"pidsLimit":-3})",
       "",
       {.Port = 1, .HealthPath = "/status"}},
      {"limits and node",
       R"({"port":80,"memoryMB":1024,"pidsLimit":64,"node":"n1","dockerfile":"x/Dockerfile","jobs":[]})",
       "",
       {.Port = 80, .Node = "n1", .MemoryMB = 1024, .PidsLimit = 64, .Dockerfile = "x/Dockerfile"}},
      {"worker has no port", R"({"kind":"worker","port":8080})", "", {.Port = 0, .Kind = "worker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveFile(data_.Sub("apps/web.json"));
    // Clears docker's answers so no earlier case's ports carry over.
    fakes_.SetTable("docker", json{{"rules", json::array()}});
    if (c.file) settings(*c.file);
    if (!c.exposed.empty()) exposes(c.exposed);
    auto got = appConfig(data_.Path(), "web", "web:abc");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// Compared by prefix, because decode errors carry detail after it.
TEST_F(SettingsTest, AppConfigErrors) {
  state::Config cfg;
  struct Case {
    std::string name;
    std::string file;
    std::string default_node;
    std::string exposed;
    std::string want;
  } cases[] = {
      {"bad JSON", "{", "", "", "parsing apps/web.json: "},
      {"wrong type", R"({"port":"80"})", "", "",
       "parsing apps/web.json: json: cannot unmarshal string"},
      {"health path with a quote", R"({"port":1,"healthPath":"/a\"b"})", "", "",
       R"(invalid healthPath "/a\"b" in apps/web.json (path characters only))"},
      {"health path with a blank", R"({"port":1,"healthPath":"a b"})", "", "",
       R"(invalid healthPath "a b" in apps/web.json (path characters only))"},
      {"unknown default node", R"({"port":1})", "ghost", "",
       R"(defaultNode "ghost" is not a registered node (stavelin nodes add, or config set defaultNode ""))"},
      {"reserved default node", R"({"port":1})", "db", "",
       "defaultNode \"db\" is reserved (no app deploys) \u2014 pick another node"},
      {"image without a tcp port", "{}", "", R"({"53/udp":{}})",
       R"(unknown container port for web: set apps/web.json to {"port": <port>})"},
      {"image without ports at all", "{}", "", "null",
       R"(unknown container port for web: set apps/web.json to {"port": <port>})"},
  };
  // Reserved node "db" is registered once and serves the reserved default node case.
  ASSERT_TRUE(state::AddNode(
      data_.Path(), state::Node{.Name = "db", .Address = "root@10.0.0.5", .Reserved = true}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is saved in every case, so the default node is empty except in the two
    // cases that set it.
    cfg.DefaultNode = c.default_node;
    ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg));
    fakes_.SetTable("docker", json{{"rules", json::array()}});
    settings(c.file);
    if (!c.exposed.empty()) exposes(c.exposed);
    auto got = appConfig(data_.Path(), "web", "web:abc");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
  }
  // With this default every docker call exits 1. The expected message holds only the exit status,
  // not stderr.
  fakes_.SetTable("docker", json{{"rules", json::array()},
                                 {"default", {{"exit", 1}, {"stderr", "no such image"}}}});
  cfg.DefaultNode = "";
  ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg));
  settings("{}");
  auto missing = appConfig(data_.Path(), "web", "web:abc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "inspecting image \"web:abc\": exit status 1");

  // A settings file that cannot be read is no app without settings: deployed with the defaults,
  // an app placed on a node would land on the control node, and its copy on its own node would
  // be stopped as an old one.
  const std::string path = data_.Sub("apps/web.json");
  // The settings path becomes a link to a missing file: the file is present but cannot be opened,
  // so appConfig must fail rather than fall back to the defaults.
  const std::string gone = data_.Sub("unmounted/web.json");
  ASSERT_TRUE(base::RemoveFile(path));
  ASSERT_EQ(::symlink(gone.c_str(), path.c_str()), 0);
  auto unreadable = appConfig(data_.Path(), "web", "web:abc");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message,
            "open " + path + ": symbolic link to " + gone + ", which is missing");
}

// Node n1 listens on port 2222. The ACME email plus a CF_API_TOKEN in the _stavelin set turn TLS
// on with no installed certificate, and one domain of kind app becomes the route host.
TEST_F(SettingsTest, PrepareDeployReadsEverythingTheDeployNeeds) {
  ASSERT_TRUE(state::AddNode(data_.Path(),
                             state::Node{.Name = "n1", .Address = "root@10.0.0.1", .Port = 2222}));
  state::Config cfg;
  cfg.ACMEEmail = "ops@example.com";
  cfg.AppsDomain = "apps.example.com";
  ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg));
  ASSERT_TRUE(secrets::Set(data_.Path(), "_stavelin", {{"CF_API_TOKEN", "cf"}}));
  ASSERT_TRUE(secrets::Set(data_.Path(), "web", {{"A", "1"}}));
  testkit::WriteFile(data_.Sub("domains.json"),
                     R"({"web":[{"host":"shop.example.com","kind":"app"}]})");
  settings(R"({"port":8080,"node":"n1"})");
  auto in = prepareDeploy(data_.Path(), "web", "web:abc", StepContext::kWorker);
  ASSERT_TRUE(in.has_value()) << in.error().message;
  EXPECT_EQ(in->settings.Node, "n1");
  // The target Deployer carries the node's address and port.
  EXPECT_EQ(in->target.Host, "root@10.0.0.1");
  EXPECT_EQ(in->target.Port, 2222);
  EXPECT_TRUE(in->tls.TLS);
  EXPECT_FALSE(in->tls.CustomCert);
  // The image passed in, registry prefix included, becomes the spec's image unchanged.
  auto spec = deploySpec("web", "reg:5000/web:abc", *in);
  EXPECT_EQ(spec.Image, "reg:5000/web:abc");
  EXPECT_EQ(spec.Port, 8080);
  EXPECT_EQ(spec.AppsDomain, "apps.example.com");
  EXPECT_EQ(spec.Domains, std::vector<std::string>{"shop.example.com"});
  EXPECT_EQ(spec.Env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_TRUE(spec.TLS);
}

// The worker names the step that failed; a rollback hands the error on as it came.
TEST_F(SettingsTest, PrepareDeployErrorsCarryTheWorkersStepOnly) {
  // Each case breaks one file in a fresh directory where every other file is valid, and gives the
  // prefix each context should show.
  struct Case {
    std::string name;
    std::string path, text;  // the file broken for the case
    std::string worker_prefix, rollback_prefix;
  } cases[] = {
      {"variables", "env/web.age", "not age", "loading env: ", ""},
      {"configuration", "config.json", "[", "loading config: ", ""},
      {"reserved set", "env/_stavelin.age", "not age", "loading stavelin secrets: ", ""},
      {"domains", "domains.json", "{", "loading domains: ", "loading domains: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir fresh;
    ASSERT_TRUE(base::MkdirAll(fresh.Sub("apps"), 0700));
    testkit::WriteFile(fresh.Sub("apps/web.json"), R"({"port":8080})");
    ASSERT_TRUE(secrets::Set(fresh.Path(), "web", {}));
    ASSERT_TRUE(base::MkdirAll(fresh.Sub("env"), 0700));
    // Written after secrets::Set, so in the variables case it overwrites the valid env/web.age.
    testkit::WriteFile(fresh.Sub(c.path), c.text);
    auto worker = prepareDeploy(fresh.Path(), "web", "web:abc", StepContext::kWorker);
    auto rollback = prepareDeploy(fresh.Path(), "web", "web:abc", StepContext::kNone);
    ASSERT_FALSE(worker.has_value());
    ASSERT_FALSE(rollback.has_value());
    EXPECT_TRUE(worker.error().message.starts_with(c.worker_prefix)) << worker.error().message;
    // Same underlying error in both contexts: the worker's message is its prefix plus the
    // rollback's message with the rollback's prefix removed. For domains both prefixes are
    // "loading domains: ".
    EXPECT_EQ(worker.error().message,
              c.worker_prefix + rollback.error().message.substr(c.rollback_prefix.size()));
    EXPECT_TRUE(rollback.error().message.starts_with(c.rollback_prefix))
        << rollback.error().message;
    // For the three unwrapped steps, the rollback error carries no step name at all.
    if (c.rollback_prefix.empty()) {
      EXPECT_FALSE(rollback.error().message.starts_with("loading ")) << rollback.error().message;
    }
  }
}

TEST_F(SettingsTest, PruneKeepsNewestTaggedImagesOfTheApp) {
  // latest, the blank line and web-api are passed over. web:s6, s5, s4, reg:5000/web:s3 and s2
  // fill the five kept, which leaves s1 and s0.
  fakes_.Answer("docker", "^images --format", 0,
                "web:latest\nweb:s6\nweb-api:x1\nweb:s5\nweb:s4\nreg:5000/"
                "web:s3\nweb:s2\nweb:s1\n\nweb:s0\n");
  std::ostringstream w;
  // The zero Deployer runs docker locally.
  pruneImages(deploy::Deployer{}, "web", 5, w);
  EXPECT_EQ(w.str(), "pruning old image web:s1\npruning old image web:s0\n");
  std::vector<std::string> removed;
  for (const auto& c : fakes_.Calls("docker")) {
    if (c.argv[0] == "rmi") removed.push_back(c.Line());
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"rmi -f web:s1", "rmi -f web:s0"}));
}

// n1 is the target and ssh to n2 is refused with exit 255. The local rm says "No such container"
// yet exits 0.
TEST_F(SettingsTest, StopOtherCopiesOnEveryOtherNode) {
  ASSERT_TRUE(state::AddNode(data_.Path(), state::Node{.Name = "n1", .Address = "root@10.0.0.1"}));
  ASSERT_TRUE(state::AddNode(data_.Path(), state::Node{.Name = "n2", .Address = "root@10.0.0.2"}));
  fakes_.Install("ssh");
  fakes_.Answer("ssh", "10\\.0\\.0\\.2", 255, "",
                "ssh: connect to host 10.0.0.2 port 22: Connection refused\n");
  // With --force the client warns about a missing container and still exits 0.
  fakes_.Answer("docker", "^rm -f app-web$", 0, "",
                "Error response from daemon: No such container: app-web\n");
  std::ostringstream w;
  // The local miss prints nothing and n1 is skipped, so only n2's failure is reported, using ssh's
  // stderr.
  stopOtherCopies(data_.Path(), "web", state::Node{.Name = "n1"}, w);
  EXPECT_EQ(w.str(),
            "cleanup: could not remove app-web on n2: ssh: connect to host 10.0.0.2 port 22: "
            "Connection refused\n");
  ASSERT_EQ(fakes_.Calls("ssh").size(), 1u) << "the target node itself is left alone";

  std::ostringstream local;
  // ssh is no longer refused. With no target the local container is left alone, and both nodes
  // report a stopped copy.
  fakes_.SetTable("ssh", json{{"rules", json::array()}});
  stopOtherCopies(data_.Path(), "web", std::nullopt, local);
  EXPECT_EQ(local.str(),
            "stopped previous copy of web on n1\nstopped previous copy of web on n2\n");
}

}  // namespace
}  // namespace stavelin::pipeline
