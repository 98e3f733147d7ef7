#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/cron/cron_internal.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/testkit/testkit.h"

namespace stavelin::cron {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A command with quotes, a dollar sign and runs of blanks, which must reach sh -c unchanged.
const std::string kTrickyCmd =
    R"cmd(echo 'it'"'"'s  $HOME'   "$((1 + 2))" && printf '%s\n' a   b)cmd";

ZonedTime zonedAt(std::string_view rfc3339) {
  auto t = parseZoned(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(ZonedTime{});
}

// header is the first three lines of a job log, with the time of the write left out.
std::string headerWithoutTime(const std::string& log) {
  auto first = log.find('\n');
  std::string line = log.substr(0, first);
  auto a = line.find(" \u2014 ");
  auto b = line.rfind(" \u2014 ");
  if (a == std::string::npos || a == b) return log;
  return line.substr(0, a) + " \u2014 <time>" + line.substr(b) + log.substr(first);
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.Install("ssh");
    fakes_.UsePath();
  }

  void addJob(const std::string& app, const Job& job) {
    ASSERT_TRUE(Add(data_.Path(), app, job).has_value());
  }

  std::string log(const std::string& app, const std::string& job) const {
    return testkit::ReadFile(LogPath(data_.Path(), app, job));
  }

  // pass runs one scheduler pass at the given time; due jobs are held in started_ until run().
  void pass(std::string_view when) {
    SchedulerHooks hooks{
        .now = [t = zonedAt(when).At] { return t; },
        .spawn = [this](std::function<void()> fn) { started_.push_back(std::move(fn)); }};
    runDue(data_.Path(), state_, hooks);
  }
  // run lets the held runs go; it returns how many there were.
  size_t run() {
    auto fns = std::move(started_);
    started_.clear();
    for (auto& fn : fns) fn();
    return fns.size();
  }

  testkit::TempDir data_;
  testkit::FakeBin fakes_;
  std::shared_ptr<runState> state_ = std::make_shared<runState>();
  std::vector<std::function<void()>> started_;
};

TEST_F(SchedulerTest, JobRunsInTheAppContainerOnTheControlNode) {
  fakes_.Answer("docker", "^exec app-web ", 0, "hello\n  world\n");
  fakes_.Answer("docker", "^exec app-bad ", 7, "half done\n");
  fakes_.Answer("docker", "^exec app-gone ", 1, "",
                "Error response from daemon: No such container: app-gone\n");
  struct Case {
    std::string app;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"web", "# nightly \u2014 <time> \u2014 exit 0\n# " + kTrickyCmd + "\n\nhello\n  world\n"},
      {"bad", "# nightly \u2014 <time> \u2014 exit 1\n# " + kTrickyCmd + "\n\nhalf done\n"},
      {"gone", "# nightly \u2014 <time> \u2014 exit 1\n# " + kTrickyCmd +
                   "\n\nError response from daemon: No such container: app-gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    fakes_.ClearCalls("docker");
    state_->running[jobKey(c.app, "nightly")] = true;
    runJob(data_.Path(), *state_, c.app, Job{"nightly", "@every 1h", kTrickyCmd});
    EXPECT_FALSE(state_->running.contains(jobKey(c.app, "nightly")));
    auto calls = fakes_.Calls("docker");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"exec", "app-" + c.app, "timeout", "-k",
                                                       "10", "300", "sh", "-c", kTrickyCmd}));
    EXPECT_EQ(headerWithoutTime(log(c.app, "nightly")), c.want_log);
    EXPECT_EQ(testkit::ModeOf(LogPath(data_.Path(), c.app, "nightly")), 0600u);
  }
  EXPECT_TRUE(fakes_.Calls("ssh").empty());
  EXPECT_EQ(testkit::ModeOf(data_.Sub("jobs")), 0700u);
}

