#include "internal/deploy/deployer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/env_file.h"
#include "internal/testkit/fake_docker.h"
#include "internal/testkit/testkit.h"

namespace stavelin::deploy {
namespace {

using Args = std::vector<std::string>;

// A docker with a container table, first on PATH.
struct StatefulDocker {
  testkit::FakeBin fakes;
  StatefulDocker() {
    fakes.Install("docker");
    fakes.SetTable("docker", {{"rules", nlohmann::json::array()}, {"stateful", true}});
    fakes.UsePath();
  }
  base::Outcome docker(Args args) {
    args.insert(args.begin(), "docker");
    return base::Run(base::Command{.argv = std::move(args), .combined = true});
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& c : fakes.Calls("docker")) out.push_back(c.Line());
    return out;
  }
};

TEST(DeployerTest, PreparedCommands) {
  const std::string docker_text = "docker 'inspect' 'app-web'";
  struct Case {
    std::string name;
    Deployer d;
    Args want_ssh;     // SSHRun("uptime")
    Args want_docker;  // Docker({"inspect", "app-web"})
  } cases[] = {
      {"control node", Deployer{}, {"sh", "-c", "uptime"}, {"docker", "inspect", "app-web"}},
      {"control node ignores the ssh fields",
       Deployer{.Port = 22, .KeyPath = "/k"},
       {"sh", "-c", "uptime"},
       {"docker", "inspect", "app-web"}},
      {"deploy node, every option",
       Deployer{.Host = "deploy@10.0.0.5",
                .Port = 2222,
                .KeyPath = "/d/node_key",
                .KnownHosts = "/d/known_hosts"},
       {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-i", "/d/node_key", "-o",
        "UserKnownHostsFile=/d/known_hosts", "-p", "2222", "--", "deploy@10.0.0.5", "uptime"},
       {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-i", "/d/node_key", "-o",
        "UserKnownHostsFile=/d/known_hosts", "-p", "2222", "--", "deploy@10.0.0.5", docker_text}},
      {"deploy node, no options",
       Deployer{.Host = "node1", .Port = -1},
       {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", "node1", "uptime"},
       {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", "node1", docker_text}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ssh = c.d.SSHRun("uptime");
    ASSERT_TRUE(ssh) << ssh.error().message;
    EXPECT_EQ(ssh->argv, c.want_ssh);
    auto docker = c.d.Docker({"inspect", "app-web"});
    ASSERT_TRUE(docker) << docker.error().message;
    EXPECT_EQ(docker->argv, c.want_docker);
    // The caller owns input, outputs and time limit.
    EXPECT_FALSE(docker->stdin_text.has_value());
    EXPECT_EQ(docker->stdout_writer, nullptr);
    EXPECT_EQ(docker->timeout.count(), 0);
  }

  // Every argument is one shell word on the node, quotes included.
  auto quoted = Deployer{.Host = "n"}.Docker({"run", "it's a $HOME"});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->argv.back(), "docker 'run' 'it'\\''s a $HOME'");
}

TEST(DeployerTest, NodeAddressMustBeAPlainDestination) {
  for (std::string good : {"root@10.0.0.5", "node-1.example.com", "deploy@host", "a@b@c", "::1"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(ValidNodeAddress(good));
  }
  for (std::string bad : {"-oProxyCommand=touch /tmp/x", "root@-oProxyCommand=x", "", "a b",
                          "root@host\n", "a\tb", "a\x7f", "@host", "root@"}) {
    SCOPED_TRACE(bad);
    auto checked = ValidNodeAddress(bad);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "invalid node address " + base::Quote(bad) + ": want [user@]host");
    if (bad.empty()) continue;  // no host is the control node
    auto cmd = Deployer{.Host = bad}.SSHRun("true");
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().message, checked.error().message);
    EXPECT_FALSE(Deployer{.Host = bad}.Docker({"ps"}));
  }
}

TEST(DeployerTest, ControlNodeHandsArgumentsToDockerUnchanged) {
  StatefulDocker fake;
  const std::string odd = "it's \"a\" $HOME `id` \\ and blanks";
  auto cmd = Deployer{}.Docker({"run", "-d", "--name", "odd", "--label", "v=" + odd, "img"});
  ASSERT_TRUE(cmd);
  auto ran = base::Run(*cmd);
  ASSERT_TRUE(ran.ok()) << ran.err;
  auto calls = fake.fakes.Calls("docker");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (Args{"run", "-d", "--name", "odd", "--label", "v=" + odd, "img"}));

  auto sh = Deployer{}.SSHRun("printf %s " + base::ShellQuote(odd));
  ASSERT_TRUE(sh);
  auto printed = base::Run(*sh);
  EXPECT_EQ(printed.out, odd);
}

TEST(DeployerTest, EnsureAppNetworkCreatesOnceAndLinksTheIngress) {
  StatefulDocker fake;
  const Deployer local;

  // No ingress on the node: the network is made, nothing is connected.
  // The look after the create finds a twin that another create may have made at that moment.
  ASSERT_TRUE(local.EnsureAppNetwork("web"));
  EXPECT_EQ(fake.lines(),
            (Args{"network inspect app-net-web", "network create app-net-web",
                  "network inspect app-net-web", "container inspect stavelin-traefik"}));

  ASSERT_TRUE(fake.docker({"run", "-d", "--name", "stavelin-traefik", "traefik:v3"}).ok());
  fake.fakes.ClearCalls("docker");
  ASSERT_TRUE(local.EnsureAppNetwork("web"));
  EXPECT_EQ(fake.lines(), (Args{"network inspect app-net-web", "container inspect stavelin-traefik",
                                "network connect app-net-web stavelin-traefik"}));
  auto nets = fake.docker({"inspect", "-f",
                           "{{(index .NetworkSettings.Networks \"app-net-web\").IPAddress}}",
                           "stavelin-traefik"});
  EXPECT_TRUE(nets.ok()) << nets.out;

  // Already connected: docker's "already exists" answer is success.
  auto again = local.ConnectService("web", "stavelin-traefik");
  EXPECT_TRUE(again) << again.error().message;

  // A container that is not on the node is skipped without a connect.
  fake.fakes.ClearCalls("docker");
  ASSERT_TRUE(local.ConnectService("web", "stavelin-postgres"));
  EXPECT_EQ(fake.lines(), (Args{"container inspect stavelin-postgres"}));
}

TEST(DeployerTest, NetworkFailuresCarryDockersOutput) {
  StatefulDocker fake;
  fake.fakes.Answer("docker", "^network create app-net-web$", 1, "",
                    "Error response from daemon: no space\n");
  auto created = Deployer{}.EnsureAppNetwork("web");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message,
            "creating app network \"app-net-web\": Error response from daemon: no space");

