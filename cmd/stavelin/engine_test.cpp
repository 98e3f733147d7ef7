// The push road on a real Docker engine: the daemon, a real git push over its SSH server, a
// real image build, real containers with published ports, the swap under traffic, a deploy that
// never becomes healthy, and a rollback. scripts/with-dockerd.sh starts the engine (DOCKER_HOST)
// and imports the offline base image (STAVELIN_TEST_BASE_IMAGE); no image can be pulled there,
// so the ingress and the scanner are absent. Requests go only to 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "cmd/stavelin/testing/engine_test_support.h"
#include "internal/apps/config.h"
#include "internal/audit/audit.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/pipeline/history.h"
#include "internal/pipeline/rollback.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/testkit/git.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How long one deploy may take: a failing health wait alone is 60 probes a second apart.
constexpr auto kDeployLimit = 150s;

using enginetest::Docker;
using enginetest::EnvVar;
using enginetest::get;
using enginetest::liveAddr;
using enginetest::Reply;
using enginetest::RequestLoop;
using enginetest::summarize;
using enginetest::SwapSeen;

std::string firstLine(const std::string& text) {
  return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
}

json inspect(const std::string& name) {
  auto out = Docker({"inspect", name});
  if (!out.ok()) return json();
  auto parsed = json::parse(out.out, nullptr, false);
  return parsed.is_array() && !parsed.empty() ? parsed[0] : json();
}

// The test app: busybox httpd serving www/ on 8080, with a health file. The shell in front ends
// the server at the stop signal, as an app should.
std::string serving(const std::string& base) {
  return fmt::format(
      "FROM {}\nCOPY www /www\nEXPOSE 8080\n"
      "CMD [\"sh\", \"-c\", \"trap 'exit 0' TERM; httpd -f -p 8080 -h /www & wait\"]\n",
      base);
}
// An app that starts and runs, but never speaks HTTP.
std::string silent(const std::string& base) {
  return fmt::format(
      "FROM {}\nCOPY www /www\nEXPOSE 8080\nCMD [\"sh\", \"-c\", \"trap 'exit 0' TERM; sleep 3600 "
      "& wait\"]\n",
      base);
}