// A run whose node does not answer, or that ssh cannot reach, ends at the client's deadline
// or at once, its log saying why with exit 1, and the job is free to run at its next time; a
// run that prints without end keeps only the last of it.
TEST_F(SchedulerTest, JobRunsEndAndTheirOutputIsBounded) {
  ASSERT_TRUE(state::AddNode(
      data_.Path(), state::Node{.Name = "n1", .Address = "deploy@10.0.0.5", .Port = 2201}));
  testkit::WriteFile(data_.Sub("apps/far.json"), R"({"node": "n1"})", 0600);
  fakes_.SetTable("ssh",
                  {{"rules", nlohmann::json::array({{{"match", "app-far"},
                                                     {"exit", 255},
                                                     {"stderr",
                                                      "ssh: connect to host 10.0.0.5 port 2201: "
                                                      "No route to host\n"}}})}});
  nlohmann::json rules = nlohmann::json::array();
  rules.push_back({{"match", "^exec app-stuck "}, {"sleep_ms", 20000}});
  rules.push_back({{"match", "^exec app-chatty "}, {"stdout", std::string(5000, 'x') + "end\n"}});
  fakes_.SetTable("docker", {{"rules", rules}});
  struct Case {
    std::string app;
    int exit_figure;
    std::string want_output;  // after the header
  };
  const std::vector<Case> cases = {
      {"stuck", 1,
       "\ndocker exec app-stuck timeout -k 10 300 sh -c sleep 1: no answer within 300ms\n"},
      {"far", 1, "ssh: connect to host 10.0.0.5 port 2201: No route to host\n"},
      {"chatty", 0,
       "[output cut: the first 4004 bytes are left out]\n" + std::string(996, 'x') + "end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    const std::string key = jobKey(c.app, "nightly");
    state_->running[key] = true;
    const auto start = std::chrono::steady_clock::now();
    runJob(data_.Path(), *state_, c.app, Job{"nightly", "@every 1h", "sleep 1"},
           jobLimits{.run = std::chrono::milliseconds(300), .output = 1000});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(state_->running.contains(key));
    const std::string text = log(c.app, "nightly");
    EXPECT_NE(text.find(fmt::format(" \u2014 exit {}\n", c.exit_figure)), std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.find("\n\n") + 2), c.want_output);
  }
}

TEST_F(SchedulerTest, JobRunsOnTheAppsNode) {
  ASSERT_TRUE(state::AddNode(
      data_.Path(), state::Node{.Name = "n1", .Address = "deploy@10.0.0.5", .Port = 2201}));
  fakes_.Answer("ssh", "docker 'exec'", 0, "from the node\n");
  struct Case {
    std::string name;
    std::string settings;      // apps/web.json
    std::string default_node;  // config.json
    bool on_node;
    std::string want_output;  // the log after its header; "" when the run reached ssh
  };
  const std::vector<Case> cases = {
      {"own node", R"({"node": "n1"})", "", true, "from the node\n"},
      {"default node", R"({"port": 3000})", "n1", true, "from the node\n"},
      // Only the node key places a job: a hand-edited key of the wrong type elsewhere does not.
      {"other keys of the wrong type", R"({"node": "n1", "port": "8080", "memoryMB": true})", "",
       true, "from the node\n"},
      {"own local over the default", R"({"node": "local"})", "n1", false, ""},
      {"unknown default", "{}", "ghost", false,
       R"(could not resolve node: app assigned to unknown node "ghost")"},
      {"unknown own node", R"({"node": "ghost"})", "", false,
       R"(could not resolve node: app assigned to unknown node "ghost")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.ClearCalls("ssh");
    fakes_.ClearCalls("docker");
    testkit::WriteFile(data_.Sub("apps/web.json"), c.settings, 0600);
    state::Config cfg;
    cfg.DefaultNode = c.default_node;
    ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg).has_value());

    runJob(data_.Path(), *state_, "web", Job{"nightly", "@every 1h", kTrickyCmd});
    std::string text = log("web", "nightly");
    std::string output = text.substr(text.find("\n\n") + 2);
    auto ssh = fakes_.Calls("ssh");
    if (c.on_node) {
      ASSERT_EQ(ssh.size(), 1u);
      EXPECT_EQ(ssh[0].argv.back(), "docker 'exec' 'app-web' 'timeout' '-k' '10' '300' 'sh' '-c' " +
                                        base::ShellQuote(kTrickyCmd));
      EXPECT_EQ(ssh[0].argv[ssh[0].argv.size() - 2], "deploy@10.0.0.5");
      EXPECT_NE(ssh[0].Line().find("-p 2201"), std::string::npos);
      EXPECT_EQ(output, c.want_output);
      EXPECT_TRUE(text.find("exit 0\n") != std::string::npos);
    } else {
      EXPECT_TRUE(ssh.empty());
      if (!c.want_output.empty()) {
        EXPECT_EQ(output, c.want_output);
        EXPECT_TRUE(text.find("exit 1\n") != std::string::npos);
        EXPECT_TRUE(fakes_.Calls("docker").empty());
      } else {
        EXPECT_EQ(fakes_.Calls("docker").size(), 1u);
      }
    }
  }
}

