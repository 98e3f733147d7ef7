// The backup handlers through the real HTTP layer, on real dump files and logs, with the fake
// docker standing in for PostgreSQL and restic, and the run lock held as the command line or
// the daily schedule would hold it.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/api/test_support.h"
#include "internal/backup/backup.h"
#include "internal/base/time.h"
#include "internal/secrets/secrets.h"

namespace stavelin::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::parseJSON;

constexpr milliseconds kBackupTaskLimit{20000};

class BackupHandlersTest : public testing::ApiFixture {
 protected:
  void TearDown() override {
    // Background runs write into the data directory: they end before it goes.
    EXPECT_TRUE(server_->WaitTasks(kBackupTaskLimit));
    ApiFixture::TearDown();
  }
  std::string log(const std::string& name) { return testkit::ReadFile(data_ + "/backups/" + name); }
  // dumpFile writes a dump whose modification time lies age in the past.
  void dumpFile(const std::string& name, std::chrono::seconds age, const std::string& body = "x") {
    ASSERT_TRUE(base::MkdirAll(data_ + "/backups/postgres", 0700));
    const std::string path = data_ + "/backups/postgres/" + name;
    testkit::WriteFile(path, body, 0600);
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec ts[2] = {{.tv_sec = ns / 1000000000, .tv_nsec = ns % 1000000000},
                      {.tv_sec = ns / 1000000000, .tv_nsec = ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // databases makes the fake docker answer as a PostgreSQL container holding these databases.
  void databases(const std::string& names) {
    fakes_.Answer("docker", "^container inspect stavelin-postgres", 0, "[{}]");
    fakes_.Answer("docker", "^exec stavelin-postgres psql .*SELECT datname", 0, names);
  }
};

TEST_F(BackupHandlersTest, RunsStartInTheBackgroundWithTheirLogEmptiedFirst) {
  struct Case {
    std::string start, log_route, log, missing, reply, failed;
  } cases[] = {
      {"/api/backup/now", "/api/backup/log", "last-run.log", "no backup run yet", "backup started",
       "backup: FAILED: "},
      {"/api/backup/verify", "/api/backup/verify/log", "verify.log", "no verify run yet",
       "restore drill started", "verify: FAILED: "},
      {"/api/backup/verify-pitr", "/api/backup/verify-pitr/log", "verify-pitr.log",
       "no pitr drill yet", "pitr drill started", "verify-pitr: FAILED: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto before = call("GET", c.log_route);
    EXPECT_EQ(before.status, 404);
    EXPECT_EQ(before.body, "{\"error\":\"" + c.missing + "\"}\n");

    testkit::WriteFile(data_ + "/backups/" + c.log, "an earlier run\n", 0600);
    auto started = call("POST", c.start);
    EXPECT_EQ(started.status, 202);
    EXPECT_EQ(started.body, "{\"status\":\"" + c.reply + "\"}\n");
    ASSERT_TRUE(server_->WaitTasks(kBackupTaskLimit));
    // Nothing is configured, so the run fails and says why on the log's last line.
    const std::string text = call("GET", c.log_route).body;
    EXPECT_EQ(text.find("an earlier run"), std::string::npos) << text;
    ASSERT_TRUE(text.ends_with("\n")) << text;
    const auto last = text.rfind('\n', text.size() - 2);
    const std::string line = text.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(line.starts_with(c.failed)) << text;
  }
  auto snapshots = call("GET", "/api/backup/snapshots");
  EXPECT_EQ(snapshots.status, 400);
  EXPECT_EQ(snapshots.body,
            "{\"error\":\"backup not configured: stavelin config set resticRepository \\u003crepo"
            "\\u003e and resticPassword \\u003cpw\\u003e\"}\n");
  EXPECT_TRUE(log("last-run.log")
                  .ends_with("backup: FAILED: backup not configured: stavelin config set "
                             "resticRepository <repo> and "
                             "resticPassword <pw>\n"));
}

// A run log that is a link to nowhere is neither "no run yet" nor a place to write: the log
// route names the link, and a start is refused before anything is made where the link points.
TEST_F(BackupHandlersTest, RunLogsThatAreLinksToNowhereAreNamed) {
  ASSERT_TRUE(base::MkdirAll(data_ + "/backups", 0700));
  const std::string link = data_ + "/backups/last-run.log";
  const std::string unmounted = dir_.Sub("unmounted/last-run.log");
  ASSERT_EQ(::symlink(unmounted.c_str(), link.c_str()), 0);
  auto read = call("GET", "/api/backup/log");
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(parseJSON(read.body)["error"],
            "open " + link + ": symbolic link to " + unmounted + ", which is missing");

  ASSERT_TRUE(base::MkdirAll(dir_.Sub("elsewhere"), 0700));
  const std::string elsewhere = dir_.Sub("elsewhere/last-run.log");
  ASSERT_TRUE(base::RemoveFile(link));
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  auto started = call("POST", "/api/backup/now");
  EXPECT_EQ(started.status, 500);
  EXPECT_EQ(parseJSON(started.body)["error"],
            "write " + link + ": symbolic link to " + elsewhere + ", which is missing");
  EXPECT_FALSE(base::Exists(elsewhere));
}

// A backup started here on a full disk (its log is /dev/full, which refuses every write with
// ENOSPC) answers 202 and then cannot write a line: the reader of the log route still learns how
// the run ended and why the log says nothing, and so does the daemon's log. A later run whose
// log takes its lines shows them alone.
TEST_F(BackupHandlersTest, ARunWhoseLogCannotBeWrittenStillTellsHowItEnded) {
  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                           {{"RESTIC_REPOSITORY", dir_.Sub("repo")}, {"RESTIC_PASSWORD", "pw"}}));
  ASSERT_TRUE(base::MkdirAll(data_ + "/backups", 0700));
  const std::string log_path = data_ + "/backups/last-run.log";
  ASSERT_EQ(::symlink("/dev/full", log_path.c_str()), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("POST", "/api/backup/now").status, 202);
  ASSERT_TRUE(server_->WaitTasks(kBackupTaskLimit));
  const std::string daemon_log = ::testing::internal::GetCapturedStderr();
  const std::string failure = "backup: FAILED: the run log cannot be written: write " + log_path +
                              ": no space left on device";
  auto read = call("GET", "/api/backup/log");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, failure + "\n");
  EXPECT_NE(daemon_log.find(" api: backup run: " + failure.substr(8) + "\n"), std::string::npos)
      << daemon_log;

  // The next run has a log that takes its lines: they stand alone.
  ASSERT_EQ(::unlink(log_path.c_str()), 0);
  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                           {{"RESTIC_REPOSITORY", ""}, {"RESTIC_PASSWORD", ""}}));
  EXPECT_EQ(call("POST", "/api/backup/now").status, 202);
  ASSERT_TRUE(server_->WaitTasks(kBackupTaskLimit));
  const std::string text = call("GET", "/api/backup/log").body;
  EXPECT_EQ(text, log("last-run.log"));
  EXPECT_EQ(text.find("no space left"), std::string::npos) << text;
}