// removeAppFromEngine clears the engine of an app's containers, images and network, also a
// failed run's.
void removeAppFromEngine(const std::string& app) {
  auto ids = Docker({"ps", "-aq", "--filter", "label=stavelin.app=" + app});
  for (const auto& id : base::Fields(ids.out)) (void)Docker({"rm", "-f", id});
  auto tags = Docker({"images", app, "--format", "{{.Repository}}:{{.Tag}}"});
  for (const auto& tag : base::Fields(tags.out)) (void)Docker({"rmi", "-f", tag});
  (void)Docker({"network", "rm", "app-net-" + app});
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_image_ = EnvVar("STAVELIN_TEST_BASE_IMAGE");
    docker_host_ = EnvVar("DOCKER_HOST");
    // Never the machine's own engine: these tests remove the app's containers and images freely.
    // Only scripts/with-dockerd.sh sets the base image, next to its engine's address.
    ASSERT_FALSE(docker_host_.empty() || base_image_.empty())
        << "the engine tests need their own engine: run them under scripts/with-dockerd.sh";
    auto version = Docker({"version", "--format", "{{.Server.Version}}"});
    ASSERT_TRUE(version.ok()) << version.out << version.err;
    removeApp();

    // The hooks run with only PATH and HOME from the daemon, so the client finds the test engine
    // through the current context of a home of its own.
    home_ = dir_.Sub("home");
    ASSERT_NO_FATAL_FAILURE(enginetest::UseEngineFromHome(home_, docker_host_));

    data_ = dir_.Sub("data");
    ASSERT_NO_FATAL_FAILURE(enginetest::MakeDataDir(data_));
    ASSERT_NO_FATAL_FAILURE(enginetest::AllowPushes(dir_.Sub("id_dev"), data_, app_));
    // Limits below the defaults, so the container shows they came from the app's settings.
    ASSERT_TRUE(apps::SetConfigKey(data_, app_, "healthPath", "/health"));
    ASSERT_TRUE(apps::SetConfigKey(data_, app_, "memoryMB", "64"));
    ASSERT_TRUE(apps::SetConfigKey(data_, app_, "pidsLimit", "64"));

    hook_.Handle("POST", "/hook",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    ASSERT_TRUE(secrets::Set(data_, "_stavelin", {{"NOTIFY_WEBHOOK", hook_.URL() + "/hook"}}));
    port_ = testkit::FreePort();
  }

  void TearDown() override { removeApp(); }

  // removeApp clears the engine of the app's containers and images, also a failed run's.
  void removeApp() { removeAppFromEngine(app_); }

  std::unique_ptr<testkit::Process> startDaemon() {
    return testkit::StartDaemon(data_, port_, {"HOME=" + home_}, 60s);
  }

  testkit::GitClient client() const {
    return {.key = dir_.Sub("id_dev"),
            .known_hosts = dir_.Sub("known_hosts"),
            .port = port_,
            .timeout = 300s};
  }

  // commitAndPush commits the app with this Dockerfile and page and pushes it to main.
  std::pair<std::string, base::Outcome> commitAndPush(const std::string& dockerfile,
                                                      const std::string& page) {
    return client().CommitAndPush(
        dir_.Sub("work"),
        {{"Dockerfile", dockerfile}, {"www/index.html", page}, {"www/health", "ok\n"}}, page, app_);
  }

  // audits are the deploys' entries of the audit log. The uptime loop logs its alerts there too:
  // a minute after the start it finds the app down by its domain, which no ingress serves here.
  std::vector<audit::Entry> audits() {
    auto entries = audit::Read(data_, 100);
    std::vector<audit::Entry> deploys;
    if (!entries) return deploys;
    for (auto& e : *entries) {
      if (e.Source == "pipeline") deploys.push_back(std::move(e));
    }
    return deploys;
  }
  // deployNotices are the titles of the deploys' webhook notices, leaving out the uptime loop's.
  std::vector<std::string> deployNotices() const {
    std::vector<std::string> titles;
    for (const auto& call : hook_.Calls()) {
      auto title = call.headers.find("title");
      if (title != call.headers.end() && title->second.starts_with("stavelin deploy")) {
        titles.push_back(title->second);
      }
    }
    return titles;
  }
  bool waitForDeployNotices(size_t n) const {
    return testkit::WaitFor([&] { return deployNotices().size() >= n; }, 10s);
  }
  bool waitForAudits(size_t n) {
    return testkit::WaitFor([&] { return audits().size() >= n; }, kDeployLimit);
  }
  std::string buildLog(const std::string& sha) {
    return testkit::ReadFile(data_ + "/builds/" + app_ + "-" + sha.substr(0, 12) + ".log");
  }
  // appContainers names every container of the app, running or not.
  std::string appContainers() {
    return Docker({"ps", "-a", "--filter", "label=stavelin.app=" + app_, "--format", "{{.Names}}"})
        .out;
  }

  // Tests that run at once on the one engine each have an app of their own.
  std::string app_ = "web";
  testkit::TempDir dir_;
  std::string base_image_, docker_host_, home_, data_;
  testkit::HttpStub hook_;
  int port_ = 0;
};

std::string match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)) || m.size() < 2) return "";
  return m[1].str();
}

// normalized hides what differs between two engines by nature: ids, chosen ports, addresses.
std::string normalized(std::string text) {
  text = std::regex_replace(text, std::regex("[0-9a-f]{64}"), "<id>");
  text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:<port>");
  return std::regex_replace(text, std::regex("\\b(10|172)\\.[0-9]+\\.[0-9]+\\.[0-9]+\\b"), "<ip>");
}