TEST_F(SchedulerTest, LogHeaderAndPaths) {
  writeLog(data_.Path(), "web", "out\n", 0, Job{"nightly", "0 3 * * *", "pg_dump db"},
           zonedAt("2026-06-01T10:00:00.9+02:00").At);
  EXPECT_EQ(log("web", "nightly"),
            "# nightly \u2014 2026-06-01 08:00:00 UTC \u2014 exit 0\n# pg_dump db\n\nout\n");

  // App "a" with job "b-c" and app "a-b" with job "c" keep logs of their own.
  writeLog(data_.Path(), "a", "first", 0, Job{"b-c", "@every 1h", "x"});
  writeLog(data_.Path(), "a-b", "second", 1, Job{"c", "@every 1h", "y"});
  EXPECT_NE(LogPath(data_.Path(), "a", "b-c"), LogPath(data_.Path(), "a-b", "c"));
  EXPECT_TRUE(log("a", "b-c").ends_with("\n\nfirst"));
  EXPECT_TRUE(log("a-b", "c").ends_with("\n\nsecond"));

  // A log kept under the former flat name is still found until the job runs again.
  testkit::WriteFile(data_.Sub("jobs/web-old.log"), "older log", 0600);
  EXPECT_EQ(LogPath(data_.Path(), "web", "old"), data_.Sub("jobs/web-old.log"));
  writeLog(data_.Path(), "web", "newer", 0, Job{"old", "@every 1h", "x"});
  EXPECT_EQ(LogPath(data_.Path(), "web", "old"), data_.Sub("jobs/web/old.log"));
  EXPECT_EQ(LogPath(data_.Path(), "web", "never"), data_.Sub("jobs/web/never.log"));
}

