/*
 * Tests the deploy Pipeline's job queue and its runs against a fake docker and curl, a webhook
 * stub and a temporary data directory. Each test builds a Pipeline with the fast() options and
 * feeds it work, either through Enqueue or through job files written straight into queue/. It then
 * drives the Pipeline with claimOne, run, QueueMissedPushes or Start on a worker thread. Results
 * are checked through the queue files, build logs, meta records, audit entries, webhook calls and
 * the fake engine's container table. SetUp prepares a state in which a deploy succeeds, and tests
 * take parts of it away to reach the failure paths.
 */
#include "internal/pipeline/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "internal/audit/audit.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/dns/test_support.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/testkit/fake_docker.h"
#include "internal/testkit/local_ssh.h"
#include "internal/testkit/testkit.h"

namespace stavelin::pipeline {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Full forty-digit commit ids; their first twelve characters name the build log, the meta record
// and the audit entry, as in web-111111111111.log and "deploy web@111111111111".
const std::string kSha1 = "1111111111111111111111111111111111111111";
const std::string kSha2 = "2222222222222222222222222222222222222222";

// A control node with a docker that keeps a container table, a curl that answers the health
// probe and Traefik's router list, and a webhook receiver.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The docker table is stateful, so run, stop and rm change a container list that later calls
    // and FakeDockerStateFile see.
    fakes_.Install("docker");
    fakes_.SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
    // The push hook has built every image these tests deploy.
    fakes_.Answer("docker", "^image inspect web:", 0, "[{}]");
    fakes_.Install("curl");
    // Without these answers every deploy of web would fail its checks before it could finish.
    testkit::AnswerDeployChecks(fakes_, "web");
    fakes_.UsePath();
    // The receiver answers every alert with 204 and keeps each call for WaitForCalls and Calls.
    hook_.Handle("POST", "/hook",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // Alerts find the receiver through this secret of the _stavelin scope.
    ASSERT_TRUE(
        secrets::Set(data_.Path(), "_stavelin", {{"NOTIFY_WEBHOOK", hook_.URL() + "/hook"}}));
    // The default settings of web: an http app on port 8080, placed on the control node.
    testkit::WriteFile(data_.Sub("apps/web.json"), R"({"port": 8080})");
  }

  // Cuts every wait and retry so that a failing check ends in milliseconds: two health tries with
  // no pause, one route check, no pause before the old container is retired, and at most a second
  // of waiting for the build lock.
  PipelineOptions fast() {
    PipelineOptions o;
    o.idle_poll = 10ms;
    o.deploy = deploy::DeployOptions{.health_tries = 2,
                                     .health_pause = 0ms,
                                     .route_checks = 1,
                                     .route_checks_after_restart = 1,
                                     .route_pause = 0ms,
                                     .retire_pause = 0ms};
    o.build.lock_wait = 1s;
    return o;
  }
  // Each entry becomes "action=status", e.g. "deploy web@111111111111=0" for a success and "=1"
  // for a failure; an audit log that cannot be read gives an empty list, as before the first
  // deploy.
  std::vector<std::string> auditActions() {
    std::vector<std::string> out;
    auto entries = audit::Read(data_.Path(), 100);
    if (!entries) return out;
    for (const auto& e : *entries) out.push_back(e.Action + "=" + std::to_string(e.Status));
    return out;
  }
  // startIngress runs the node's Traefik container in the fake engine.
  void startIngress() {
    auto ran = base::Run(
        base::Command{.argv = {"docker", "run", "-d", "--name", "stavelin-traefik", "traefik:v3"},
                      .combined = true});
    ASSERT_TRUE(ran.ok()) << ran.out;
  }
  // A queue folder that does not exist yet gives an empty list rather than a failure.
  std::vector<std::string> queueFiles() {
    auto names = base::ListDir(data_.Sub("queue"));
    return names ? *names : std::vector<std::string>{};
  }
  // pushMain makes the repository of web and pushes one commit with a Dockerfile to its main
  // branch, without its hooks (they would run this test program as the build command); it
  // returns the commit id.
  std::string pushMain() {
    EXPECT_TRUE(gitserver::CreateRepo(data_.Path(), "web"));
    for (const char* hook : {"pre-receive", "post-receive"})
      EXPECT_TRUE(base::RemoveFile(gitserver::RepoPath(data_.Path(), "web") + "/hooks/" + hook));
    const std::string work = data_.Sub("work");
    // The identity is passed with -c on each call so that the commit works without any git
    // configuration on the machine; a failing command fails the test and shows its output.
    auto git = [&](std::vector<std::string> args) {
      std::vector<std::string> argv{
          "git", "-C", work, "-c", "user.name=t", "-c", "user.email=t@example.com"};
      argv.insert(argv.end(), args.begin(), args.end());
      auto out = base::Run(base::Command{.argv = argv, .combined = true});
      EXPECT_TRUE(out.ok()) << base::Join(argv, " ") << ": " << out.out;
      return std::string(base::TrimSpace(out.out));
    };
    // The work tree starts on main so that the push below moves the repository's main branch.
    EXPECT_TRUE(base::Run(base::Command{.argv = {"git", "init", "-q", "-b", "main", work}}).ok());
    testkit::WriteFile(work + "/Dockerfile", "FROM scratch\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "one"});
    git({"push", "-q", gitserver::RepoPath(data_.Path(), "web"), "main"});
    // rev-parse gives the full forty-digit id, which the tests cut to twelve characters for file
    // names.
    return git({"rev-parse", "HEAD"});
  }

  // The data directory of the control node; each test gets a fresh one.
  testkit::TempDir data_;
  testkit::FakeBin fakes_;
  testkit::HttpStub hook_;
};

// A job file name is a nineteen-digit number followed by -app.json; only the count of digits is
// compared with the sample name, not its value.
TEST_F(PipelineTest, EnqueueWritesACompactJobFile) {
  Pipeline p(data_.Path(), fast());
  // With no key given, the body has only app and sha, without spaces, and no key field.
  ASSERT_TRUE(p.Enqueue("web", kSha1));
  auto files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("-web.json")) << files[0];
  EXPECT_EQ(files[0].size(), std::string("1765000000000000000-web.json").size());
  EXPECT_EQ(testkit::ReadFile(data_.Sub("queue/" + files[0])),
            R"({"app":"web","sha":")" + kSha1 + R"("})");
  EXPECT_EQ(testkit::ModeOf(data_.Sub("queue/" + files[0])), 0600u);
  EXPECT_EQ(testkit::ModeOf(data_.Sub("queue")), 0700u);
}