// The fake docker of the other tiers stands in for this engine, so it must answer as the engine
// does wherever our code reads or shows the answer: the same commands go to both.
TEST(EngineFakeTest, FakeDockerAnswersAsTheEngine) {
  const std::string image = EnvVar("STAVELIN_TEST_BASE_IMAGE");
  ASSERT_FALSE(EnvVar("DOCKER_HOST").empty() || image.empty())
      << "the engine tests need their own engine: run them under scripts/with-dockerd.sh";
  const std::string repo = image.substr(0, image.rfind(':'));
  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.SetTable("docker", json{{"rules", json::array()}, {"stateful", true}});
  const std::string fake = fakes.BinDir() + "/docker";
  const std::string serve = "trap 'exit 0' TERM; sleep 60 & wait";
  const std::vector<std::vector<std::string>> calls = {
      {"network", "inspect", "cmp-net"},
      {"network", "create", "cmp-net"},
      {"network", "create", "cmp-net"},
      {"volume", "create", "cmp-vol"},
      {"volume", "create", "cmp-vol"},
      {"container", "inspect", "cmp-net"},
      {"container", "inspect", "-f", "{{.Id}}", "cmp-vol"},
      {"network", "inspect", "cmp-vol"},
      {"network", "inspect", "-f", "{{.Name}} {{.Driver}}", "cmp-net"},
      {"volume", "inspect", "cmp-none"},
      {"volume", "inspect", "-f", "{{.Name}} {{.Driver}}", "cmp-vol"},
      {"image", "inspect", "cmp-net"},
      {"inspect", "--type", "container", "cmp-net"},
      {"inspect", "--type", "volume", "-f", "{{.Name}}", "cmp-vol"},
      {"inspect", "--type", "bogus", "cmp-net"},
      {"container", "inspect", "--type", "container", "cmp-net"},
      {"volume", "rm", "cmp-none"},
      {"volume", "rm", "-f", "cmp-none"},
      {"inspect", "cmp-none"},
      {"inspect", "-f", "{{.State.Running}}", "cmp-none"},
      {"run",          "-d",
       "--name",       "cmp-a",
       "--network",    "cmp-net",
       "--restart",    "unless-stopped",
       "--label",      "stavelin.app=cmp",
       "--log-opt",    "max-size=10m",
       "-p",           "127.0.0.1::8080",
       "--memory",     "64m",
       "--pids-limit", "32",
       image,          "sh",
       "-c",           serve},
      {"run", "-d", "--name", "cmp-a", image, "true"},
      {"run", "-d", "--name", "cmp-b", "--network", "cmp-missing", image, "true"},
      {"ps", "-a", "--filter", "name=cmp-", "--format", "{{.Names}} {{.State}}"},
      {"port", "cmp-a", "8080/tcp"},
      {"port", "cmp-a", "9000"},
      {"port", "cmp-b", "8080"},
      {"inspect", "-f", "{{(index .NetworkSettings.Networks \"cmp-net\").IPAddress}}", "cmp-a"},
      {"inspect", "-f",
       "{{.Config.Image}} {{.State.Status}} {{.State.Running}} {{.HostConfig.Memory}} "
       "{{.HostConfig.PidsLimit}} "
       "{{.HostConfig.RestartPolicy.Name}} {{index .Config.Labels \"stavelin.app\"}} {{index "
       ".Config.Labels \"x\"}}",
       "cmp-a"},
      {"inspect", "-f", "{{.State.Status}} {{.State.ExitCode}} {{.State.Error}}", "cmp-b"},
      // The listing's look: many names in one call, a line for each found and for each missing.
      {"inspect", "--type", "container", "-f", "{{.Name}}\t{{.State.Status}}", "cmp-a", "cmp-none",
       "cmp-b", "cmp-net"},
      {"container", "inspect", "-f", "{{.Name}}", "cmp-none", "cmp-a"},
      {"network", "connect", "cmp-net", "cmp-a"},
      {"rename", "cmp-a", "cmp-c"},
      {"rename", "cmp-a", "cmp-d"},
      {"rename", "cmp-c", "cmp-c"},
      {"rm", "cmp-c"},
      {"rm", "cmp-none"},
      {"rm", "-f", "cmp-none"},
      {"stop", "-t", "5", "cmp-c"},
      {"port", "cmp-c", "8080/tcp"},
      {"inspect", "-f", "{{.State.Status}} {{.State.Running}} {{.State.ExitCode}}", "cmp-c"},
      {"start", "cmp-c"},
      {"restart", "cmp-none"},
      {"rm", "-f", "cmp-c", "cmp-b"},
      {"images", repo, "--format", "{{.Repository}}:{{.Tag}}"},
      {"images", repo, "--format", "{{.Tag}}"},
      {"image", "inspect", "cmp-img:none"},
      {"inspect", "-f", "{{json .Config.ExposedPorts}}", image},
      {"rmi", "-f", "cmp-img:none"},
      {"rmi", "cmp-img:none"},
      {"tag", "cmp-img:none", "cmp-img:2"},
      {"network", "ls", "--filter", "name=cmp-", "--format", "{{.Name}}"},
      {"network", "rm", "cmp-net"},
      {"network", "rm", "cmp-net"},
      {"volume", "rm", "cmp-vol"},
  };
  for (const auto& args : calls) {
    SCOPED_TRACE(base::Join(args, " "));
    std::vector<std::string> real_argv{"docker"}, fake_argv{fake};
    real_argv.insert(real_argv.end(), args.begin(), args.end());
    fake_argv.insert(fake_argv.end(), args.begin(), args.end());
    auto real = base::Run(base::Command{.argv = real_argv, .timeout = 60s});
    auto faked = base::Run(base::Command{.argv = fake_argv, .timeout = 60s});
    EXPECT_EQ(faked.exit.code, real.exit.code);
    EXPECT_EQ(normalized(faked.out), normalized(real.out));
    EXPECT_EQ(normalized(faked.err), normalized(real.err));
  }
  (void)Docker({"rm", "-f", "cmp-a", "cmp-b", "cmp-c"});
  (void)Docker({"network", "rm", "cmp-net"});
  (void)Docker({"volume", "rm", "cmp-vol"});
}