// onFullDisk runs body in a child process with a mount namespace of its own, in which folder is
// a small tmpfs holding the file before (at name) and filled to its last byte, as a full disk
// is. It returns what the file holds after body, and what the child wrote to standard error (the
// daemon's log).
std::pair<std::string, std::string> onFullDisk(const std::string& folder, const std::string& name,
                                               const std::string& before,
                                               const std::function<void()>& body) {
  int file[2], err[2];
  EXPECT_EQ(::pipe(file), 0);
  EXPECT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    const auto fail = [&](const char* what) {
      (void)::write(2, what, std::strlen(what));
      ::_exit(125);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
    if (!base::MkdirAll(folder, 0700)) fail("mkdir");
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) fail("mount");
    if (!base::WriteFile(folder + "/" + name, before, 0600)) fail("before");
    base::UniqueFd fill(::open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'x');
    while (::write(fill.Get(), block.data(), block.size()) > 0) {
    }
    while (::write(fill.Get(), block.data(), 1) > 0) {
    }
    body();
    auto after = base::ReadFile(folder + "/" + name);
    const std::string text = after ? *after : "unreadable: " + after.error().message;
    (void)::write(file[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(file[1]);
  ::close(err[1]);
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  const auto drain = [](int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  };
  std::pair<std::string, std::string> got{drain(file[0]), drain(err[0])};
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got.second;
  return got;
}

// A run whose log cannot be written (a full disk) keeps the log of the run before whole, where
// it used to leave an empty file, and the daemon's log says why this run's log is missing.
TEST_F(SchedulerTest, ALogThatCannotBeWrittenKeepsTheOneBefore) {
  const std::string before = "# nightly \u2014 2026-06-01 08:00:00 UTC \u2014 exit 0\n# x\n\nout\n";
  auto [after, daemon_log] = onFullDisk(data_.Sub("jobs/web"), "nightly.log", before, [&] {
    // More than the log before frees when it is emptied.
    writeLog(data_.Path(), "web", std::string(16384, 'o'), 0, Job{"nightly", "@every 1h", "x"});
  });
  EXPECT_EQ(after, before);
  EXPECT_NE(daemon_log.find(" jobs: the log of web's job nightly could not be written: write " +
                            data_.Sub("jobs/web/")),
            std::string::npos)
      << daemon_log;
  EXPECT_NE(daemon_log.find("no space left on device\n"), std::string::npos) << daemon_log;
}

TEST_F(SchedulerTest, FirstSightingStartsTheClock) {
  fakes_.Answer("docker", "^exec ", 0, "ok\n");
  addJob("web", Job{"hourly", "@every 1h", "true"});
  pass("2026-06-01T10:00:20+02:00");
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(testkit::ReadFile(data_.Sub("jobs/state.json")),
            R"({"web/hourly":"2026-06-01T10:00:20+02:00"})");
  EXPECT_EQ(testkit::ModeOf(data_.Sub("jobs/state.json")), 0600u);
  EXPECT_EQ(testkit::ModeOf(data_.Sub("jobs")), 0700u);

  pass("2026-06-01T11:00:19+02:00");
  EXPECT_EQ(run(), 0u);
  pass("2026-06-01T11:00:20.5+02:00");
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(testkit::ReadFile(data_.Sub("jobs/state.json")),
            R"({"web/hourly":"2026-06-01T11:00:20.5+02:00"})");
  EXPECT_EQ(fakes_.Calls("docker").size(), 1u);
}

TEST_F(SchedulerTest, ADueJobRunsInATaskOfItsOwn) {
  fakes_.Answer("docker", "^exec ", 0, "ran\n");
  addJob("web", Job{"tick", "@every 1m", "true"});
  state_->lastRun["web/tick"] = zonedAt("2026-06-01T10:00:00+02:00");
  runDue(data_.Path(), state_,
         SchedulerHooks{.now = [] { return zonedAt("2026-06-01T10:01:00+02:00").At; }});
  ASSERT_TRUE(state_->waitIdle(10s));
  EXPECT_TRUE(log("web", "tick").ends_with("\n\nran\n"));
}

TEST_F(SchedulerTest, DueJobsRunOncePerFiringTime) {
  fakes_.Answer("docker", "^exec ", 0);
  addJob("web", Job{"quarter", "*/15 * * * *", "echo quarter"});
  addJob("web", Job{"hourly", "0 * * * *", "echo hourly"});
  // The last starts as a previous daemon left them; it stopped at 02:00 Berlin time, and one
  // start was kept in UTC.
  testkit::WriteFile(data_.Sub("jobs/state.json"),
                     R"({"gone/x":"2026-05-01T10:00:00+02:00","web/hourly":"2026-06-01T00:00:10Z",)"
                     R"("web/quarter":"2026-06-01T10:00:17+02:00"})",
                     0600);
  load(data_.Path(), *state_);
  ASSERT_EQ(state_->lastRun.size(), 3u);
  EXPECT_FALSE(state_->lastRun["web/hourly"].Local);
  EXPECT_TRUE(state_->lastRun["web/quarter"].Local);

  struct Step {
    std::string when;
    std::vector<std::string> want_started;
  };
  const std::vector<Step> steps = {
      // Eight missed hours are one run; 10:15 has not come yet.
      {"2026-06-01T10:14:59+02:00", {"echo hourly"}},
      {"2026-06-01T10:15:00+02:00", {"echo quarter"}},
      {"2026-06-01T10:15:30+02:00", {}},
      {"2026-06-01T10:59:30+02:00", {"echo quarter"}},
      {"2026-06-01T11:00:00+02:00", {"echo quarter", "echo hourly"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.when);
    fakes_.ClearCalls("docker");
    pass(step.when);
    run();
    std::vector<std::string> started;
    for (const auto& call : fakes_.Calls("docker")) started.push_back(call.argv.back());
    EXPECT_EQ(started, step.want_started);
  }
  EXPECT_EQ(testkit::ReadFile(data_.Sub("jobs/state.json")),
            R"({"gone/x":"2026-05-01T10:00:00+02:00","web/hourly":"2026-06-01T11:00:00+02:00",)"
            R"("web/quarter":"2026-06-01T11:00:00+02:00"})");
}

TEST_F(SchedulerTest, ARunningJobIsSkippedAndKeepsItsLastStart) {
  addJob("web", Job{"slow", "@every 1m", "sleep 100"});
  state_->lastRun["web/slow"] = zonedAt("2026-06-01T10:00:00+02:00");
  pass("2026-06-01T10:01:00+02:00");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_TRUE(state_->running.contains("web/slow"));
  auto held = std::move(started_);
  started_.clear();

  pass("2026-06-01T10:02:00+02:00");
  pass("2026-06-01T10:03:00+02:00");
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(formatZoned(state_->lastRun["web/slow"]), "2026-06-01T10:01:00+02:00");

  held[0]();  // the run ends
  EXPECT_FALSE(state_->running.contains("web/slow"));
  pass("2026-06-01T10:03:30+02:00");
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(formatZoned(state_->lastRun["web/slow"]), "2026-06-01T10:03:30+02:00");
}

TEST_F(SchedulerTest, APassSkipsWhatItCannotRead) {
  addJob("api", Job{"tick", "@every 1m", "true"});
  addJob("web", Job{"tick", "@every 1m", "true"});
  testkit::WriteFile(data_.Sub("apps/broken.json"), "{\"jobs\": [", 0600);
  testkit::WriteFile(data_.Sub("apps/notes.txt"), "not an app", 0600);
  // A hand-edited schedule that no longer parses is never due.
  testkit::WriteFile(data_.Sub("apps/edited.json"),
                     R"({"jobs": [{"name": "x", "schedule": "soon", "cmd": "true"}]})", 0600);
  pass("2026-06-01T10:00:00+02:00");
  EXPECT_EQ(state_->lastRun.size(), 3u);
  pass("2026-06-01T11:00:00+02:00");
  EXPECT_EQ(started_.size(), 2u);

  testkit::TempDir empty;
  runDue(empty.Path(), state_, SchedulerHooks{.spawn = [](std::function<void()>) { FAIL(); }});
  EXPECT_FALSE(base::Exists(empty.Sub("jobs")));
}

TEST_F(SchedulerTest, AStoredIntervalOutOfRangeIsNeverDue) {
  fakes_.Answer("docker", "^exec ", 0);
  // Stored before such intervals were refused: under a second (nothing, once the fraction of a
  // second is dropped) and past the last moment a time can hold (which wrapped round into the
  // past). Either made its job run at every pass.
  testkit::WriteFile(data_.Sub("apps/web.json"), R"({"jobs": [
      {"name": "fast", "schedule": "@every 1ns", "cmd": "echo fast"},
      {"name": "far", "schedule": "@every 2562047h", "cmd": "echo far"},
      {"name": "tick", "schedule": "@every 1m", "cmd": "echo tick"}]})",
                     0600);
  auto jobs = List(data_.Path(), "web");
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
  EXPECT_EQ(jobs->size(), 3u);
  for (const char* key : {"web/fast", "web/far", "web/tick"})
    state_->lastRun[key] = zonedAt("2026-06-01T10:00:00+02:00");
  for (const char* when : {"2026-06-01T10:01:00+02:00", "2026-06-01T10:02:00+02:00"}) {
    SCOPED_TRACE(when);
    fakes_.ClearCalls("docker");
    pass(when);
    run();
    std::vector<std::string> started;
    for (const auto& call : fakes_.Calls("docker")) started.push_back(call.argv.back());
    EXPECT_EQ(started, std::vector<std::string>{"echo tick"});
  }
}