  fake.fakes.Answer("docker", "^network create stavelin-net$", 1, "",
                    "Error response from daemon: nope\n");
  auto shared = EnsureNetwork();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message,
            "creating docker network \"stavelin-net\": Error response from daemon: nope");

  // Connecting to a network that is not there is a real failure, unlike "already exists".
  ASSERT_TRUE(fake.docker({"run", "-d", "--name", "stavelin-traefik", "traefik:v3"}).ok());
  auto connected = Deployer{}.ConnectService("api", "stavelin-traefik");
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message,
            "connecting stavelin-traefik to app-net-api: Error response from daemon: network "
            "app-net-api not found");
}

// Two processes that start at once both look, see no network and create it; the engine refuses
// the second create, and that one must still succeed. The ingress and the services ensure the
// shared network through EnsureSharedNetwork too.
TEST(DeployerTest, NetworkMadeByAnotherProcessMeanwhileIsSuccess) {
  struct Case {
    std::string net;
    std::function<base::Result<>()> ensure;
  } cases[] = {
      {"app-net-web", [] { return Deployer{}.EnsureAppNetwork("web"); }},
      {"stavelin-net", [] { return EnsureNetwork(); }},
      {"stavelin-net", [] { return Deployer{}.EnsureSharedNetwork(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net);
    StatefulDocker fake;
    ASSERT_TRUE(fake.docker({"network", "create", c.net}).ok());
    fake.fakes.Answer("docker", "^network inspect " + c.net + "$", 1, "[]",
                      "Error response from daemon: network " + c.net + " not found\n", 1);
    fake.fakes.Answer(
        "docker", "^network create " + c.net + "$", 1, "",
        "Error response from daemon: network with name " + c.net + " already exists\n");
    auto r = c.ensure();
    EXPECT_TRUE(r) << r.error().message;
  }
}

// networksNamed lists the IDs of the fake engine's networks of a name, in ID order.
std::vector<std::string> networksNamed(StatefulDocker& fake, const std::string& name) {
  auto ls = fake.docker(
      {"network", "ls", "--no-trunc", "--filter", "name=^" + name + "$", "--format", "{{.ID}}"});
  auto ids = base::Fields(ls.out);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// racingCreates makes the first n creates of a missing network wait for each other and then
// each make one, as creates at the same moment can on an engine.
void racingCreates(StatefulDocker& fake, int n) {
  nlohmann::json table = fake.fakes.Table("docker");
  table["racing_network_creates"] = n;
  fake.fakes.SetTable("docker", table);
}

// Processes that find no network and make it at the same moment (the daemon, a command, another
// test) can each get one from the engine, which then finds none by the name. Every one of them
// succeeds all the same, and one network of the name is left, which a container joins by name.
TEST(DeployerTest, NetworksMadeAtTheSameMomentEndAsOne) {
  struct Case {
    std::string net;
    std::function<base::Result<>()> ensure;
  } cases[] = {
      {"app-net-web", [] { return Deployer{}.EnsureAppNetwork("web"); }},
      {"stavelin-net", [] { return EnsureNetwork(); }},
      {"stavelin-net", [] { return Deployer{}.EnsureSharedNetwork(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net);
    StatefulDocker fake;
    racingCreates(fake, 3);
    std::vector<base::Result<>> results(3);
    {
      std::vector<std::jthread> at_once;
      for (auto& r : results) at_once.emplace_back([&] { r = c.ensure(); });
    }
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
    EXPECT_EQ(networksNamed(fake, c.net).size(), 1u);
    auto joined = fake.docker({"run", "-d", "--name", "c", "--network", c.net, "img"});
    EXPECT_TRUE(joined.ok()) << joined.out;
  }
}

// An engine left with two networks of one name is mended where that is safe: the one that
// containers use is kept (else the one whose ID sorts first, which another process mending at
// the same time keeps too) and the other removed. When containers use both, nothing is removed
// and the error names them.
TEST(DeployerTest, TwoNetworksOfOneNameAreMadeOneOrNamed) {
  struct Case {
    std::string scene;
    int in_use;  // -1 none; 0 or 1 the network of that place in ID order; 2 both
  } scenes[] = {{"neither in use", -1},
                {"the first in use", 0},
                {"the second in use", 1},
                {"both in use", 2}};
  struct Net {
    std::string name;
    std::function<base::Result<>()> ensure;
    std::string prefix;
  } nets[] = {
      {"stavelin-net", [] { return EnsureNetwork(); }, "creating docker network \"stavelin-net\""},
      {"app-net-web", [] { return Deployer{}.EnsureAppNetwork("web"); },
       "creating app network \"app-net-web\""},
  };
  for (const auto& net : nets) {
    for (const auto& c : scenes) {
      SCOPED_TRACE(net.name + ", " + c.scene);
      StatefulDocker fake;
      racingCreates(fake, 2);
      std::jthread other([&] { (void)fake.docker({"network", "create", net.name}); });
      ASSERT_TRUE(fake.docker({"network", "create", net.name}).ok());
      other.join();
      const auto ids = networksNamed(fake, net.name);
      ASSERT_EQ(ids.size(), 2u);
      for (int i = 0; i < 2; ++i) {
        if (c.in_use != i && c.in_use != 2) continue;
        ASSERT_TRUE(fake.docker({"run", "-d", "--name", "user" + std::to_string(i), "--network",
                                 ids[static_cast<size_t>(i)], "img"})
                        .ok());
      }

      auto r = net.ensure();
      if (c.in_use == 2) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  net.prefix + ": 2 networks carry that name and containers use each of them (" +
                      ids[0].substr(0, 12) + ": user0; " + ids[1].substr(0, 12) +
                      ": user1); keep one and remove the others (docker network rm <id>)");
        EXPECT_EQ(networksNamed(fake, net.name), ids);
        continue;
      }
      EXPECT_TRUE(r) << r.error().message;
      const std::string kept = ids[c.in_use == 1 ? 1 : 0];
      EXPECT_EQ(networksNamed(fake, net.name), std::vector<std::string>{kept});
    }
  }
}

// What docker says of the containers on networks that share a name is read with its types
// checked: a name of another type (or no object at all) is an error that says so, where it threw
// out of the deploy; a network read as unused could be removed under its containers.
TEST(DeployerTest, ContainersOfNetworksThatShareANameAreReadWithTheirTypes) {
  struct Case {
    std::string name, containers, want;
  };
  const std::string prefix = "creating app network \"app-net-web\": looking at them: ";
  const std::vector<Case> cases = {
      {"a name as a number", R"({"c1":{"Name":7}})",
       prefix + "docker network inspect: json: cannot unmarshal number 7 into field "
                "deploy.networkUser.Name of type string"},
      {"a list", R"(["c1"])",
       prefix + "docker network inspect: json: cannot unmarshal array into the containers"},
      {"a null name is the container's ID", R"({"c1":{"Name":null}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeBin fakes;
    fakes.Install("docker");
    fakes.UsePath();
    fakes.Answer("docker", "^network inspect app-net-web$", 1, "",
                 "Error response from daemon: network app-net-web not found\n");
    fakes.Answer("docker", "^network ls ", 0, "aaa app-net-web\nbbb app-net-web\n");
    fakes.Answer("docker", "^network inspect -f ", 0, "aaa " + c.containers + "\nbbb null\n");
    base::Result<> r;
    EXPECT_NO_THROW(r = Deployer{}.EnsureAppNetwork("web"));
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message, c.want);
      continue;
    }
    // Read: aaa is the one in use and stays, bbb goes; the networks stay two in the fake, so
    // the create fails in the end with what docker said.
    bool removed_bbb = false;
    for (const auto& call : fakes.Calls("docker")) removed_bbb |= call.Line() == "network rm bbb";
    EXPECT_TRUE(removed_bbb);
  }
}

TEST(DeployerTest, EnsureNetworkRunsLocallyOnce) {
  StatefulDocker fake;
  ASSERT_TRUE(EnsureNetwork());
  ASSERT_TRUE(EnsureNetwork());
  EXPECT_EQ(fake.lines(), (Args{"network inspect stavelin-net", "network create stavelin-net",
                                "network inspect stavelin-net", "network inspect stavelin-net"}));
}

// TmpDir points the system temporary folder somewhere the test can watch.
class TmpDir {
 public:
  explicit TmpDir(const std::string& path) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~TmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// expectAnswer checks a look's answer: the value wanted, or (none wanted) the error's message.
void expectAnswer(const base::Result<bool>& got, std::optional<bool> want,
                  const std::string& want_error) {
  if (want) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, want_error);
  }
}

// Only docker's own answer that there is no such object means absence; every other failure of
// a look (the engine, ssh's 255, no answer in time) is an error that names the command.
TEST(DeployerTest, OnlyDockersNoSuchAnswerMeansAbsent) {
  testkit::ShortLooks short_looks(std::chrono::milliseconds(300));
  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.Install("ssh");
  fakes.UsePath();
  struct Case {
    std::string name;
    bool remote;
    nlohmann::json rule;  // the answer to the inspection
    std::optional<bool> want;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"there", false, {{"stdout", "[{}]"}}, true, ""},
      {"no such object",
       false,
       {{"exit", 1}, {"stderr", "Error: No such object: app-web\n"}},
       false,
       ""},
      {"no such container",
       true,
       {{"exit", 1}, {"stderr", "Error response from daemon: No such container: app-web\n"}},
       false,
       ""},
      {"no such network, older engines",
       false,
       {{"exit", 1}, {"stderr", "Error: No such network: app-web\n"}},
       false,
       ""},
      {"network not found",
       true,
       {{"exit", 1}, {"stderr", "Error response from daemon: network app-web not found\n"}},
       false,
       ""},
      {"no such volume",
       false,
       {{"exit", 1}, {"stderr", "Error response from daemon: get app-web: no such volume\n"}},
       false,
       ""},
      {"another thing not found",
       false,
       {{"exit", 1}, {"stderr", "Error response from daemon: plugin \"x\" not found\n"}},
       std::nullopt,
       "docker container inspect app-web: Error response from daemon: plugin \"x\" not found"},
      {"engine down",
       false,
       {{"exit", 1},
        {"stderr",
         "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
         "docker daemon running?\n"}},
       std::nullopt,
       "docker container inspect app-web: Cannot connect to the Docker daemon at "
       "unix:///var/run/docker.sock. Is the docker daemon running?"},
      {"unreachable node",
       true,
       {{"exit", 255}, {"stderr", "ssh: connect to host n1 port 22: No route to host\n"}},
       std::nullopt,
       "docker container inspect app-web on root@n1: ssh: connect to host n1 port 22: No route to "
       "host"},
      {"silent exit 1",
       false,
       {{"exit", 1}},
       std::nullopt,
       "docker container inspect app-web: exit status 1"},
      {"no answer",
       true,
       {{"sleep_ms", 20000}},
       std::nullopt,
       "docker container inspect app-web on root@n1: no answer within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* prog : {"docker", "ssh"}) {
      fakes.SetTable(prog, {{"rules", nlohmann::json::array()}, {"default", c.rule}});
    }
    const Deployer d = c.remote ? Deployer{.Host = "root@n1"} : Deployer{};
    expectAnswer(Exists(d.Docker({"container", "inspect", "app-web"})), c.want, c.want_error);
  }
}