TEST_F(PipelineTest, ClaimsOldestFirstAndDropsMalformedJobs) {
  // Builds fail fast here (no image, no repository): each claim still runs and is recorded.
  fakes_.SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
  auto job = [](const std::string& app, const std::string& sha) {
    return R"({"app":")" + app + R"(","sha":")" + sha + R"("})";
  };
  // The numbers set the claim order: 0 is a .tmp file and is skipped, 1 is a .running job left by
  // a cut-off run and is taken again first, then 2 (a valid kSha2 job), 3 (not JSON), 4 (bad app
  // name) and 5 (bad commit id).
  testkit::WriteFile(data_.Sub("queue/1000000000000000002-web.json"), job("web", kSha2), 0600);
  testkit::WriteFile(data_.Sub("queue/1000000000000000001-web.running"), job("web", kSha1), 0600);
  testkit::WriteFile(data_.Sub("queue/1000000000000000003-bad.json"), "{not json", 0600);
  testkit::WriteFile(data_.Sub("queue/1000000000000000004-evil.json"), job("../x", kSha1), 0600);
  testkit::WriteFile(data_.Sub("queue/1000000000000000005-web.json"), job("web", "not-a-commit"),
                     0600);
  testkit::WriteFile(data_.Sub("queue/1000000000000000000-web.tmp"), job("web", kSha1), 0600);

  Pipeline p(data_.Path(), fast());
  std::vector<std::string> errors;
  // Five claims cover jobs 1 to 5; each returns value true because a file was taken, even when it
  // was only dropped.
  for (int i = 0; i < 5; ++i) {
    auto claimed = p.claimOne();
    EXPECT_TRUE(claimed.value);
    if (claimed.error) errors.push_back(claimed.error->message);
  }
  EXPECT_FALSE(p.claimOne().value) << "a .tmp file is never taken";
  // Only the two valid jobs reach a deploy, in claim order: kSha1 from the .running file, then
  // kSha2; both fail, so both have status 1.
  EXPECT_EQ(auditActions(),
            (std::vector<std::string>{"deploy web@111111111111=1", "deploy web@222222222222=1"}));
  ASSERT_EQ(errors.size(), 3u);
  // The job is renamed to .running before it is parsed, so the errors name the .running path and
  // not the .json one.
  EXPECT_TRUE(errors[0].starts_with("dropping malformed job " +
                                    data_.Sub("queue/1000000000000000003-bad.running: ")));
  EXPECT_EQ(errors[1], "dropping malformed job " +
                           data_.Sub("queue/1000000000000000004-evil.running") +
                           ": invalid app name \"../x\"");
  EXPECT_EQ(errors[2], "dropping malformed job " +
                           data_.Sub("queue/1000000000000000005-web.running") +
                           ": invalid commit id \"not-a-commit\"");
  // Every claimed file is gone afterwards, whether it ran or was dropped.
  EXPECT_EQ(queueFiles(), std::vector<std::string>{"1000000000000000000-web.tmp"});
}