TEST_F(EngineTest, PushBuildSwapFailAndRollBack) {
  auto daemon = startDaemon();
  // No registry can be reached: the ingress cannot start, and the daemon says so and goes on.
  EXPECT_TRUE(std::regex_search(
      daemon->Output(),
      std::regex(R"(ingress: starting socket proxy: Unable to find image '[^']+' locally)")))
      << daemon->Output();
  EXPECT_NE(daemon->Output().find("(continuing without ingress)"), std::string::npos)
      << daemon->Output();

  // The first deploy: a real build in the push hook, a scan that cannot run, a container with
  // the app's labels and limits, the health wait, the direct address on loopback.
  auto [sha1, pushed1] = commitAndPush(serving(base_image_), "v1\n");
  ASSERT_TRUE(pushed1.ok()) << pushed1.out << "\ndaemon:\n" << daemon->Output();
  // Both tags name the one image the hook built.
  auto tagged = Docker({"images", "web", "--format", "{{.Tag}} {{.ID}}"});
  auto fields = base::Fields(tagged.out);
  ASSERT_EQ(fields.size(), 4u) << tagged.out;
  EXPECT_EQ(std::set<std::string>({fields[0], fields[2]}), std::set<std::string>({sha1, "latest"}));
  EXPECT_EQ(fields[1], fields[3]);
  EXPECT_TRUE(std::regex_search(pushed1.out,
                                std::regex(R"(scan: trivy failed \(non-fatal\): exit status \d+)")))
      << pushed1.out;
  EXPECT_NE(pushed1.out.find("stavelin: deploying web (" + sha1.substr(0, 12) + ")"),
            std::string::npos);
  ASSERT_TRUE(waitForAudits(1)) << daemon->Output();
  ASSERT_EQ(audits()[0].Status, 0) << buildLog(sha1);

  std::string log1 = buildLog(sha1);
  EXPECT_NE(log1.find("image web:" + sha1 + " already built by the push hook"), std::string::npos)
      << log1;
  EXPECT_TRUE(std::regex_search(
      log1, std::regex(R"(deploy: healthy \(200 at http://127\.0\.0\.1:\d+/health\))")))
      << log1;
  // Without the ingress there is no route to confirm; the deploy still goes through.
  EXPECT_NE(log1.find("deploy: could not restart traefik: "), std::string::npos) << log1;
  const std::string addr1 = match(
      log1,
      R"(\nlive on http://(127\.0\.0\.1:\d+) \(direct; its port changes at every deploy and restart\)\n)"
      R"(not routed: no ingress \(stavelin-traefik\) is running on the control node, so )"
      R"(http://web\.apps\.local does not reach the app\n$)");
  ASSERT_FALSE(addr1.empty()) << log1;
  EXPECT_EQ(liveAddr(), addr1);
  Reply first = get(addr1, "/");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "v1\n");

  json c = inspect("app-web");
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["Config"]["Image"], "web:" + sha1);
  EXPECT_EQ(c["State"]["Running"], true);
  const json& labels = c["Config"]["Labels"];
  EXPECT_EQ(labels["stavelin.managed"], "true");
  EXPECT_EQ(labels["stavelin.app"], "web");
  EXPECT_EQ(labels["traefik.http.routers.web.rule"], "Host(`web.apps.local`)");
  EXPECT_EQ(labels["traefik.http.services.web.loadbalancer.healthcheck.path"], "/health");
  EXPECT_EQ(c["HostConfig"]["Memory"], 64LL << 20);
  EXPECT_EQ(c["HostConfig"]["PidsLimit"], 64);
  EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(c["HostConfig"]["LogConfig"]["Config"], json({{"max-file", "3"}, {"max-size", "10m"}}));
  EXPECT_EQ(c["HostConfig"]["PortBindings"]["8080/tcp"][0]["HostIp"], "127.0.0.1");
  EXPECT_TRUE(c["NetworkSettings"]["Networks"].contains("app-net-web"));
  // The scanner and the ingress were never pulled.
  EXPECT_FALSE(Docker({"image", "inspect", "aquasec/trivy:0.57.0"}).ok());
  EXPECT_FALSE(Docker({"inspect", "stavelin-traefik"}).ok());
  ASSERT_TRUE(waitForDeployNotices(1));
  EXPECT_EQ(deployNotices()[0], "stavelin deploy OK: web");

  // The second push, while requests follow the live container: not one of them fails, the
  // version changes once, and the old container still answers after the name has moved on.
  RequestLoop loop(addr1);
  auto [sha2, pushed2] = commitAndPush(serving(base_image_), "v2\n");
  ASSERT_TRUE(pushed2.ok()) << pushed2.out;
  ASSERT_TRUE(waitForAudits(2)) << daemon->Output();
  const auto& samples = loop.Stop();
  ASSERT_EQ(audits()[1].Status, 0) << buildLog(sha2);
  EXPECT_TRUE(loop.Covered()) << "the loop ended before the deploy did";
  SwapSeen seen = summarize(samples, "v1\n", "v2\n");
  EXPECT_EQ(seen.failed, 0) << seen.failures;
  EXPECT_TRUE(seen.saw_old && seen.saw_new) << samples.size() << " requests";
  EXPECT_EQ(seen.old_body_after_new, 0);
  EXPECT_GT(seen.before_served_after, 0) << "the old container stopped as soon as the name moved";
  std::cout << "swap under " << samples.size() << " requests, " << seen.before_served_after
            << " of them also answered by the old address after the switch\n";

  const std::string log2 = buildLog(sha2);
  const std::string addr2 = match(log2, R"(\nlive on http://(127\.0\.0\.1:\d+) \(direct)");
  ASSERT_FALSE(addr2.empty()) << log2;
  EXPECT_NE(addr2, addr1);
  EXPECT_EQ(get(addr2, "/").body, "v2\n");
  EXPECT_EQ(get(addr1, "/").status, 0) << "the old container still serves after its retirement";
  EXPECT_EQ(appContainers(), "app-web\n");
  EXPECT_EQ(inspect("app-web")["Config"]["Image"], "web:" + sha2);

  // A push whose app never answers HTTP: the health wait gives up, the new container goes, the
  // old one keeps its name and its address.
  auto [sha3, pushed3] = commitAndPush(silent(base_image_), "v3\n");
  ASSERT_TRUE(pushed3.ok()) << pushed3.out;
  ASSERT_TRUE(testkit::WaitFor(
      [] {
        return Docker({"inspect", "app-web-new"}).ok();
      },
      60s))
      << daemon->Output();
  EXPECT_EQ(get(addr2, "/").body, "v2\n")
      << "the live version stopped serving during the health wait";
  ASSERT_TRUE(waitForAudits(3)) << daemon->Output();
  EXPECT_EQ(audits()[2].Status, 1);
  // The daemon's line comes last, once the run has recorded everything.
  EXPECT_TRUE(daemon->WaitForOutput(
      "pipeline: web@" + sha3.substr(0, 12) +
          " failed: deploy: deploy failed \u2014 previous version still live: no HTTP response on",
      30s))
      << daemon->Output();
  const std::string log3 = buildLog(sha3);
  const std::string reason =
      R"(no HTTP response on http://127\.0\.0\.1:\d+/health within 60s \(state running, exit code 0\))";
  EXPECT_TRUE(std::regex_search(
      log3, std::regex("deploy: new container unhealthy, rolling back: " + reason)))
      << log3;
  // The person who pushed reads why in the build log: what the container said, and the reason.
  EXPECT_NE(log3.find("deploy: app-web-new logged nothing\n"), std::string::npos) << log3;
  EXPECT_TRUE(std::regex_search(
      log3,
      std::regex("\ndeploy FAILED: deploy: deploy failed \u2014 previous version still live: " +
                 reason + "\n$")))
      << log3;
  EXPECT_EQ(json::parse(testkit::ReadFile(data_ + "/builds/web-" + sha3.substr(0, 12) +
                                          ".meta.json"))["ok"],
            false);
  ASSERT_TRUE(waitForDeployNotices(3));
  EXPECT_EQ(deployNotices()[2], "stavelin deploy FAILED");
  EXPECT_EQ(appContainers(), "app-web\n");
  EXPECT_EQ(liveAddr(), addr2);
  EXPECT_EQ(get(addr2, "/").body, "v2\n");

  // Back to the first commit, by a prefix of its id, outside the queue; the same swap, again
  // under requests.
  RequestLoop back(addr2);
  std::ostringstream out;
  auto rolled = pipeline::Rollback(data_, "web", sha1.substr(0, 8), out);
  const auto& back_samples = back.Stop();
  ASSERT_TRUE(rolled.has_value()) << rolled.error().message << "\n" << out.str();
  EXPECT_TRUE(back.Covered());
  SwapSeen back_seen = summarize(back_samples, "v2\n", "v1\n");
  EXPECT_EQ(back_seen.failed, 0) << back_seen.failures;
  EXPECT_TRUE(back_seen.saw_old && back_seen.saw_new) << back_samples.size() << " requests";
  EXPECT_EQ(back_seen.old_body_after_new, 0);
  EXPECT_NE(out.str().find("rolling back web to web:" + sha1 + "\n"), std::string::npos)
      << out.str();
  const std::string addr4 = match(out.str(), "rolled back web to web:" + sha1 +
                                                 " \u2014 live on http://(127\\.0\\.0\\.1:\\d+)\n");
  ASSERT_FALSE(addr4.empty()) << out.str();
  EXPECT_EQ(get(addr4, "/").body, "v1\n");
  EXPECT_EQ(get(addr2, "/").status, 0);
  EXPECT_EQ(appContainers(), "app-web\n");
  EXPECT_EQ(inspect("app-web")["Config"]["Image"], "web:" + sha1);
  auto history = pipeline::BuildHistory(data_, "web");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 3u);
  for (const auto& d : *history) EXPECT_EQ(d.Live, d.SHA == sha1.substr(0, 12)) << d.SHA;

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
}