TEST_F(BackupHandlersTest, EveryStartAndRestoreWaitsItsTurnBehindTheRunLock) {
  testkit::WriteFile(data_ + "/backups/last-run.log", "the running backup's lines\n", 0600);
  {
    // The command line or the daily schedule holds the lock.
    auto held = backup::LockRuns(data_, "scheduled backup run");
    ASSERT_TRUE(held) << held.error().message;
    struct Case {
      std::string path, body, what;
    } cases[] = {
        {"/api/backup/now", "", "backup run"},
        {"/api/backup/verify", "", "verify drill"},
        {"/api/backup/verify-pitr", "", "pitr drill"},
        {"/api/backup/restore", R"({"app":"shop"})", "database restore"},
        {"/api/backup/swap", R"({"app":"shop"})", "database swap"},
        {"/api/backup/drop-db", R"({"name":"shop_restored"})", "database drop"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto res = call("POST", c.path, c.body);
      EXPECT_EQ(res.status, 409);
      const std::string msg = parseJSON(res.body).value("error", "");
      EXPECT_TRUE(msg.starts_with(c.what +
                                  ": another backup operation is already running (scheduled "
                                  "backup run, pid "))
          << msg;
    }
    EXPECT_EQ(log("last-run.log"), "the running backup's lines\n");
    EXPECT_FALSE(base::Exists(data_ + "/backups/verify.log"));
  }

  // A backup started here holds the lock while it runs, against the other fronts too.
  ASSERT_TRUE(secrets::Set(data_, std::string(secrets::kReservedSet),
                           {{"RESTIC_REPOSITORY", "/srv/restic"}, {"RESTIC_PASSWORD", "pw"}}));
  fakes_.Answer("docker", "", 1, "", "No such object\n");
  // The first docker call of the run (does PostgreSQL run?) waits for the test.
  const std::string gate = dir_.Sub("gate");
  const std::string started = dir_.Sub("started");
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  base::UniqueFd ready(::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  base::UniqueFd keep(::open(started.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  const std::string bin = dir_.Sub("gate-bin");
  ASSERT_TRUE(base::MkdirAll(bin, 0700));
  testkit::WriteFile(bin + "/docker",
                     "#!/bin/sh\necho x > '" + started + "'\ni=0\nwhile [ ! -e '" + gate +
                         "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nexec '" +
                         fakes_.BinDir() + "/docker' \"$@\"\n",
                     0755);
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  EXPECT_EQ(call("POST", "/api/backup/now").status, 202);
  pollfd p{.fd = ready.Get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_EQ(call("POST", "/api/backup/verify").status, 409);
  EXPECT_FALSE(backup::LockRuns(data_, "backup run"));
  testkit::WriteFile(gate, "", 0600);
  ASSERT_TRUE(server_->WaitTasks(kBackupTaskLimit));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(backup::LockRuns(data_, "backup run"));
  // The run went on once let through; its docker answers nothing useful, so it failed.
  EXPECT_NE(log("last-run.log").find("\nbackup: FAILED: "), std::string::npos)
      << log("last-run.log");
}

TEST_F(BackupHandlersTest, CoverageAndDumpsComeFromTheDumpFiles) {
  EXPECT_EQ(call("GET", "/api/backup/dumps").body, "[]\n");
  EXPECT_EQ(call("GET", "/api/backup/coverage").body, "[]\n");

  databases("blog\nshop\nweb\n");
  dumpFile("shop.dump", std::chrono::hours(30) + std::chrono::minutes(3), "0123456789");
  dumpFile("web.dump", std::chrono::minutes(90));
  dumpFile("notes.txt", std::chrono::hours(1));
  ASSERT_TRUE(base::MkdirAll(data_ + "/backups/postgres/odd.dump", 0700));
  EXPECT_EQ(parseJSON(call("GET", "/api/backup/coverage").body),
            json::parse(R"([{"app":"blog","dump":false,"ageHours":0,"fresh":false},
                            {"app":"shop","dump":true,"ageHours":30,"fresh":false},
                            {"app":"web","dump":true,"ageHours":1.5,"fresh":true}])"));

  auto dumps = parseJSON(call("GET", "/api/backup/dumps").body);
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(dumps[0]["app"], "shop");
  EXPECT_EQ(dumps[0]["size"], 10);
  const auto shop_time = base::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(
      (std::chrono::system_clock::now() - std::chrono::hours(30) - std::chrono::minutes(3))
          .time_since_epoch()));
  // The minute may turn between the file's time and this later one, so the file's minute is
  // this one or the one before.
  const std::string want = base::FormatLocal(shop_time, "%Y-%m-%d %H:%M");
  const std::string before =
      base::FormatLocal(shop_time - std::chrono::minutes(1), "%Y-%m-%d %H:%M");
  EXPECT_TRUE(dumps[0]["time"] == want || dumps[0]["time"] == before) << dumps[0];
  EXPECT_EQ(dumps[1]["app"], "web");
  EXPECT_EQ(dumps[0].size(), 3u);
}

// The record of scratch copies alone tells copies of the earlier form from apps' databases: one
// that cannot be read fails the listings with its name, never an empty or a wrong list.
TEST_F(BackupHandlersTest, AnUnreadableScratchRecordFailsTheListingsNamingIt) {
  databases("shop\nshop-restored\nshop_restored\n");
  const std::string path = data_ + "/backups/scratch.json";
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON", [&] { testkit::WriteFile(path, R"({"dbs":)", 0600); },
       path + ": parse error at line 1, column 8: "},
      {"a wrong type", [&] { testkit::WriteFile(path, R"({"dbs":5})", 0600); },
       path + ": json: cannot unmarshal "},
      {"a folder", [&] { ASSERT_TRUE(base::MkdirAll(path, 0700)); }, "read " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(path));
    c.damage();
    for (const char* route : {"/api/backup/scratch-dbs", "/api/backup/coverage"}) {
      SCOPED_TRACE(route);
      auto res = call("GET", route);
      EXPECT_EQ(res.status, 500) << res.body;
      EXPECT_TRUE(parseJSON(res.body)["error"].get<std::string>().starts_with(c.error)) << res.body;
    }
  }
}

TEST_F(BackupHandlersTest, RestoreSwapAndDropCheckTheirNames) {
  databases("shop\nshop_restored\nweb_old_20250301-040500\n");
  const std::string app_hint = "{\"error\":\"expected {\\\"app\\\": \\\"...\\\"}\"}\n";
  struct Case {
    std::string name, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"restore without an app", "/api/backup/restore", "{}", 400, app_hint},
      {"swap with a number", "/api/backup/swap", R"({"app":1})", 400, app_hint},
      {"restore of a quoted name", "/api/backup/restore", R"({"app":"sh\"op"})", 400,
       "{\"error\":\"invalid app name \\\"sh\\\\\\\"op\\\"\"}\n"},
      {"swap in capitals", "/api/backup/swap", R"({"app":"Shop"})", 400,
       "{\"error\":\"invalid app name \\\"Shop\\\"\"}\n"},
      {"restore without a dump", "/api/backup/restore", R"({"app":"blog"})", 400,
       "{\"error\":\"no dump for \\\"blog\\\" (backup must have run with this database "
       "present)\"}\n"},
      {"drop without a name", "/api/backup/drop-db", "{}", 400,
       "{\"error\":\"expected {\\\"name\\\": \\\"\\u003capp\\u003e_restored|\\u003capp\\u003e_"
       "old_...\\\"}\"}\n"},
      {"drop of a live database", "/api/backup/drop-db", R"({"name":"shop"})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
  EXPECT_TRUE(parseJSON(call("POST", "/api/backup/drop-db", R"({"name":"shop"})").body)["error"]
                  .get<std::string>()
                  .starts_with("refusing to drop \"shop\""));
  EXPECT_EQ(call("GET", "/api/backup/scratch-dbs").body,
            "[\"shop_restored\",\"web_old_20250301-040500\"]\n");
}

}  // namespace
}  // namespace stavelin::api