// The deploy's audit entry names the key that pushed; a job file from before keys were recorded
// still runs, and a key name that could not be one is a malformed job.
TEST_F(PipelineTest, TheDeployAuditEntryNamesTheKeyThatPushed) {
  Pipeline p(data_.Path(), fast());
  // The key that pushed is stored as a third field of the job file.
  ASSERT_TRUE(p.Enqueue("web", kSha1, "bob"));
  auto files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(testkit::ReadFile(data_.Sub("queue/" + files[0])),
            R"({"app":"web","sha":")" + kSha1 + R"(","key":"bob"})");
  // These names sort after the enqueued one: its number is the current time in nanoseconds, around
  // 1765000000000000000, which is less than 9000000000000000001, so bob's job runs first.
  testkit::WriteFile(data_.Sub("queue/9000000000000000001-web.json"),
                     R"({"app":"web","sha":")" + kSha2 + R"("})", 0600);
  testkit::WriteFile(data_.Sub("queue/9000000000000000002-web.json"),
                     R"({"app":"web","sha":")" + kSha2 + R"(","key":"../x"})", 0600);
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    auto claimed = p.claimOne();
    EXPECT_TRUE(claimed.value);
    if (claimed.error) errors.push_back(claimed.error->message);
  }
  auto entries = audit::Read(data_.Path(), 10);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> got;
  for (const auto& e : *entries) got.push_back(e.Action + " [" + e.Detail + "]");
  // The job without a key still deploys and gets an empty detail.
  EXPECT_EQ(got, (std::vector<std::string>{"deploy web@111111111111 [pushed with key bob]",
                                           "deploy web@222222222222 []"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "dropping malformed job " +
                           data_.Sub("queue/9000000000000000002-web.running") +
                           ": invalid key name \"../x\"");
}

TEST_F(PipelineTest, UnreadableJobIsSetAsideAndTheQueueGoesOn) {
  // A folder in place of a job file passes the name check but cannot be read as a job.
  ASSERT_TRUE(base::MkdirAll(data_.Sub("queue/1000000000000000001-web.json"), 0700));
  testkit::WriteFile(data_.Sub("queue/1000000000000000002-web.json"),
                     R"({"app":"web","sha":")" + kSha1 + R"("})", 0600);
  Pipeline p(data_.Path(), fast());
  auto first = p.claimOne();
  EXPECT_TRUE(first.value);
  ASSERT_TRUE(first.error.has_value());
  // The unreadable job gets an error, yet value is still true, so the worker goes on to the next
  // file.
  EXPECT_TRUE(first.error->message.starts_with("setting aside unreadable job "))
      << first.error->message;
  auto second = p.claimOne();
  EXPECT_TRUE(second.value);
  EXPECT_FALSE(second.error.has_value());
  // The folder is kept under a name that ends in .unreadable, which a later claim does not take
  // again.
  EXPECT_EQ(queueFiles(), std::vector<std::string>{"1000000000000000001-web.running.unreadable"});
}

TEST_F(PipelineTest, SuccessfulRunDeploysAlertsAuditsAndRecords) {
  // With the ingress running, the closing lines announce the routed address as well as the direct
  // one.
  startIngress();
  Pipeline p(data_.Path(), fast());
  ASSERT_TRUE(p.run("web", kSha1)) << testkit::ReadFile(data_.Sub("builds/web-111111111111.log"));

  // The build log lives in builds/ under the app and the first twelve characters of the commit.
  std::string log = testkit::ReadFile(data_.Sub("builds/web-111111111111.log"));
  EXPECT_NE(log.find("image web:" + kSha1 + " already built by the push hook"), std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with(" (direct) and http://web.apps.local (routed)\n")) << log;
  EXPECT_NE(log.find("\nlive on http://127.0.0.1:"), std::string::npos) << log;

  auto meta = json::parse(testkit::ReadFile(data_.Sub("builds/web-111111111111.meta.json")));
  EXPECT_EQ(meta["ok"], true);
  EXPECT_TRUE(meta["durationSec"].is_number_integer());
  // The time field is UTC, marked with a trailing Z.
  EXPECT_TRUE(meta["time"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(
      json::parse(testkit::ReadFile(data_.Sub("builds/web-111111111111.meta.json"))).begin().key(),
      "durationSec");

  ASSERT_TRUE(hook_.WaitForCalls(1));
  auto call = hook_.Calls()[0];
  EXPECT_EQ(call.headers["title"], "stavelin deploy OK: web");
  // Served without TLS, so the alert names the plain address.
  EXPECT_TRUE(std::regex_match(
      call.body, std::regex("stavelin deploy OK: web\n\nweb@111111111111 live in [0-9]+s "
                            "\u2192 http://web\\.apps\\.local")))
      << call.body;
  EXPECT_EQ(auditActions(), std::vector<std::string>{"deploy web@111111111111=0"});

  // Container 0 is the ingress from startIngress and container 1 is the app, named app-web and
  // running the pushed commit's image.
  auto state = json::parse(testkit::ReadFile(testkit::FakeDockerStateFile(fakes_.StateDir())));
  ASSERT_EQ(state["containers"].size(), 2u);
  EXPECT_EQ(state["containers"][1]["Name"], "/app-web");
  EXPECT_EQ(state["containers"][1]["Config"]["Image"], "web:" + kSha1);
}

// Without the ingress on the node, the closing lines say that the app is not routed instead of
// announcing an address that leads nowhere.
TEST_F(PipelineTest, ClosingLinesSayWhenNoIngressRuns) {
  struct Case {
    std::string name;
    bool ingress;
    bool stopped;  // the ingress container exists but does not run
  } cases[] = {{"no ingress container", false, false}, {"ingress stopped", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ingress) startIngress();
    if (c.stopped) {
      ASSERT_TRUE(base::Run(base::Command{.argv = {"docker", "stop", "stavelin-traefik"}}).ok());
    }
    Pipeline p(data_.Path(), fast());
    ASSERT_TRUE(p.run("web", kSha1));
    std::string log = testkit::ReadFile(data_.Sub("builds/web-111111111111.log"));
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\nlive on http://127\\.0\\.0\\.1:[0-9]+ \\(direct; its port changes at "
                        "every deploy and "
                        "restart\\)\nnot routed: no ingress \\(stavelin-traefik\\) is running on "
                        "the control node, so "
                        "http://web\\.apps\\.local does not reach the app\n$")))
        << log;
    // Neither case may announce a routed address.
    EXPECT_EQ(log.find("(routed)"), std::string::npos) << log;
  }
}