// The fixture with an app of its own, so that its test runs beside the others.
class EngineCutTest : public EngineTest {
 protected:
  EngineCutTest() { app_ = "cut"; }

  // mainOf is the commit main names in the app's repository, "" when none.
  std::string mainOf() {
    auto out =
        base::Run(base::Command{.argv = {"git", "--git-dir", data_ + "/repos/" + app_ + ".git",
                                         "rev-parse", "-q", "--verify", "refs/heads/main"}});
    return std::string(base::TrimSpace(out.out));
  }
  // buildsRunning counts the push hook's build processes of this data directory.
  int buildsRunning() {
    int n = 0;
    auto pids = base::ListDir("/proc");
    if (!pids) return 0;
    for (const auto& pid : *pids) {
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      auto cmdline = base::ReadFile("/proc/" + pid + "/cmdline");
      if (!cmdline) continue;
      std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
      n += cmdline->find(" _build ") != std::string::npos &&
           cmdline->find(data_) != std::string::npos;
    }
    return n;
  }
};

// The daemon killed while a push's hook builds: the push fails and main stays where it was (the
// git child, the hook and its build end with the daemon), or, had main moved, the restarted
// daemon deploys it. Either way pushing the commit again deploys it. The test holds the build
// lock, so the hook's build is certain to be running when the daemon dies.
TEST_F(EngineCutTest, DaemonKilledDuringTheHooksBuildLosesNoPush) {
  auto daemon = startDaemon();
  auto lock = base::FileLock::Lock(data_ + "/locks/build.lock");
  ASSERT_TRUE(lock) << lock.error().message;

  std::string sha;
  base::Outcome pushed;
  std::thread push([&] { std::tie(sha, pushed) = commitAndPush(serving(base_image_), "v1\n"); });
  const bool building = testkit::WaitFor(
      [&] {
        auto names = base::ListDir(data_ + "/builds");
        return names && !names->empty();
      },
      60s);
  daemon->Signal(SIGKILL);
  EXPECT_EQ(daemon->Wait(), 128 + SIGKILL);
  push.join();
  ASSERT_TRUE(building) << daemon->Output();
  EXPECT_FALSE(pushed.ok()) << pushed.out;

  // Once the lock is free a build that outlived the daemon would go on, and git would then move
  // main with no one left to queue the deploy.
  lock->Unlock();
  EXPECT_TRUE(testkit::WaitFor([&] { return buildsRunning() == 0; }, kDeployLimit));
  const std::string moved_to = mainOf();
  EXPECT_TRUE(moved_to.empty() || moved_to == sha) << moved_to;

  daemon = startDaemon();
  if (moved_to == sha) {
    // The worker finds main ahead of every record at its start and queues it.
    ASSERT_TRUE(waitForAudits(1)) << daemon->Output();
    EXPECT_NE(daemon->Output().find("pipeline: queued cut@" + sha.substr(0, 12)), std::string::npos)
        << daemon->Output();
  } else {
    // Nothing moved, so the same push goes through now.
    auto again = client().Run({"push", "stavelin", "main"}, dir_.Sub("work"));
    ASSERT_TRUE(again.ok()) << again.out;
    EXPECT_EQ(again.out.find("Everything up-to-date"), std::string::npos) << again.out;
    EXPECT_EQ(mainOf(), sha);
    ASSERT_TRUE(waitForAudits(1)) << daemon->Output();
  }
  auto entries = audits();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "deploy cut@" + sha.substr(0, 12));
  EXPECT_EQ(entries[0].Status, 0) << buildLog(sha);
  EXPECT_EQ(inspect("app-cut")["Config"]["Image"], "cut:" + sha);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
}

