// The push road on the real executable: a real git push over the daemon's SSH server, the
// pre-receive hook's build, the queued deploy with its zero-downtime swap, the alert and the
// records it leaves. Docker and curl are fakes on PATH.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <regex>

#include "internal/audit/audit.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/keys.h"
#include "internal/gitserver/repos.h"
#include "internal/pipeline/history.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/fake_docker.h"
#include "internal/testkit/git.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PushRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Sub("data");
    ASSERT_TRUE(base::MkdirAll(data_, 0700));
    auto keygen = base::Run(base::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                                   "-C", "dev", "-f", dir_.Sub("id_dev")}});
    ASSERT_TRUE(keygen.ok()) << keygen.err;
    ASSERT_TRUE(gitserver::AddKey(data_, "dev", testkit::ReadFile(dir_.Sub("id_dev.pub"))));
    ASSERT_TRUE(gitserver::CreateRepo(data_, "web"));

    hook_.Handle("POST", "/hook",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    ASSERT_TRUE(secrets::Set(data_, "_stavelin", {{"NOTIFY_WEBHOOK", hook_.URL() + "/hook"}}));

    fakes_.Install("docker");
    fakes_.Install("curl");
    testkit::AnswerDeployChecks(fakes_, "web");
    dockerRules();
    fakes_.UsePath();
    port_ = testkit::FreePort();
  }

  // dockerRules answers what the container table does not model: the image build, its export
  // for the scan, the scanner and the image checks, from the images the fake has "built".
  void dockerRules(json extra = json::array()) {
    json rules = extra;
    for (const auto& r : testkit::PushBuildRules("web")) rules.push_back(r);
    fakes_.SetTable("docker", {{"rules", rules}, {"stateful", true}});
  }

  std::unique_ptr<testkit::Process> startDaemon() { return testkit::StartDaemon(data_, port_); }

  testkit::GitClient client() const {
    return {.key = dir_.Sub("id_dev"),
            .known_hosts = dir_.Sub("known_hosts"),
            .port = port_,
            .timeout = 60s};
  }

  // commitAndPush commits one change in the work tree and pushes it to main.
  std::pair<std::string, base::Outcome> commitAndPush(const std::string& content) {
    return client().CommitAndPush(
        dir_.Sub("work"), {{"Dockerfile", "FROM scratch\nEXPOSE 8080\n"}, {"index.html", content}},
        content);
  }

  std::vector<audit::Entry> audits() {
    auto entries = audit::Read(data_, 100);
    return entries ? *entries : std::vector<audit::Entry>{};
  }
  // containers lists the app containers of the fake engine (the ingress runs there too).
  json containers() {
    json out = json::array();
    json state = json::parse(testkit::ReadFile(testkit::FakeDockerStateFile(fakes_.StateDir())));
    for (const auto& c : state["containers"]) {
      if (c["Name"].get<std::string>().starts_with("/app-")) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> dockerCalls() {
    std::vector<std::string> out;
    for (const auto& c : fakes_.Calls("docker")) out.push_back(c.Line());
    return out;
  }

  testkit::TempDir dir_;
  std::string data_;
  testkit::FakeBin fakes_;
  testkit::HttpStub hook_;
  int port_ = 0;
};

TEST_F(PushRoadTest, PushIsBuiltDeployedAlertedAndRecorded) {
  auto daemon = startDaemon();
  auto [sha, pushed] = commitAndPush("v1");
  ASSERT_TRUE(pushed.ok()) << pushed.out;
  EXPECT_NE(pushed.out.find("stavelin: building " + sha.substr(0, 12)), std::string::npos)
      << pushed.out;
  EXPECT_NE(pushed.out.find("stavelin: deploying web (" + sha.substr(0, 12) + ")"),
            std::string::npos)
      << pushed.out;

  ASSERT_TRUE(testkit::WaitFor([&] { return !audits().empty(); }, 60s)) << daemon->Output();
  auto entries = audits();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Source, "pipeline");
  EXPECT_EQ(entries[0].Action, "deploy web@" + sha.substr(0, 12));
  EXPECT_EQ(entries[0].Detail, "pushed with key dev");
  EXPECT_EQ(entries[0].Status, 0) << testkit::ReadFile(data_ + "/builds/web-" + sha.substr(0, 12) +
                                                       ".log");

  std::string log = testkit::ReadFile(data_ + "/builds/web-" + sha.substr(0, 12) + ".log");
  EXPECT_NE(log.find("image web:" + sha + " already built by the push hook"), std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(\nlive on http://127\.0\.0\.1:\d+ \(direct\) and http://web\.apps\.local \(routed\)\n$)")))
      << log;
  auto meta =
      json::parse(testkit::ReadFile(data_ + "/builds/web-" + sha.substr(0, 12) + ".meta.json"));
  EXPECT_EQ(meta["ok"], true);

  auto calls = dockerCalls();
  auto has = [&](const std::string& prefix) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& c) { return c.starts_with(prefix); });
  };
  EXPECT_TRUE(has("build -t web:" + sha + " -t web:latest"));
  EXPECT_TRUE(has("run -d --name app-web-new"));
  EXPECT_TRUE(has("rename app-web-new app-web"));
  auto live = containers();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["Name"], "/app-web");
  EXPECT_EQ(live[0]["Config"]["Labels"]["stavelin.app"], "web");

  ASSERT_TRUE(hook_.WaitForCalls(1));
  EXPECT_EQ(hook_.Calls()[0].headers["title"], "stavelin deploy OK: web");

  auto history = pipeline::BuildHistory(data_, "web");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_TRUE((*history)[0].Live);

  // A second push replaces the first version: the old container is renamed and retired.
  auto [sha2, pushed2] = commitAndPush("v2");
  ASSERT_TRUE(pushed2.ok()) << pushed2.out;
  ASSERT_TRUE(testkit::WaitFor([&] { return audits().size() == 2; }, 60s)) << daemon->Output();
  EXPECT_EQ(audits()[1].Status, 0);
  calls = dockerCalls();
  EXPECT_TRUE(has("rename app-web app-web-retiring"));
  EXPECT_TRUE(has("rm -f app-web-retiring") || has("rm app-web-retiring"));
  live = containers();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["Config"]["Image"], "web:" + sha2);
  history = pipeline::BuildHistory(data_, "web");
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(std::count_if(history->begin(), history->end(), [](const auto& d) { return d.Live; }),
            1);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
}