// A failed run ends its build log with the reason, wherever it failed: the log is what the
// person who pushed reads.
TEST_F(PipelineTest, FailedRunEndsTheBuildLogWithItsReason) {
  struct Case {
    std::string name;
    bool image_built;
    std::string settings;
    std::string last_step;  // the log's last line before the failure
    std::string reason;     // the start of the reason
  } cases[] = {
      {"build fails", false, R"({"port": 8080})", "", "build: "},
      {"settings do not parse", true, "{not json",
       "image web:" + kSha1 + " already built by the push hook\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
    if (c.image_built) fakes_.Answer("docker", "^image inspect web:", 0, "[{}]");
    testkit::WriteFile(data_.Sub("apps/web.json"), c.settings);
    (void)base::RemoveFile(data_.Sub("builds/web-111111111111.log"));
    Pipeline p(data_.Path(), fast());
    auto r = p.run("web", kSha1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.reason)) << r.error().message;
    std::string log = testkit::ReadFile(data_.Sub("builds/web-111111111111.log"));
    // last_step ends with a newline and this line begins with one, so a blank line sets the
    // failure apart: "...by the push hook\n\ndeploy FAILED: <reason>\n".
    const std::string line = "\ndeploy FAILED: " + r.error().message + "\n";
    EXPECT_TRUE(log.ends_with(line)) << log;
    EXPECT_TRUE(log.ends_with(c.last_step + line)) << log;
  }
}