// The container swap driven directly on the engine, with short waits: each test has an app of
// its own and builds its image from the offline base.
class EngineDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_image_ = EnvVar("STAVELIN_TEST_BASE_IMAGE");
    ASSERT_FALSE(EnvVar("DOCKER_HOST").empty() || base_image_.empty())
        << "the engine tests need their own engine: run them under scripts/with-dockerd.sh";
  }
  void TearDown() override {
    if (!app_.empty()) removeAppFromEngine(app_);
  }

  // build makes the image <app>:1 from the files (paths in the build context, with modes).
  void build(const std::string& app, const std::string& dockerfile,
             const std::vector<std::tuple<std::string, std::string, int>>& files) {
    app_ = app;
    removeAppFromEngine(app);
    const std::string ctx = dir_.Sub("ctx-" + app);
    ASSERT_TRUE(base::MkdirAll(ctx, 0755));
    testkit::WriteFile(ctx + "/Dockerfile", dockerfile);
    for (const auto& [path, text, mode] : files) testkit::WriteFile(ctx + "/" + path, text, mode);
    auto built = base::Run(base::Command{.argv = {"docker", "build", "-q", "-t", app + ":1", ctx},
                                         .combined = true,
                                         .timeout = 120s});
    ASSERT_TRUE(built.ok()) << built.out;
  }
  base::Result<std::string> swap(const std::string& app) {
    deploy::Spec spec{.App = app, .Image = app + ":1", .Port = 8080, .HealthPath = "/health"};
    // Four probes a second for up to 30 s; no ingress runs here, so no route to wait for.
    deploy::DeployOptions opts{.health_tries = 120,
                               .health_pause = 250ms,
                               .route_checks = 0,
                               .route_checks_after_restart = 0,
                               .route_pause = 0ms,
                               .retire_pause = 0ms};
    return deploy::Deployer{}.Deploy(out_, spec, opts);
  }

  std::string base_image_, app_;
  testkit::TempDir dir_;
  std::ostringstream out_;
};