// A daemon once started with its clock a year ahead left that year in jobs/state.json: the job
// must not wait for the wall clock to catch up. Its last start counts as now (said once in the
// log), and the job runs again one interval later.
TEST_F(SchedulerTest, ALastStartInTheFutureCountsAsNow) {
  fakes_.Answer("docker", "^exec ", 0, "ran\n");
  addJob("web", Job{"tick", "@every 1m", "echo tick"});
  addJob("web", Job{"fine", "@every 1m", "echo fine"});
  testkit::WriteFile(data_.Sub("jobs/state.json"),
                     R"({"web/fine":"2026-06-01T09:59:00+02:00",)"
                     R"("web/tick":"2027-06-01T10:00:00+02:00"})",
                     0600);
  load(data_.Path(), *state_);
  std::vector<std::string> logged;
  auto passAt = [&](std::string_view when) {
    SchedulerHooks hooks{
        .now = [t = zonedAt(when).At] { return t; },
        .spawn = [this](std::function<void()> fn) { started_.push_back(std::move(fn)); },
        .log = [&](std::string_view line) { logged.emplace_back(line); }};
    fakes_.ClearCalls("docker");
    runDue(data_.Path(), state_, hooks);
    run();
    std::vector<std::string> started;
    for (const auto& call : fakes_.Calls("docker")) started.push_back(call.argv.back());
    return started;
  };
  EXPECT_EQ(passAt("2026-06-01T10:00:00+02:00"), std::vector<std::string>{"echo fine"});
  EXPECT_EQ(logged, std::vector<std::string>{
                        "jobs: the last start of web/tick (2027-06-01T10:00:00+02:00) lies after "
                        "now (2026-06-01T10:00:00+02:00); counting from now"});
  EXPECT_EQ(testkit::ReadFile(data_.Sub("jobs/state.json")),
            R"({"web/fine":"2026-06-01T10:00:00+02:00","web/tick":"2026-06-01T10:00:00+02:00"})");
  EXPECT_EQ(passAt("2026-06-01T10:00:30+02:00"), std::vector<std::string>{});
  EXPECT_EQ(passAt("2026-06-01T10:01:00+02:00"),
            (std::vector<std::string>{"echo tick", "echo fine"}));
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(SchedulerTest, LoadIgnoresAStateFileThatDoesNotDecode) {
  for (const std::string text : {"", "{", R"({"web/a": "yesterday"})", R"({"web/a": 5})", "[]"}) {
    SCOPED_TRACE(text);
    testkit::WriteFile(data_.Sub("jobs/state.json"), text, 0600);
    runState state;
    load(data_.Path(), state);
    EXPECT_TRUE(state.lastRun.empty());
  }
}

TEST_F(SchedulerTest, LoopPassesAtOnceThenOnEveryTick) {
  fakes_.Answer("docker", "^exec ", 0, "ran\n");
  addJob("web", Job{"tick", "@every 1s", "true"});
  testkit::WriteFile(data_.Sub("jobs/state.json"), R"({"web/tick":"2026-06-01T10:00:00+02:00"})",
                     0600);
  std::atomic<int> passes{0};
  std::stop_source stop;
  const base::Time start = zonedAt("2026-06-01T10:00:05+02:00").At;
  SchedulerHooks hooks{.now = [&] {
    int n = passes.fetch_add(1);
    if (n + 1 >= 3) stop.request_stop();
    return start + std::chrono::seconds(2 * n);
  }};
  // Runs end within their pass, so each pass finds the job due again.
  hooks.spawn = [](std::function<void()> fn) { fn(); };
  std::thread t([&] { loop(stop.get_token(), data_.Path(), 5ms, hooks); });
  ASSERT_TRUE(testkit::WaitFor([&] { return stop.stop_requested(); }));
  t.join();
  EXPECT_EQ(passes.load(), 3);
  // The first pass already found the job due from the start read back from jobs/state.json.
  EXPECT_EQ(fakes_.Calls("docker").size(), 3u);
  EXPECT_TRUE(log("web", "tick").ends_with("\n\nran\n"));
}

// The runs belong to the scheduler: when its loop ends, the runs it started have ended too, their
// logs written, and none goes on beside whatever comes after the daemon's stop.
TEST_F(SchedulerTest, LoopReturnsOnceTheRunsItStartedHaveEnded) {
  // A run that outlasts the pass and the stop that follows it.
  fakes_.SetTable(
      "docker",
      {{"rules", {{{"match", "^exec "}, {"exit", 0}, {"stdout", "ran\n"}, {"sleep_ms", 200}}}}});
  addJob("web", Job{"tick", "@every 1s", "true"});
  testkit::WriteFile(data_.Sub("jobs/state.json"), R"({"web/tick":"2026-06-01T10:00:00+02:00"})",
                     0600);
  std::stop_source stop;
  SchedulerHooks hooks{.now = [&] {
    stop.request_stop();  // one pass
    return zonedAt("2026-06-01T10:00:05+02:00").At;
  }};
  loop(stop.get_token(), data_.Path(), 5ms, hooks);
  EXPECT_EQ(fakes_.Calls("docker").size(), 1u);
  EXPECT_TRUE(log("web", "tick").ends_with("\n\nran\n"));
}

}  // namespace
}  // namespace stavelin::cron