TEST_F(PipelineTest, FailedBuildRecordsTheFailure) {
  // Without the image-inspect answer the build fails, which gives the FAILED meta record, alert
  // and audit entry.
  fakes_.SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
  Pipeline p(data_.Path(), fast());
  ASSERT_TRUE(p.Enqueue("web", kSha2));
  auto claimed = p.claimOne();
  EXPECT_TRUE(claimed.value);
  // The job file is removed even though the deploy failed.
  EXPECT_TRUE(queueFiles().empty()) << "the job is removed whatever the run gave";

  auto meta = json::parse(testkit::ReadFile(data_.Sub("builds/web-222222222222.meta.json")));
  EXPECT_EQ(meta["ok"], false);
  ASSERT_TRUE(hook_.WaitForCalls(1));
  auto call = hook_.Calls()[0];
  EXPECT_EQ(call.headers["title"], "stavelin deploy FAILED");
  EXPECT_TRUE(call.body.starts_with("stavelin deploy FAILED\n\nweb@222222222222: build: "))
      << call.body;
  EXPECT_EQ(auditActions(), std::vector<std::string>{"deploy web@222222222222=1"});
}

TEST_F(PipelineTest, PointsTheAppsRecordAtTheControlNode) {
  dns::testing::FakeCloudflare cf;
  cf.AddZone("z1", "example.com");
  // An existing record with another address must be changed in place, not joined by a second
  // record.
  cf.AddRecord(
      "z1",
      dns::Record{.Type = "A", .Name = "web.apps.example.com", .Content = "9.9.9.9", .TTL = 60});
  // DNS calls go to the fake Cloudflare server until the address is set back to empty.
  dns::SetDefaultBaseURL(cf.URL());
  state::Config cfg;
  cfg.AppsDomain = "apps.example.com";
  cfg.ZoneID = "z1";
  cfg.PublicIP = "1.2.3.4";
  ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg));
  ASSERT_TRUE(secrets::Set(data_.Path(), "_stavelin", {{"CF_API_TOKEN", "cf-token"}}));

  Pipeline p(data_.Path(), fast());
  auto r = p.run("web", kSha1);
  // The address is reset before any assertion so that a failing check cannot leave it set for the
  // tests that follow.
  dns::SetDefaultBaseURL("");
  ASSERT_TRUE(r) << r.error().message;
  auto records = cf.Records("z1");
  ASSERT_EQ(records.size(), 1u);
  // The record now points at the control node's public address from the configuration.
  EXPECT_EQ(records[0].Content, "1.2.3.4");
  std::string log = testkit::ReadFile(data_.Sub("builds/web-111111111111.log"));
  EXPECT_NE(log.find("dns: web.apps.example.com \u2192 1.2.3.4 (control node)\n"),
            std::string::npos)
      << log;
}

TEST_F(PipelineTest, WorkerAppsGetNoRecordAndNameTheirNode) {
  dns::testing::FakeCloudflare cf;
  cf.AddZone("z1", "example.com");
  dns::SetDefaultBaseURL(cf.URL());
  state::Config cfg;
  cfg.AppsDomain = "apps.example.com";
  cfg.ZoneID = "z1";
  cfg.PublicIP = "1.2.3.4";
  ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg));
  ASSERT_TRUE(secrets::Set(data_.Path(), "_stavelin", {{"CF_API_TOKEN", "cf-token"}}));
  // A worker app has no http route, so it needs no DNS record.
  testkit::WriteFile(data_.Sub("apps/web.json"), R"({"kind": "worker"})");

  Pipeline p(data_.Path(), fast());
  auto r = p.run("web", kSha1);
  dns::SetDefaultBaseURL("");
  ASSERT_TRUE(r) << r.error().message;
  // No write of any kind reaches the DNS server.
  EXPECT_TRUE(cf.Writes().empty());
  std::string log = testkit::ReadFile(data_.Sub("builds/web-111111111111.log"));
  EXPECT_TRUE(log.ends_with("\nlive as a worker (no http route) on control node\n")) << log;
}

// OpenCounter counts the opens of the files in the folders it watches (not below them), by
// name relative to the first folder: every read of a state file opens it. Closes are watched
// too, so that the kernel never folds two opens of a file, one after the other, into one event.
class OpenCounter {
 public:
  // IN_NONBLOCK lets Opens read until the queue is empty instead of waiting for the next event.
  explicit OpenCounter(const std::vector<std::string>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_.Valid());
    for (const auto& dir : dirs) {
      int wd = ::inotify_add_watch(fd_.Get(), dir.c_str(), IN_OPEN | IN_CLOSE);
      EXPECT_GE(wd, 0) << dir;
      // The first folder maps to an empty prefix and each other folder to its path below the first
      // plus a slash, e.g. data/apps gives "apps/"; each of the other folders must lie under the
      // first one.
      std::string rel = dir == dirs.front() ? "" : dir.substr(dirs.front().size() + 1) + "/";
      prefix_[wd] = rel;
    }
  }
  // Opens counts the opens since the counter began, by file.
  std::map<std::string, int> Opens() {
    // The buffer is aligned for inotify_event so that the events can be read in place.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
      // With the descriptor in non-blocking mode, read fails as soon as no event is pending, which
      // ends the loop.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Only opens of named files count: opens of the watched folders themselves, and folders
        // found inside them, are skipped.
        if ((e->mask & IN_OPEN) != 0 && (e->mask & IN_ISDIR) == 0 && e->len > 0)
          ++opens_[prefix_[e->wd] + e->name];
        // Each record is its header followed by len bytes of name, so the next one starts right
        // after that name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    // The counts add up over calls, since opens_ keeps what earlier calls read.
    return opens_;
  }

 private:
  base::UniqueFd fd_;
  std::map<int, std::string> prefix_;
  std::map<std::string, int> opens_;
};