TEST_F(PushRoadTest, FailedBuildRejectsThePushAndDeploysNothing) {
  dockerRules(json::array({{{"match", "^build "},
                            {"exit", 1},
                            {"stderr", "Step 1/2 : FROM nowhere\nerror: no such image\n"}}}));
  auto daemon = startDaemon();
  auto [sha, pushed] = commitAndPush("broken");
  EXPECT_FALSE(pushed.ok());
  EXPECT_NE(pushed.out.find("error: no such image"), std::string::npos) << pushed.out;
  EXPECT_NE(pushed.out.find("stavelin: build FAILED"), std::string::npos) << pushed.out;
  EXPECT_TRUE(base::ListDir(data_ + "/queue").value_or(std::vector<std::string>{}).empty());
  for (const auto& c : containers())
    EXPECT_FALSE(c["Name"].get<std::string>().starts_with("/app-web"));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
  EXPECT_TRUE(audits().empty());
}

TEST_F(PushRoadTest, DeployCutOffByAStopRunsAgainAfterTheNextStart) {
  // The new container's start hangs, so the stop comes in the middle of the deploy.
  dockerRules(json::array(
      {{{"match", "^run -d --name app-web-new"}, {"exit", 0}, {"sleep_ms", 30000}, {"times", 1}}}));
  auto first = startDaemon();
  auto [sha, pushed] = commitAndPush("v1");
  ASSERT_TRUE(pushed.ok()) << pushed.out;
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        for (const auto& c : dockerCalls())
          if (c.starts_with("run -d --name app-web-new")) return true;
        return false;
      },
      60s))
      << first->Output();
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  auto queue = base::ListDir(data_ + "/queue").value_or(std::vector<std::string>{});
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_TRUE(queue[0].ends_with("-web.running"));
  EXPECT_TRUE(audits().empty());

  auto second = startDaemon();
  ASSERT_TRUE(testkit::WaitFor([&] { return !audits().empty(); }, 60s)) << second->Output();
  EXPECT_EQ(audits()[0].Action, "deploy web@" + sha.substr(0, 12));
  EXPECT_EQ(audits()[0].Status, 0) << second->Output();
  // The job file goes just after the audit entry is written.
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return base::ListDir(data_ + "/queue").value_or(std::vector<std::string>{}).empty(); },
      30s));
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0);
}

// A push whose deploy cannot be queued (queue/ is a file) stays accepted: the pusher is told
// that it was not queued and why, without the data directory's path, and the daemon's log has
// the whole error. The next start, with the queue mended, deploys it.
TEST_F(PushRoadTest, APushThatCannotBeQueuedIsKeptToldAndDeployedAtTheNextStart) {
  testkit::WriteFile(data_ + "/queue", "not a folder\n");
  auto first = startDaemon();
  auto [sha, pushed] = commitAndPush("v1");
  EXPECT_TRUE(pushed.ok()) << pushed.out;
  EXPECT_NE(pushed.out.find("stavelin: web (" + sha.substr(0, 12) +
                            ") was not queued for deploy: the queue cannot be written (not a "
                            "directory); the push is kept, and the daemon's next start queues it"),
            std::string::npos)
      << pushed.out;
  EXPECT_EQ(pushed.out.find("deploying"), std::string::npos) << pushed.out;
  EXPECT_EQ(pushed.out.find(data_), std::string::npos) << pushed.out;
  EXPECT_TRUE(first->WaitForOutput("pipeline: enqueueing web: ")) << first->Output();
  EXPECT_NE(first->Output().find(data_ + "/queue"), std::string::npos) << first->Output();
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_TRUE(audits().empty());

  ASSERT_TRUE(base::RemoveFile(data_ + "/queue").has_value());
  auto second = startDaemon();
  ASSERT_TRUE(testkit::WaitFor([&] { return !audits().empty(); }, 60s)) << second->Output();
  EXPECT_EQ(audits()[0].Action, "deploy web@" + sha.substr(0, 12));
  EXPECT_EQ(audits()[0].Status, 0) << second->Output();
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0);
}

}  // namespace
}  // namespace stavelin