// A new container that its restart policy starts again gets another host port; the health wait
// follows it there instead of probing the dead port until it gives up.
TEST_F(EngineDeployTest, HealthWaitFollowsARestartToAnotherPort) {
  // The first start fails after a while without serving; the second one serves.
  const std::string run =
      "#!/bin/sh\n"
      "if [ -e /tmp/started ]; then exec httpd -f -p 8080 -h /www; fi\n"
      "touch /tmp/started\necho 'first start: not ready'\nsleep 2\nexit 1\n";
  build("bounce",
        fmt::format("FROM {}\nCOPY run /run.sh\nCOPY www /www\nCMD [\"/run.sh\"]\n", base_image_),
        {{"run", run, 0755}, {"www/health", "ok\n", 0644}});
  auto addr = swap("bounce");
  ASSERT_TRUE(addr) << addr.error().message << "\n" << out_.str();
  json c = inspect("app-bounce");
  EXPECT_GE(c["RestartCount"].get<int>(), 1) << "the container was not restarted";
  const std::string now = firstLine(Docker({"port", "app-bounce", "8080/tcp"}).out);
  EXPECT_EQ(*addr, now);
  EXPECT_NE(out_.str().find("deploy: healthy (200 at http://" + now + "/health)\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(get(*addr, "/health").body, "ok\n");
}

// A new container that exits and cannot be started again is reported at once, with its state,
// its exit code and its last log lines, and removed.
TEST_F(EngineDeployTest, ContainerThatEndsForGoodIsReportedAtOnce) {
  // The program removes itself, so the restart policy's start fails and the container stays
  // exited.
  const std::string run =
      "#!/bin/sh\necho starting\necho 'fatal: DATABASE_URL is not set' >&2\nrm -f /run.sh\nexit "
      "3\n";
  build("gone", fmt::format("FROM {}\nCOPY run /run.sh\nCMD [\"/run.sh\"]\n", base_image_),
        {{"run", run, 0755}});
  auto addr = swap("gone");
  ASSERT_FALSE(addr) << out_.str();
  // Not the end of the 30 s wait: the wait stopped when the container had stopped.
  EXPECT_TRUE(std::regex_match(
      addr.error().message,
      std::regex("deploy failed \u2014 previous version still live: container app-gone-new stopped "
                 "and is not restarting \\(state exited, exit code \\d+.*\\)")))
      << addr.error().message << "\n"
      << out_.str();
  const std::string out = out_.str();
  const size_t logs = out.find("deploy: last log lines of app-gone-new:\n");
  ASSERT_NE(logs, std::string::npos) << out;
  EXPECT_NE(out.find("  starting\n", logs), std::string::npos) << out;
  EXPECT_NE(out.find("  fatal: DATABASE_URL is not set\n", logs), std::string::npos) << out;
  EXPECT_FALSE(Docker({"inspect", "app-gone-new"}).ok()) << "the failed container was left behind";
}

}  // namespace
}  // namespace stavelin