// A deploy reads each state file it needs once, whichever node the app runs on and whether or
// not the worker builds the image itself: the settings, the configuration, the node registry
// and the custom domains.
TEST_F(PipelineTest, ADeployReadsEachStateFileOnce) {
  dns::testing::FakeCloudflare cf;
  cf.AddZone("z1", "example.com");
  dns::SetDefaultBaseURL(cf.URL());
  // Both secrets are set together: alerts keep their receiver and the DNS step gets a token.
  ASSERT_TRUE(
      secrets::Set(data_.Path(), "_stavelin",
                   {{"NOTIFY_WEBHOOK", hook_.URL() + "/hook"}, {"CF_API_TOKEN", "cf-token"}}));
  // Two custom domains for web; the second is proxied. The deploy must give each of them a record.
  testkit::WriteFile(data_.Sub("domains.json"),
                     R"({"web":[{"host":"shop.example.com","kind":"app"},)"
                     R"({"host":"www.example.com","kind":"app","proxy":true}]})");
  // n1 has a public address, so apps placed there get records pointing at it; n2 has none.
  ASSERT_TRUE(state::AddNode(
      data_.Path(),
      state::Node{.Name = "n1", .Address = "root@n1.internal", .PublicIP = "203.0.113.7"}));
  ASSERT_TRUE(
      state::AddNode(data_.Path(), state::Node{.Name = "n2", .Address = "root@n2.internal"}));
  // A deploy node is this machine over the stand-in ssh, with the same fake engine; the
  // registry's API is a loopback stand-in.
  testkit::InstallLocalSSH(fakes_);
  // Apps on another node are probed at their container address on port 8080, and this answer makes
  // that probe pass.
  fakes_.Answer("curl", "http_code.* http://172\\.[0-9.]+:8080/", 0, "200");
  testkit::HttpStub registry;
  // Every registry API call gets 401 from this stub.
  registry.Handle("*", "/v2/.*",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  // The repository, for the case in which the worker builds the image.
  const std::string sha = pushMain();

  struct Case {
    std::string name;
    std::string settings;
    std::string default_node;
    bool built;          // the push hook built the image
    std::string placed;  // the log's DNS line of the app's own name
  } cases[] = {
      {"control node", R"({"port": 8080})", "", true, "1.2.3.4 (control node)"},
      {"own node", R"({"port": 8080, "node": "n1"})", "", true, "203.0.113.7 (node n1)"},
      {"default node", R"({"port": 8080})", "n1", true, "203.0.113.7 (node n1)"},
      {"built by the worker", R"({"port": 8080, "node": "n1", "dockerfile": "Dockerfile"})", "",
       false, "203.0.113.7 (node n1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::Config cfg;
    cfg.AppsDomain = "apps.example.com";
    cfg.ZoneID = "z1";
    cfg.PublicIP = "1.2.3.4";
    cfg.RegistryAddr = "127.0.0.1:5000";
    cfg.DefaultNode = c.default_node;
    ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg));
    testkit::WriteFile(data_.Sub("apps/web.json"), c.settings);
    (void)base::RemoveFile(data_.Sub("builds/web-" + sha.substr(0, 12) + ".log"));
    // Each case starts from an empty container table, so the cases do not see each other's
    // containers.
    fakes_.SetTable("docker", {{"rules", json::array()}, {"stateful", true}});
    if (c.built) {
      fakes_.Answer("docker", "^image inspect web:", 0, "[{}]");
    } else {
      (void)base::Run(base::Command{.argv = {"docker", "rmi", "-f", "web:" + sha}});
    }
    // Building, saving, tagging, logging in and pushing all succeed without output.
    fakes_.Answer("docker", "^(build|save|tag|login|push) ", 0, "");
    // The image scan reports no findings, so it does not stop the deploy.
    fakes_.Answer("docker", "^run --rm -v stavelin-trivy-cache", 0,
                  "Total: 0 (HIGH: 0, CRITICAL: 0)\n");
    PipelineOptions opts = fast();
    // One try with no pause, so that a failing registry step ends at once.
    opts.registry = deploy::RegistryOptions{.ready_tries = 1,
                                            .ready_pause = 0ms,
                                            .login_tries = 1,
                                            .login_pause = 0ms,
                                            .api_base = registry.URL()};
    opts.gc.api_base = registry.URL();
    Pipeline p(data_.Path(), opts);

    // The counter starts after the setup has written its files, so it counts only the opens made
    // by the run.
    OpenCounter counter({data_.Path(), data_.Sub("apps")});
    auto r = p.run("web", sha);
    auto opens = counter.Opens();
    const std::string log =
        testkit::ReadFile(data_.Sub("builds/web-" + sha.substr(0, 12) + ".log"));
    ASSERT_TRUE(r) << r.error().message << "\n" << log;
    EXPECT_NE(log.find("dns: web.apps.example.com \u2192 " + c.placed + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("dns: www.example.com \u2192 "), std::string::npos) << log;
    // The build line appears only in the case where the push hook did not build the image.
    EXPECT_EQ(log.find("building with Dockerfile\n") != std::string::npos, !c.built) << log;
    for (const char* file : {"apps/web.json", "config.json", "nodes.json", "domains.json"}) {
      // A file that was never opened reads as 0 from the map, so missing reads fail the check as
      // well as repeated ones.
      EXPECT_EQ(opens[file], 1) << file;
    }
  }
  dns::SetDefaultBaseURL("");
}

TEST_F(PipelineTest, WorkerRunsJobsAndStopsWhenAsked) {
  Pipeline p(data_.Path(), fast());
  std::stop_source stop;
  // Start keeps running until the stop token is set, taking jobs from the queue as they arrive.
  std::thread worker([&] { p.Start(stop.get_token()); });
  ASSERT_TRUE(p.Enqueue("web", kSha1));
  // The second job is queued only after the first is audited, so the two deploys cannot overlap.
  EXPECT_TRUE(testkit::WaitFor([&] { return auditActions().size() == 1; }, 20s));
  ASSERT_TRUE(p.Enqueue("web", kSha2));
  EXPECT_TRUE(testkit::WaitFor([&] { return auditActions().size() == 2; }, 20s));
  stop.request_stop();
  worker.join();
  EXPECT_EQ(auditActions(),
            (std::vector<std::string>{"deploy web@111111111111=0", "deploy web@222222222222=0"}));
  auto state = json::parse(testkit::ReadFile(testkit::FakeDockerStateFile(fakes_.StateDir())));
  // Only the second app container is left.
  ASSERT_EQ(state["containers"].size(), 1u) << "the second deploy retired the first";
  EXPECT_EQ(state["containers"][0]["Config"]["Image"], "web:" + kSha2);
}

// A deploy cut off by the daemon's stop (its children get SIGTERM as the daemon goes) is not a
// failed deploy: it leaves no FAILED record, alert or run record, and its job stays claimed so
// that the next start runs it again.
TEST_F(PipelineTest, DeployCutOffByTheStopLeavesItsJobAndNoRecord) {
  // The start of the new app container hangs for 30 seconds, which holds the deploy in the middle
  // of the switch.
  fakes_.SetTable(
      "docker",
      {{"rules",
        json::array({{{"match", "^run -d --name app-web-new"}, {"exit", 0}, {"sleep_ms", 30000}}})},
       {"stateful", true}});
  fakes_.Answer("docker", "^image inspect web:", 0, "[{}]");
  Pipeline p(data_.Path(), fast());
  std::stop_source stop;
  std::thread worker([&] { p.Start(stop.get_token()); });
  ASSERT_TRUE(p.Enqueue("web", kSha1));
  // Waits until the deploy has reached the hanging docker call, so that the stop cuts off a
  // running deploy.
  const bool started = testkit::WaitFor(
      [&] {
        for (const auto& c : fakes_.Calls("docker"))
          if (c.Line().starts_with("run -d --name app-web-new")) return true;
        return false;
      },
      20s);
  stop.request_stop();
  // SIGTERM ends the sleeping docker child, so the run returns and the worker can see the stop.
  base::SignalChildren(SIGTERM);
  worker.join();
  // This check comes only after the join, so the thread is always joined before a failed assertion
  // can leave the test.
  ASSERT_TRUE(started);
  EXPECT_TRUE(auditActions().empty()) << base::Join(auditActions(), " ");
  EXPECT_TRUE(hook_.Calls().empty());
  EXPECT_FALSE(base::Exists(data_.Sub("builds/web-111111111111.meta.json")));
  auto files = queueFiles();
  ASSERT_EQ(files.size(), 1u);
  // The job stays claimed as .running, which the next claim takes again first.
  EXPECT_TRUE(files[0].ends_with("-web.running")) << files[0];
}

// A push whose callback never ran (the daemon stopped as git moved main) is found at start-up
// and queued; a commit that a run recorded, that a job waits for, or that runs is not.
TEST_F(PipelineTest, StartQueuesMainWhenNoRunRecordedIt) {
  // A repository with no commits is also present; only web must be queued.
  ASSERT_TRUE(gitserver::CreateRepo(data_.Path(), "empty"));
  // The push here is only the moved main that a cut-off push leaves.
  const std::string sha = pushMain();
  // The paths through which the cases show that a run recorded the commit or that a job waits for
  // it.
  const std::string meta = data_.Sub("builds/web-" + sha.substr(0, 12) + ".meta.json");
  const std::string job = data_.Sub("queue/1000000000000000001-web.running");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool queued;
  } cases[] = {
      {"a run recorded it",
       [&] { testkit::WriteFile(meta, R"({"durationSec":3,"ok":false})", 0600); }, false},
      {"a job waits for it",
       [&] { testkit::WriteFile(job, R"({"app":"web","sha":")" + sha + R"("})", 0600); }, false},
      {"it is the running image",
       [&] {
         ASSERT_TRUE(base::Run(base::Command{.argv = {"docker", "run", "-d", "--name", "app-web",
                                                      "web:" + sha}})
                         .ok());
       },
       false},
      {"a job is being written for it",
       [&] {
         testkit::WriteFile(data_.Sub("queue/1000000000000000002-web.tmp"),
                            R"({"app":"web","sha":")" + sha + R"("})", 0600);
       },
       false},
      // The write of a job that a kill cut off before its rename: no worker ever claims it.
      {"only an abandoned job file names it",
       [&] {
         const std::string tmp = data_.Sub("queue/1000000000000000002-web.tmp");
         testkit::WriteFile(tmp, R"({"app":"web","sha":")" + sha + R"("})", 0600);
         const timespec old[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                                  {.tv_sec = 1000000000, .tv_nsec = 0}};
         // An old modification time makes the .tmp file count as abandoned rather than still being
         // written.
         ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), old, 0), 0);
       },
       true},
      {"nothing knows of it", [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(data_.Sub("queue"));
    (void)base::RemoveFile(meta);
    (void)base::Run(base::Command{.argv = {"docker", "rm", "-f", "app-web"}});
    c.arrange();
    Pipeline p(data_.Path(), fast());
    // The return lists each queued push as app@commit.
    auto queued = p.QueueMissedPushes();
    if (!c.queued) {
      EXPECT_TRUE(queued.empty()) << base::Join(queued, " ");
      continue;
    }
    EXPECT_EQ(queued, std::vector<std::string>{"web@" + sha});
    auto files = queueFiles();
    ASSERT_EQ(files.size(), 1u);
    // A job queued at start-up has no key field.
    EXPECT_EQ(testkit::ReadFile(data_.Sub("queue/" + files[0])),
              R"({"app":"web","sha":")" + sha + R"("})");
  }

  // The worker does it when it starts, and deploys the commit.
  (void)base::RemoveAll(data_.Sub("queue"));
  // The image answer lets the deploy of the missed push succeed.
  fakes_.Answer("docker", "^image inspect web:", 0, "[{}]");
  Pipeline p(data_.Path(), fast());
  std::stop_source stop;
  std::thread worker([&] { p.Start(stop.get_token()); });
  // Start finds the missed push by itself and runs it; the audit entry marks its end.
  EXPECT_TRUE(testkit::WaitFor([&] { return auditActions().size() == 1; }, 20s));
  stop.request_stop();
  worker.join();
  EXPECT_EQ(auditActions(), std::vector<std::string>{"deploy web@" + sha.substr(0, 12) + "=0"});
  // The run wrote its meta record, so the next start does not queue the commit again.
  EXPECT_TRUE(base::Exists(meta));
}

}  // namespace
}  // namespace stavelin::pipeline