// A yes-or-no question is answered no only by a command that ran and said so; a node that
// cannot be reached or does not answer in time is an error.
TEST(DeployerTest, ChecksTellNoFromNoAnswer) {
  testkit::ShortLooks short_looks(std::chrono::milliseconds(300));
  testkit::FakeBin fakes;
  fakes.Install("ssh");
  fakes.UsePath();
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::optional<bool> want;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"yes", {{"stdout", "ok\n"}}, true, ""},
      {"no", {{"exit", 1}, {"stderr", "Error: 0 matching keys\n"}}, false, ""},
      {"unreachable",
       {{"exit", 255}, {"stderr", "ssh: Could not resolve hostname n1\n"}},
       std::nullopt,
       "garage key info web on root@n1: ssh: Could not resolve hostname n1"},
      {"no answer",
       {{"sleep_ms", 20000}},
       std::nullopt,
       "garage key info web on root@n1: no answer within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.SetTable("ssh", {{"rules", nlohmann::json::array()}, {"default", c.rule}});
    expectAnswer(Check(Deployer{.Host = "root@n1"}.SSHRun("garage key info web")), c.want,
                 c.want_error);
  }
}

TEST(EnvFileTest, SortedLinesInAPrivateFile) {
  testkit::TempDir dir;
  TmpDir tmp(dir.Path());
  auto path = writeEnvFile({{"B", "2"}, {"A", "1"}, {"Q", "it's \"x\" $y z"}});
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(path->starts_with(dir.Path() + "/stavelin-env-")) << *path;
  EXPECT_GT(path->size(), (dir.Path() + "/stavelin-env-").size());
  EXPECT_EQ(testkit::ReadFile(*path), "A=1\nB=2\nQ=it's \"x\" $y z\n");
  EXPECT_EQ(testkit::ModeOf(*path), 0600u);

  auto other = writeEnvFile({});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *path);
  EXPECT_EQ(testkit::ReadFile(*other), "");
}

