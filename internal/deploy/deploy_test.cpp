/*
 * Tests the container swap that Deployer runs on a node. Fake docker and curl executables are put
 * first on PATH and Deploy is driven against them. The docker fake keeps a container table in a
 * state file, so a test seeds containers, deploys, then reads the table and the recorded call
 * lines to see which container is live and which docker calls ran in what order. curl answers are
 * set per URL pattern, both for health probes on loopback ports and for Traefik's router API.
 * TMPDIR points at a per-test directory, so the tests can check that the private env file is gone
 * afterwards.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/deploy_internal.h"
#include "internal/deploy/deployer.h"
#include "internal/testkit/fake_docker.h"
#include "internal/testkit/testkit.h"

namespace stavelin::deploy {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;

// The route checks are counted by this path: each curl call line that contains it is one check,
// and routed() builds its URL patterns from it.
const char* kRouters = "/api/http/routers";

// owner is the deploy's look at which app holds a container name, as a call line.
std::string owner(const std::string& name) {
  // The recorded line of the label lookup that the deploy makes for a container name, so the
  // expected call lists can show one ownership check per swap name.
  return "container inspect -f {{index .Config.Labels \"stavelin.app\"}} " + name;
}

// The control node with a docker that keeps a container table and a curl whose answers the test
// sets per URL; curl answers "000" (no connection) unless a rule says otherwise.
class DeployTest : public ::testing::Test {
 protected:
  // The docker table starts with no rules and is stateful, so run, rename and rm act on the
  // container table. UsePath comes after the fakes are installed and their tables are set.
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
    fakes_.Install("curl");
    fakes_.SetTable("curl",
                    {{"rules", json::array()}, {"default", {{"exit", 7}, {"stdout", "000"}}}});
    fakes_.UsePath();
    // The old TMPDIR is kept before it is overridden, so TearDown can restore it or unset it and
    // later tests in the process are not affected.
    if (const char* old = std::getenv("TMPDIR")) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
  }
  // Restores TMPDIR if SetUp found one and otherwise unsets it, since SetUp always sets it.
  void TearDown() override {
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  static Spec web() {
    return Spec{.App = "web",
                .Image = "web:new",
                .Port = 8080,
                .AppsDomain = "apps.local",
                .HealthPath = "/health"};
  }
  // Zero pauses keep the waits instant. health_tries 3 is why an unanswered health wait sends
  // three probes. route_checks 2 plus route_checks_after_restart 3 give the five router calls of a
  // route that never shows.
  static DeployOptions fast() {
    return DeployOptions{.health_tries = 3,
                         .health_pause = std::chrono::milliseconds(0),
                         .route_checks = 2,
                         .route_checks_after_restart = 3,
                         .route_pause = std::chrono::milliseconds(0),
                         .retire_pause = std::chrono::milliseconds(0)};
  }

  // The pattern is a regex on the curl call line. Any probe of a loopback port that asks for the
  // http_code answers with exit 0 and the given status, so every port the fake hands out looks
  // healthy.
  void healthy(const std::string& code = "200") {
    fakes_.Answer("curl", "http_code.* http://127\\.0\\.0\\.1:[0-9]+/", 0, code);
  }
  // routed makes curl answer Traefik's API as Traefik does for these routers: each router by
  // its name, 404 (curl -f: exit 22) for any other name, and the list sorted by name in pages
  // of 100, later pages by ?page=N.
  void routed(std::vector<std::string> routers = {"web@docker", "api@internal"}) {
    // Traefik lists routers sorted by name, so pages are cut from the sorted list: a name's page
    // follows from its sort position.
    std::sort(routers.begin(), routers.end());
    // Every non-alphanumeric character is backslash-escaped, so a name such as "web@docker"
    // matches literally inside the regex.
    auto quoted = [](const std::string& s) {
      std::string out;
      for (char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) out += '\\';
        out += c;
      }
      return out;
    };
    // Builds Traefik's JSON for one router. For "api@internal" that is service "api", rule
    // Host(`api.apps.local`) and provider "internal".
    auto router = [](const std::string& name) {
      const std::string app = name.substr(0, name.find('@'));
      return json{{"entryPoints", {"web"}},
                  {"service", app},
                  {"rule", "Host(`" + app + ".apps.local`)"},
                  {"status", "enabled"},
                  {"using", {"web"}},
                  {"name", name},
                  {"provider", name.substr(name.find('@') + 1)}};
    };
    // The trailing "'?$" anchors the router name at the end of the line, allowing only a closing
    // quote after it. So "web@docker" does not also match a longer name.
    for (const auto& name : routers)
      fakes_.Answer("curl", std::string(kRouters) + "/" + quoted(name) + "'?$", 0,
                    router(name).dump());
    // Any other name under the routers path fails as curl -f does on a 404, with exit 22 and no
    // output.
    fakes_.Answer("curl", std::string(kRouters) + "/", 22);
    // The `first == 0` test gives an empty list one page. For example, 121 routers give page 1
    // with indexes 0–99 and page 2 with 100–120, and the loop stops at first = 200.
    for (size_t first = 0, page = 1; first == 0 || first < routers.size(); first += 100, ++page) {
      json list = json::array();
      for (size_t i = first; i < std::min(routers.size(), first + 100); ++i)
        list.push_back(router(routers[i]));
      // Page 1 is the bare list URL. Later pages match ?page=N, and \b keeps page=2 from matching
      // page=20.
      const std::string which = page == 1 ? "'?$" : "\\?page=" + std::to_string(page) + "\\b";
      fakes_.Answer("curl", std::string(kRouters) + which, 0, list.dump());
    }
  }

  // Calls the fake as the deploy would, with output combined so that a failed setup shows docker's
  // own words in the assertion.
  base::Outcome docker(Args args) {
    args.insert(args.begin(), "docker");
    return base::Run(base::Command{.argv = std::move(args), .combined = true});
  }
  // seed starts a container as an earlier deploy would have left it and returns its id.
  std::string seed(const std::string& name, const std::string& image = "web:old") {
    (void)docker({"network", "create", "app-net-web"});
    // The network create result is ignored because the network may already be left from an earlier
    // case. The run must succeed, or the test has no old version to swap out.
    auto ran = docker(
        {"run", "-d", "--name", name, "--network", "app-net-web", "-p", "127.0.0.1::8080", image});
    EXPECT_TRUE(ran.ok()) << ran.out;
    // Clears the seeding calls, so dockerLines and lastRun show only what the deploy itself ran.
    fakes_.ClearCalls("docker");
    // run -d prints the new container's id. Tests compare it later to tell the same container from
    // a new one under the same name.
    return std::string(base::TrimSpace(ran.out));
  }

  // A fresh Deployer on each call writes its log into out_. Loops clear out_ between cases so the
  // searches see only that case's log.
  base::Result<std::string> deploy(const Spec& spec) {
    return Deployer{}.Deploy(out_, spec, fast());
  }

  json containers() {
    return json::parse(
        testkit::ReadFile(testkit::FakeDockerStateFile(fakes_.StateDir())))["containers"];
  }
  // names lists the containers on the node as name=image (status when not running).
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : containers()) {
      // substr(1) drops the leading '/' that docker puts on inspect names.
      std::string s =
          c["Name"].get<std::string>().substr(1) + "=" + c["Config"]["Image"].get<std::string>();
      if (!c["State"]["Running"].get<bool>())
        s += " (" + c["State"]["Status"].get<std::string>() + ")";
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Empty when no container has that name.
  std::string idOf(const std::string& name) {
    for (const auto& c : containers())
      if (c["Name"] == "/" + name) return c["Id"];
    return "";
  }
  std::vector<std::string> dockerLines() {
    std::vector<std::string> out;
    for (const auto& c : fakes_.Calls("docker")) {
      Args a = c.argv;
      // Run lines are cut to "run -d --name X" so the expected call lists need not spell out every
      // flag and label. lastRun gives the full argv.
      if (!a.empty() && a[0] == "run") a.resize(4);  // run -d --name X
      out.push_back(base::Join(a, " "));
    }
    return out;
  }
  // The argv of the latest run call, or empty when the deploy never ran a container.
  Args lastRun() {
    Args last;
    for (const auto& c : fakes_.Calls("docker"))
      if (!c.argv.empty() && c.argv[0] == "run") last = c.argv;
    return last;
  }
  // Counts the curl calls whose line contains `what` as a substring.
  int curlCalls(const std::string& what) {
    int n = 0;
    for (const auto& c : fakes_.Calls("curl")) n += c.Line().find(what) != std::string::npos;
    return n;
  }
  // Also false when the directory cannot be listed, so a missing directory never passes for a
  // cleaned-up one.
  bool tmpEmpty() {
    auto names = base::ListDir(tmp_.Path());
    return names && names->empty();
  }

  testkit::FakeBin fakes_;
  testkit::TempDir tmp_;
  std::optional<std::string> old_tmp_;
  std::ostringstream out_;
};

// The engine's word on a container is known only when it reads whole: a value of another type
// than docker gives is no state, rather than a state with that field left at its default.
TEST(ContainerStateTest, KnownOnlyWhenEveryFieldReads) {
  // The output is the restart count, a space, then the JSON of .State, as the inspect format in
  // the header gives it.
  auto st = parseContainerState(
      R"(2 {"Status":"exited","Restarting":false,"ExitCode":3,"OOMKilled":true,"Error":""})");
  EXPECT_TRUE(st.known);
  EXPECT_EQ(st.status, "exited");
  EXPECT_EQ(st.exit_code, 3);
  EXPECT_TRUE(st.oom_killed);
  EXPECT_EQ(st.restarts, 2);
  // Each line breaks one field: Restarting is a string, Status is a number, the state is an array,
  // the text is not JSON, or the restart count is not a number.
  for (const char* out : {R"(0 {"Status":"running","Restarting":"no"})", R"(0 {"Status":5})",
                          R"(0 ["running"])", "0 not json", "x {}"}) {
    SCOPED_TRACE(out);
    EXPECT_FALSE(parseContainerState(out).known);
  }
}

TEST_F(DeployTest, FirstDeployRunsTheContainerWithItsLabelsAndPrivateEnv) {
  healthy();
  routed();
  Spec spec = web();
  // The variables are given unsorted, with quotes and a $. The file checked below lists them
  // sorted by key, with values verbatim and no quoting or expansion.
  spec.Env = {{"B", "2"}, {"A", "it's \"a\" $HOME x"}};
  spec.Domains = {"www.example.com", "shop.example.com"};
  spec.MemoryMB = 512;
  spec.PidsLimit = 200;
  auto addr = deploy(spec);
  ASSERT_TRUE(addr) << addr.error().message << "\n" << out_.str();
  // 32768 is the first host port the fake hands out on a node with no containers.
  EXPECT_EQ(*addr, "127.0.0.1:32768");

  Args run = lastRun();
  ASSERT_GE(run.size(), 3u);
  // The env file path is the second-to-last argument, just before the image.
  const std::string env_path = run[run.size() - 2];
  EXPECT_TRUE(env_path.starts_with(tmp_.Path() + "/stavelin-env-")) << env_path;
  Args want{"run",
            "-d",
            "--name",
            "app-web-new",
            "--network",
            "app-net-web",
            "--restart",
            "unless-stopped",
            "--label",
            "stavelin.managed=true",
            "--label",
            "stavelin.app=web",
            "--log-opt",
            "max-size=10m",
            "--log-opt",
            "max-file=3",
            "-p",
            "127.0.0.1::8080",
            "--memory",
            "512m",
            "--pids-limit",
            "200",
            "--label",
            "traefik.enable=true",
            "--label",
            "traefik.docker.network=app-net-web",
            "--label",
            "traefik.http.routers.web.rule=Host(`web.apps.local`) || Host(`www.example.com`) || "
            "Host(`shop.example.com`)",
            "--label",
            "traefik.http.services.web.loadbalancer.server.port=8080",
            "--label",
            "traefik.http.services.web.loadbalancer.healthcheck.path=/health",
            "--label",
            "traefik.http.services.web.loadbalancer.healthcheck.interval=2s",
            "--label",
            "traefik.http.routers.web.middlewares=stavelin-sec-web",
            "--label",
            "traefik.http.middlewares.stavelin-sec-web.headers.stsSeconds=15552000",
            "--label",
            "traefik.http.middlewares.stavelin-sec-web.headers.contentTypeNosniff=true",
            "--label",
            "traefik.http.middlewares.stavelin-sec-web.headers.referrerPolicy=strict-origin-when-"
            "cross-origin",
            "--label",
            "traefik.http.routers.web.entrypoints=web",
            "--env-file",
            env_path,
            "web:new"};
  EXPECT_EQ(run, want);

  // docker read the file while it existed; it is gone now.
  auto c = containers();
  ASSERT_EQ(c.size(), 1u);
  // The fake copied the env file's text and mode when run read it, which is the only way left to
  // see it.
  EXPECT_EQ(c[0]["Fake"]["EnvFiles"][0]["Text"], "A=it's \"a\" $HOME x\nB=2\n");
  EXPECT_EQ(c[0]["Fake"]["EnvFiles"][0]["Mode"], "0600");
  // The deploy removed its env file after the run, so nothing private is left in TMPDIR.
  EXPECT_TRUE(tmpEmpty());

  // The fresh container was renamed to the live name, and no swap name is left behind.
  EXPECT_EQ(names(), (Args{"app-web=web:new"}));
  EXPECT_NE(out_.str().find("deploy: healthy (200 at http://127.0.0.1:32768/health)\n"),
            std::string::npos)
      << out_.str();
  // The swap names are not there before a first deploy, as expected: docker's word that they
  // are absent stays out of the log.
  EXPECT_EQ(out_.str().find("No such container"), std::string::npos) << out_.str();
  // Nothing was live, so nothing is renamed away or retired.
  EXPECT_EQ(
      dockerLines(),
      (Args{"network inspect app-net-web", "network create app-net-web",
            "network inspect app-net-web", "container inspect stavelin-traefik", owner("app-web"),
            owner("app-web-new"), owner("app-web-retiring"), "rm -f app-web-new",
            "container inspect app-web", "container inspect app-web-retiring",
            "rm -f app-web-retiring", "run -d --name app-web-new", "port app-web-new 8080/tcp",
            "container inspect app-web", "rename app-web-new app-web", "port app-web 8080/tcp"}));
}

TEST_F(DeployTest, SwapStartsNewBesideOldThenRenamesThenRetires) {
  const std::string old_id = seed("app-web");
  healthy();
  routed();
  auto addr = deploy(web());
  ASSERT_TRUE(addr) << addr.error().message << "\n" << out_.str();
  // 32769 because seeding the old container took 32768.
  EXPECT_EQ(*addr, "127.0.0.1:32769");
  // The ownership of all three names is checked first, leftovers are cleared, and the new
  // container runs beside the old one. The old container is renamed away before the new one takes
  // its name, and it is stopped and removed only after that.
  EXPECT_EQ(
      dockerLines(),
      (Args{"network inspect app-net-web", "container inspect stavelin-traefik", owner("app-web"),
            owner("app-web-new"), owner("app-web-retiring"), "rm -f app-web-new",
            "container inspect app-web", "rm -f app-web-retiring", "run -d --name app-web-new",
            "port app-web-new 8080/tcp", "container inspect app-web",
            "rename app-web app-web-retiring", "rename app-web-new app-web",
            "port app-web 8080/tcp", "stop -t 5 app-web-retiring", "rm -f app-web-retiring"}));
  EXPECT_EQ(names(), (Args{"app-web=web:new"}));
  // A new container now holds the name, not the old one renamed back.
  EXPECT_NE(idOf("app-web"), old_id);
  // The route is checked before the old container goes.
  EXPECT_EQ(curlCalls(kRouters), 1);
  // An app without variables gets no env file.
  for (const auto& a : lastRun()) EXPECT_NE(a, "--env-file");
}

TEST_F(DeployTest, TraefikLabelsFollowTLSAndLimits) {
  struct Case {
    std::string name;
    bool tls, custom_cert;
    std::string apps_domain;
    Args want, absent;
  } cases[] = {
      {"plain http",
       false,
       false,
       "apps.local",
       {"traefik.http.routers.web.entrypoints=web"},
       {"traefik.http.routers.web.tls.certresolver=le", "traefik.http.routers.web.tls=true"}},
      {"acme",
       true,
       false,
       "apps.local",
       {"traefik.http.routers.web.tls.certresolver=le",
        "traefik.http.routers.web.entrypoints=websecure"},
       {"traefik.http.routers.web.tls=true"}},
      {"installed certificate",
       true,
       true,
       "apps.local",
       {"traefik.http.routers.web.tls=true", "traefik.http.routers.web.entrypoints=websecure"},
       {"traefik.http.routers.web.tls.certresolver=le"}},
      {"no apps domain",
       true,
       false,
       "",
       {"127.0.0.1::8080"},
       {"traefik.enable=true", "traefik.http.routers.web.entrypoints=websecure"}},
  };
  // These rules stay for every case, and each case's container becomes the old one that the next
  // case swaps out.
  healthy();
  routed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec = web();
    spec.TLS = c.tls;
    spec.CustomCert = c.custom_cert;
    spec.AppsDomain = c.apps_domain;
    // Each case deploys over the container left by the case before. With no apps domain, the port
    // is still published but no Traefik label is written.
    ASSERT_TRUE(deploy(spec)) << out_.str();
    Args run = lastRun();
    auto has = [&](const std::string& v) {
      return std::find(run.begin(), run.end(), v) != run.end();
    };
    for (const auto& w : c.want) EXPECT_TRUE(has(w)) << w;
    for (const auto& a : c.absent) EXPECT_FALSE(has(a)) << a;
    // web() sets no memory or pids limit, so neither flag appears.
    EXPECT_FALSE(has("--memory"));
    EXPECT_FALSE(has("--pids-limit"));
  }
}

TEST_F(DeployTest, AnyHTTPStatusIsHealthyNoAnswerRollsBack) {
  struct Case {
    std::string name;
    int exit;
    std::string code;
    bool healthy;
  } cases[] = {
      {"500", 0, "500", true},
      {"404", 0, "404", true},
      {"connection refused", 7, "000", false},
      {"time-out without output", 28, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The curl table is replaced by one health rule with no default. Then routed() adds the router
    // answers after it.
    testkit::FakeBin* f = &fakes_;
    f->SetTable(
        "curl",
        {{"rules", json::array({{{"match", "http_code"}, {"exit", c.exit}, {"stdout", c.code}}})}});
    routed();
    (void)docker({"rm", "-f", "app-web"});
    const std::string old_id = seed("app-web");
    f->ClearCalls("curl");
    out_.str("");

    auto addr = deploy(web());
    // Any HTTP status counts as an answer, even 500. Only code 000 or no output means the
    // container did not answer.
    if (c.healthy) {
      ASSERT_TRUE(addr) << addr.error().message;
      EXPECT_NE(out_.str().find("deploy: healthy (" + c.code + " at http://127.0.0.1:"),
                std::string::npos);
      EXPECT_EQ(names(), (Args{"app-web=web:new"}));
      continue;
    }
    ASSERT_FALSE(addr);
    // The new container got the next port of the node.
    auto state = json::parse(testkit::ReadFile(testkit::FakeDockerStateFile(fakes_.StateDir())));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(state["next_host_port"].get<int>() - 1) + "/health";
    const std::string inner =
        "no HTTP response on " + url + " within 0s (state running, exit code 0)";
    EXPECT_EQ(addr.error().message, "deploy failed — previous version still live: " + inner);
    EXPECT_NE(out_.str().find("deploy: new container unhealthy, rolling back: " + inner + "\n"),
              std::string::npos)
        << out_.str();
    // Three probes come from health_tries, and no route check follows an unhealthy container.
    EXPECT_EQ(curlCalls("http_code"), 3);
    EXPECT_EQ(curlCalls(kRouters), 0);
    // The live container was never touched.
    EXPECT_EQ(names(), (Args{"app-web=web:old"}));
    EXPECT_EQ(idOf("app-web"), old_id);
  }
}

// The health wait follows a container that its restart policy starts again (on a new port),
// gives up at once on one that stopped for good, and says why: the engine's state and words and
// the container's last log lines.
TEST_F(DeployTest, HealthWaitFollowsTheContainerAndReportsWhyItFailed) {
  // docker port's stderr when the container has published nothing yet, as while it is restarting.
  const std::string no_port = "Error: No public port '8080/tcp' published for app-web-new\n";
  // Matches the state inspect whose output parseContainerState reads. Case rules can then fake the
  // engine's answer.
  const std::string state_call =
      R"(^container inspect -f \{\{\.RestartCount\}\} \{\{json \.State\}\} app-web-new$)";
  struct Case {
    std::string name;
    json docker_rules;  // tried before the container table
    json curl_rules;    // tried before the healthy answer of every other port
    std::string error;  // empty: the deploy goes through
    std::vector<std::string> lines;
    int probes;  // health probes sent
  } cases[] = {
      {"restarted onto another port",
       json::array({{{"match", "^port app-web-new 8080/tcp$"},
                     {"stdout", "127.0.0.1:40001\n"},
                     {"times", 2}}}),
       json::array({{{"match", "127\\.0\\.0\\.1:40001/"}, {"exit", 7}, {"stdout", "000"}}}),
       "",
       {"deploy: healthy (200 at http://127.0.0.1:"},
       3},
      {"restarting with no port yet",
       json::array(
           {{{"match", "^port app-web-new"}, {"exit", 1}, {"stderr", no_port}, {"times", 2}}}),
       json::array(),
       "",
       {"deploy: healthy (200 at http://127.0.0.1:"},
       1},
      {"exited for good",
       json::array(
           {{{"match", state_call},
             {"stdout",
              R"(2 {"Status":"exited","Running":false,"Restarting":false,"OOMKilled":false,"ExitCode":3,"Error":""})"
              "\n"}},
            {{"match", "^logs --tail 20 app-web-new$"},
             {"stdout", "starting\nfatal: no DATABASE_URL\n"}}}),
       json::array({{{"match", "http_code"}, {"exit", 7}, {"stdout", "000"}}}),
       "container app-web-new stopped and is not restarting (state exited, exit code 3, restarted "
       "2 times)",
       {"deploy: last log lines of app-web-new:\n  starting\n  fatal: no DATABASE_URL\n",
        "deploy: new container unhealthy, rolling back: container app-web-new stopped"},
       1},
      {"removed by someone else",
       json::array({{{"match", state_call},
                     {"exit", 1},
                     {"stderr", "Error response from daemon: No such container: app-web-new\n"}}}),
       json::array({{{"match", "http_code"}, {"exit", 7}, {"stdout", "000"}}}),
       "container app-web-new stopped and is not restarting (the container is gone)",
       {},
       1},
      {"keeps restarting",
       json::array(
           {{{"match", "^port app-web-new"}, {"exit", 1}, {"stderr", no_port}},
            {{"match", state_call},
             {"stdout",
              R"(4 {"Status":"restarting","Running":true,"Restarting":true,"ExitCode":1,"Error":""})"
              "\n"}},
            {{"match", "^logs --tail 20 app-web-new$"}, {"stdout", "crash\n"}}}),
       json::array(),
       "no address within 0s: docker port: Error: No public port '8080/tcp' published for "
       "app-web-new "
       "(state restarting, exit code 1, restarted 4 times)",
       {"deploy: last log lines of app-web-new:\n  crash\n"},
       0},
      {"running but never answering, no logs readable",
       json::array({{{"match", "^logs "}, {"exit", 1}, {"stderr", "Error: boom\n"}}}),
       json::array({{{"match", "http_code"}, {"exit", 7}, {"stdout", "000"}}}),
       "no HTTP response on http://127.0.0.1:<port>/health within 0s (state running, exit code 0)",
       {"deploy: could not read the logs of app-web-new: Error: boom\n"},
       3},
  };
  // Each case resets both tables, so one case's rules never reach the next. healthy() and routed()
  // are added after the case rules.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.SetTable("docker", {{"rules", c.docker_rules}, {"stateful", true}});
    fakes_.SetTable("curl",
                    {{"rules", c.curl_rules}, {"default", {{"exit", 7}, {"stdout", "000"}}}});
    healthy();
    routed();
    (void)docker({"rm", "-f", "app-web", "app-web-new"});
    const std::string old_id = seed("app-web");
    fakes_.ClearCalls("curl");
    out_.str("");

    auto addr = deploy(web());
    const std::string out = out_.str();
    EXPECT_EQ(curlCalls("http_code"), c.probes);
    size_t at = 0;
    for (const auto& line : c.lines) {
      size_t found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << out;
      at = found + line.size();
    }
    if (c.error.empty()) {
      ASSERT_TRUE(addr) << addr.error().message << "\n" << out;
      EXPECT_EQ(names(), (Args{"app-web=web:new"}));
      continue;
    }
    ASSERT_FALSE(addr) << out;
    // Host ports move from case to case, so the port is masked before the whole message is
    // compared.
    std::string got = std::regex_replace(addr.error().message, std::regex("127\\.0\\.0\\.1:[0-9]+"),
                                         "127.0.0.1:<port>");
    EXPECT_EQ(got, "deploy failed — previous version still live: " + c.error);
    EXPECT_EQ(names(), (Args{"app-web=web:old"}));
    EXPECT_EQ(idOf("app-web"), old_id);
  }
}

// A worker has port 0 and Worker set. The deploy must swap it by container state alone.
TEST_F(DeployTest, WorkerIsSwappedWithoutPortProbeOrRoute) {
  seed("app-web", "web:old");
  Spec spec = web();
  spec.Port = 0;
  spec.Worker = true;
  spec.MemoryMB = 256;
  auto addr = deploy(spec);
  ASSERT_TRUE(addr) << addr.error().message;
  EXPECT_EQ(*addr, "worker");
  EXPECT_NE(out_.str().find("worker app: no port, no traefik route — health = container running\n"),
            std::string::npos);
  Args run = lastRun();
  for (const auto& a : run) {
    EXPECT_NE(a, "-p");
    EXPECT_FALSE(a.starts_with("traefik.")) << a;
  }
  // A worker still gets its memory limit.
  EXPECT_NE(std::find(run.begin(), run.end(), "256m"), run.end());
  EXPECT_TRUE(fakes_.Calls("curl").empty());
  for (const auto& line : dockerLines()) EXPECT_FALSE(line.starts_with("port ")) << line;
  // The old worker is still retired.
  EXPECT_EQ(names(), (Args{"app-web=web:new"}));
}

TEST_F(DeployTest, RouteCheckRestartsTraefikOnceAndOnlyWarns) {
  struct Case {
    std::string name;
    bool traefik;       // the ingress container exists on the node
    int empty_answers;  // route answers without the app before it shows (-1: never)
    std::vector<std::string> routers;
    std::vector<std::string> lines;  // in order
    int checks;
  } cases[] = {
      {"never routed",
       true,
       -1,
       {},
       {"deploy: traefik has not picked up web — restarting traefik\n", "stavelin-traefik\n",
        "deploy: WARNING: traefik still has no route for web — check stavelin-traefik on the "
        "node\n",
        "app-web-retiring\n"},
       5},
      {"another app's router does not count",
       true,
       -1,
       {"webshop@docker", "web@file"},
       {"deploy: traefik has not picked up web — restarting traefik\n",
        "deploy: WARNING: traefik still"},
       5},
      {"routed after the restart",
       true,
       3,
       {},
       {"deploy: traefik has not picked up web — restarting traefik\n",
        "deploy: traefik route for web confirmed after restart\n", "app-web-retiring\n"},
       4},
      {"no ingress to restart",
       false,
       -1,
       {},
       {"deploy: traefik has not picked up web — restarting traefik\n",
        "deploy: could not restart traefik: exit status 1\n", "app-web-retiring\n"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.SetTable("curl",
                    {{"rules", json::array()}, {"default", {{"exit", 7}, {"stdout", "000"}}}});
    healthy();
    if (c.empty_answers >= 0) {
      // The first empty_answers router calls fail with 22 before routed's answers apply. With 3,
      // the route shows at the second check after the restart.
      fakes_.Answer("curl", kRouters, 22, "", "", c.empty_answers);
      routed();
    } else if (!c.routers.empty()) {
      routed(c.routers);
    }
    (void)docker({"rm", "-f", "app-web", "stavelin-traefik"});
    if (c.traefik) {
      ASSERT_TRUE(docker({"run", "-d", "--name", "stavelin-traefik", "traefik:v3"}).ok());
    }
    seed("app-web");
    fakes_.ClearCalls("curl");
    out_.str("");

    auto addr = deploy(web());
    ASSERT_TRUE(addr) << addr.error().message;
    EXPECT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
    EXPECT_EQ(curlCalls(kRouters), c.checks);
    const std::string out = out_.str();
    size_t at = 0;
    for (const auto& line : c.lines) {
      size_t found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << out;
      at = found + line.size();
    }
    Args want{"app-web=web:new"};
    // The deploy restarts Traefik but never removes it.
    if (c.traefik) want.push_back("stavelin-traefik=traefik:v3");
    EXPECT_EQ(names(), want);
  }
}

// On a node with over a hundred apps the app's router may sort past the first page of
// Traefik's router list: it is still found at the first check, with no restart.
TEST_F(DeployTest, RouteCheckFindsARouterPastTheFirstPage) {
  // The names sort app000…app119 before web@docker, which puts it at index 120, on page 2 of the
  // list.
  std::vector<std::string> routers{"web@docker"};
  for (int i = 0; i < 120; ++i) routers.push_back(fmt::format("app{:03}@docker", i));
  healthy();
  routed(routers);
  ASSERT_TRUE(docker({"run", "-d", "--name", "stavelin-traefik", "traefik:v3"}).ok());
  seed("app-web");
  fakes_.ClearCalls("curl");

  auto addr = deploy(web());
  ASSERT_TRUE(addr) << addr.error().message;
  EXPECT_EQ(curlCalls(kRouters), 1);
  // No restart and no warning, so the log never mentions traefik.
  EXPECT_EQ(out_.str().find("traefik"), std::string::npos) << out_.str();
  for (const auto& c : fakes_.Calls("docker")) EXPECT_NE(c.Line(), "restart stavelin-traefik");
}

TEST_F(DeployTest, CleanUpRestoresTheOldVersionOfACutOffSwap) {
  struct Case {
    std::string name;
    Args leftovers;  // containers present before the deploy
    bool new_healthy;
    Args want;
    // A swap cut between the renames leaves the old version as app-web-retiring and no app-web. A
    // swap cut during retirement leaves both names taken.
    std::string keeps_id_of;  // this leftover must be live as app-web afterwards
  } cases[] = {
      {"cut between the renames, new one unhealthy",
       {"app-web-retiring", "app-web-new"},
       false,
       {"app-web=web:old"},
       "app-web-retiring"},
      {"cut between the renames, new one healthy",
       {"app-web-retiring", "app-web-new"},
       true,
       {"app-web=web:new"},
       ""},
      {"cut during retirement",
       {"app-web", "app-web-retiring"},
       false,
       {"app-web=web:old"},
       "app-web"},
      {"cut during retirement, new one healthy",
       {"app-web", "app-web-retiring"},
       true,
       {"app-web=web:new"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.SetTable("curl",
                    {{"rules", json::array()}, {"default", {{"exit", 7}, {"stdout", "000"}}}});
    if (c.new_healthy) healthy();
    routed();
    (void)docker({"rm", "-f", "app-web", "app-web-new", "app-web-retiring"});
    for (const auto& name : c.leftovers) seed(name);
    // The id is read before the deploy, so the test can tell that this very container ends up live
    // as app-web.
    const std::string kept = c.keeps_id_of.empty() ? "" : idOf(c.keeps_id_of);
    out_.str("");

    auto addr = deploy(web());
    // An unhealthy new container fails the deploy, yet the old version is restored under the live
    // name.
    EXPECT_EQ(addr.has_value(), c.new_healthy) << out_.str();
    EXPECT_EQ(names(), c.want);
    if (!kept.empty()) {
      EXPECT_EQ(idOf("app-web"), kept);
    }
  }
}

TEST_F(DeployTest, FailuresAroundTheSwapLeaveOneLiveContainer) {
  struct Case {
    std::string name;
    std::string fail_match;  // the docker call that fails
    std::string error;
    bool old_live;  // the old container is still app-web, running
  } cases[] = {
      {"old one cannot be renamed away", "^rename app-web app-web-retiring$",
       "retiring old container: Error response from daemon: injected", true},
      {"new one cannot take the name", "^rename app-web-new app-web$",
       "docker rename: Error response from daemon: injected", true},
      {"no direct address", "^port app-web 8080/tcp$",
       "docker port: Error response from daemon: injected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One docker call fails by the rule, and the rest act on the table.
    fakes_.SetTable(
        "docker", {{"rules", json::array({{{"match", c.fail_match},
                                           {"exit", 1},
                                           {"stderr", "Error response from daemon: injected\n"}}})},
                   {"stateful", true}});
    healthy();
    routed();
    (void)docker({"rm", "-f", "app-web", "app-web-new", "app-web-retiring"});
    const std::string old_id = seed("app-web");
    out_.str("");

    auto addr = deploy(web());
    ASSERT_FALSE(addr);
    // The two rename failures keep the old version live. A failed port lookup comes after the new
    // container took the name, so the old one is retired anyway.
    EXPECT_EQ(addr.error().message, c.error);
    // A rename reports on the deploy's output; the port lookup is captured.
    if (c.fail_match.starts_with("^rename")) {
      EXPECT_NE(out_.str().find("Error response from daemon: injected"), std::string::npos)
          << out_.str();
    }
    bool stopped = false;
    for (const auto& line : dockerLines()) stopped = stopped || line.starts_with("stop ");
    if (c.old_live) {
      // The old version serves on under its own name and is not stopped; the new one is gone.
      EXPECT_EQ(names(), (Args{"app-web=web:old"}));
      EXPECT_EQ(idOf("app-web"), old_id);
      EXPECT_FALSE(stopped);
    } else {
      // The new one is live: the old one is retired as after any swap.
      EXPECT_EQ(names(), (Args{"app-web=web:new"}));
      EXPECT_TRUE(stopped);
    }
  }
}

TEST_F(DeployTest, RunFailuresRemoveTheEnvFile) {
  seed("app-web");
  Spec spec = web();
  spec.Env = {{"TOKEN", "s3cret"}};

  // docker run exits 125 with the pull error. The deploy reports the exit status and shows
  // docker's words in its log.
  fakes_.Answer("docker", "^run ", 125, "",
                "docker: Error response from daemon: pull access denied for web.\n");
  auto addr = deploy(spec);
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().message, "docker run: exit status 125");
  EXPECT_NE(out_.str().find("pull access denied"), std::string::npos);
  // The env file is removed on a failed run as well.
  EXPECT_TRUE(tmpEmpty());
  EXPECT_EQ(names(), (Args{"app-web=web:old"}));

  // No private file, no docker run.
  ::setenv("TMPDIR", tmp_.Sub("absent").c_str(), 1);
  fakes_.ClearCalls("docker");
  addr = deploy(spec);
  ASSERT_FALSE(addr);
  EXPECT_TRUE(
      addr.error().message.starts_with("docker run: open " + tmp_.Sub("absent/stavelin-env-")))
      << addr.error().message;
  EXPECT_TRUE(addr.error().message.ends_with(": no such file or directory"))
      << addr.error().message;
  EXPECT_TRUE(lastRun().empty());
}

// Another app's names may meet this one's: the live container of an app "web-new" is named as
// app web's fresh one. A deploy that finds another app's container under one of its names
// stops before it removes or renames anything, and says whose it is.
TEST_F(DeployTest, AnotherAppsContainerUnderTheAppsNamesIsLeftAlone) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> containers;  // name, its app label
    Spec spec;
    std::string error;
  } cases[] = {
      {"app web-new is live where web starts its new container",
       {{"app-web", "web"}, {"app-web-new", "web-new"}},
       web(),
       "container app-web-new is in the way: it belongs to app \"web-new\", whose container names "
       "meet those of app \"web\"; give one of the two apps another name"},
      {"app web-retiring is live where web retires its old one",
       {{"app-web-retiring", "web-retiring"}},
       web(),
       "container app-web-retiring is in the way: it belongs to app \"web-retiring\", whose "
       "container names meet those of app \"web\"; give one of the two apps another name"},
      {"app web is mid-swap where web-new lives",
       {{"app-web-new", "web"}},
       [] {
         Spec s = web();
         s.App = "web-new";
         return s;
       }(),
       "container app-web-new is in the way: it belongs to app \"web\", whose container names "
       "meet those of app \"web-new\"; give one of the two apps another name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)docker({"rm", "-f", "app-web", "app-web-new", "app-web-retiring"});
    std::map<std::string, std::string> ids;
    for (const auto& [name, app] : c.containers) {
      // The label is what the ownership lookup reads, so these containers belong to other apps.
      auto ran = docker({"run", "-d", "--name", name, "--label", "stavelin.app=" + app, "web:old"});
      ASSERT_TRUE(ran.ok()) << ran.out;
      ids[name] = std::string(base::TrimSpace(ran.out));
    }
    healthy();
    routed();
    fakes_.ClearCalls("docker");

    auto addr = deploy(c.spec);
    ASSERT_FALSE(addr);
    EXPECT_EQ(addr.error().message, c.error);
    // Every container keeps its id, and no rm, rename, run or stop was issued.
    for (const auto& [name, id] : ids) EXPECT_EQ(idOf(name), id) << name;
    for (const auto& line : dockerLines()) {
      EXPECT_FALSE(line.starts_with("rm ") || line.starts_with("rename ") ||
                   line.starts_with("run ") || line.starts_with("stop "))
          << line;
    }
  }
}

// A network or an image may carry the name of an app's container (app web's network is named as
// the live container of an app "net-web"); neither is a container, and the deploy goes on.
TEST_F(DeployTest, ANetworkOrImageOfAContainersNameIsNoContainer) {
  // A network and an image, but no container, carry the names app-net-web and app-net-web-new,
  // which are app net-web's live and fresh container names.
  ASSERT_TRUE(docker({"network", "create", "app-net-web"}).ok());
  ASSERT_TRUE(docker({"run", "-d", "--name", "maker", "app-net-web-new:latest"}).ok());
  // Removing the maker container leaves only its image under that name.
  ASSERT_TRUE(docker({"rm", "-f", "maker"}).ok());
  healthy();
  routed({"net-web@docker"});
  Spec spec = web();
  spec.App = "net-web";

  auto addr = deploy(spec);
  ASSERT_TRUE(addr) << addr.error().message << "\n" << out_.str();
  EXPECT_EQ(names(), (Args{"app-net-web=web:new"}));
}

TEST_F(DeployTest, NetworkErrorIsReturnedUnchanged) {
  // network create fails. The message comes back with the network name and docker's words, and no
  // container runs.
  fakes_.Answer("docker", "^network create", 1, "", "Error response from daemon: full\n");
  auto addr = deploy(web());
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().message,
            "creating app network \"app-net-web\": Error response from daemon: full");
  EXPECT_TRUE(lastRun().empty());
}

}  // namespace
}  // namespace stavelin::deploy