// The name is as hard to guess as its ten-character random part suggests: every one of its
// characters is drawn, none left standing from the template.
TEST(EnvFileTest, NameHasTenRandomCharacters) {
  testkit::TempDir dir;
  TmpDir tmp(dir.Path());
  const std::string prefix = dir.Path() + "/stavelin-env-";
  std::set<std::string> names;
  std::set<char> first_chars;
  for (int i = 0; i < 20; ++i) {
    auto path = writeEnvFile({{"A", "1"}});
    ASSERT_TRUE(path) << path.error().message;
    ASSERT_TRUE(path->starts_with(prefix)) << *path;
    const std::string part = path->substr(prefix.size());
    EXPECT_TRUE(std::regex_match(part, std::regex("[A-Za-z0-9]{10}"))) << part;
    names.insert(part);
    first_chars.insert(part[0]);
  }
  EXPECT_EQ(names.size(), 20u);
  // A fixed lead would give one first character for all twenty names.
  EXPECT_GT(first_chars.size(), 1u);
}

TEST(EnvFileTest, UncreatableFileGivesTheUnderlyingError) {
  testkit::TempDir dir;
  TmpDir tmp(dir.Sub("absent"));
  auto path = writeEnvFile({{"A", "1"}});
  ASSERT_FALSE(path);
  EXPECT_TRUE(base::IsNotExist(path.error())) << path.error().message;
}

}  // namespace
}  // namespace stavelin::deploy
