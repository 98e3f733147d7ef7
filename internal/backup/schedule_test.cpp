/*
 * Exercises the daily scheduler and the chores that follow each run: the next-run time,
 * certificate expiry alerts, the notify test, build-log pruning and the Schedule loop itself.
 * Tests swap the clock through Backuper::Now and the sleep through ScheduleOptions::wait, so each
 * Schedule call runs a fixed number of days and returns once wait returns false. Alerts points the
 * notify webhook at a local HTTP stub whose recorded calls the tests inspect. BerlinTime pins the
 * process time zone so local hours and the spring-forward day are fixed, and FakeBin puts a
 * scripted docker on PATH where a run reaches the database.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <sstream>

#include "internal/audit/audit.h"
#include "internal/backup/backup.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/certs/certs.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::backup {
namespace {

using testkit::TempDir;

// In Berlin: the local hour and the daylight-saving change of 2026-03-29 are known.
class BerlinTime {
 public:
  // tzset is needed after setenv so that localtime_r and mktime in nextRun pick up the new zone
  // rather than a cached one.
  BerlinTime() {
    if (const char* tz = getenv("TZ")) old_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // Restores the zone the process had before, so later tests in the same binary see their usual
  // local time.
  ~BerlinTime() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset at construction; the destructor then unsets TZ instead of setting it
  // to an empty value.
  std::optional<std::string> old_;
};

// value() throws on a malformed literal, so a typo in a test case fails the test instead of
// yielding a default time.
base::Time at(const std::string& rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

TEST(NextRunTest, StrictlyAfterNowAtTheLocalHour) {
  BerlinTime berlin;
  struct Case {
    int hour;
    std::string now, want;
  };
  // Traced: 01:00Z on 1 July is exactly 03:00+02:00, today's run hour, which is not strictly after
  // now, so the run moves 24 hours on to the next day.
  for (const auto& c : std::vector<Case>{
           {3, "2026-12-15T03:00:00+01:00", "2026-12-16T03:00:00+01:00"},
           {3, "2026-12-15T02:59:59.9+01:00", "2026-12-15T03:00:00+01:00"},
           {0, "2026-12-15T23:30:00+01:00", "2026-12-16T00:00:00+01:00"},
           {3, "2026-07-01T01:00:00Z", "2026-07-02T03:00:00+02:00"},
           // The day the clocks go forward: today's 03:00 has passed, and 24 hours later is 04:00.
           {3, "2026-03-28T04:00:00+01:00", "2026-03-29T04:00:00+02:00"},
       }) {
    // Names the failing case by its start time, since every case runs in the same test.
    SCOPED_TRACE(c.now);
    EXPECT_EQ(base::FormatRFC3339Local(nextRun(c.hour, at(c.now))), c.want);
  }
}

// Sets NOTIFY_WEBHOOK in the reserved secret set to the stub's /hook, which answers every POST
// with 200, so notify calls in the data dir arrive here.
struct Alerts {
  testkit::HttpStub stub;
  explicit Alerts(const std::string& data) {
    stub.Handle("POST", "/hook",
                [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    EXPECT_TRUE(secrets::Set(data, std::string(secrets::kReservedSet),
                             {{"NOTIFY_WEBHOOK", stub.URL() + "/hook"}})
                    .has_value());
  }
  // One entry per recorded call in arrival order; a call without a title header gives an empty
  // string so indexes still line up.
  [[nodiscard]] std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& c : stub.Calls())
      out.push_back(c.headers.count("title") ? c.headers.at("title") : "");
    return out;
  }
};

// installCert adds a self-signed certificate for the app valid for 30 days and returns its end.
base::Time installCert(const std::string& data, const std::string& name) {
  // The key and certificate are made in a scratch dir that goes away with tmp; only the copies
  // certs::Add stores remain.
  TempDir tmp;
  auto made = base::RunCombined({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-days", "30", "-subj",
                                 "/CN=" + name + ".example", "-keyout", tmp.Sub("k"), "-out",
                                 tmp.Sub("c")});
  EXPECT_TRUE(made.ok()) << made.out;
  EXPECT_TRUE(
      certs::Add(data, name, testkit::ReadFile(tmp.Sub("c")), testkit::ReadFile(tmp.Sub("k")))
          .has_value());
  // Returns the expiry as certs::List reports it, so tests compare against the same value
  // CertExpiryCheck reads.
  for (const auto& i : certs::List(data)) {
    if (i.Name == name) return i.Expires;
  }
  ADD_FAILURE() << "certificate not listed";
  // Returns a default time after recording the failure so the calling test can still run to its
  // end.
  return {};
}

// Days left are whole hours divided by 24, clamped at zero: 14 days 23 hours is 359 hours, 359/24
// = 14, an alert day; 13 is not listed, so no alert; 3 days expired is -72/24 = -3, clamped to 0,
// so an alert goes out.
TEST(CertExpiryTest, AlertsOnTheCountedDaysAndEveryDayAfterExpiry) {
  struct Case {
    std::string name;
    std::chrono::seconds left;
    int days;  // -1: no alert
  };
  using std::chrono::days;
  using std::chrono::hours;
  for (const auto& c : std::vector<Case>{
           {"20 hours", hours(20), 0},
           {"14 days 23 hours", days(14) + hours(23), 14},
           {"13 days", days(13), -1},
           {"7 days", days(7), 7},
           {"expired 3 days ago", -days(3), 0},
       }) {
    SCOPED_TRACE(c.name);
    TempDir data;
    Alerts alerts(data.Path());
    const base::Time expires = installCert(data.Path(), "shop");
    Backuper b(data.Path());
    // Places now the case's distance before the real expiry, so the test is independent of when
    // openssl made the certificate.
    b.Now = [&] { return expires - c.left; };
    std::ostringstream w;
    b.CertExpiryCheck(w);
    if (c.days < 0) {
      EXPECT_TRUE(alerts.stub.Calls().empty());
      EXPECT_EQ(w.str(), "");
      continue;
    }
    ASSERT_EQ(alerts.stub.Calls().size(), 1u);
    EXPECT_EQ(alerts.Titles()[0], "cert expiring: shop");
    // The stub sees the title, a blank line and then the message as the body.
    EXPECT_EQ(
        alerts.stub.Calls()[0].body,
        "cert expiring: shop\n\n" +
            fmt::format("custom certificate for shop expires {} — {} day(s) left. It does NOT "
                        "auto-renew: install a fresh one (certs add) or remove it to return to "
                        "Let's Encrypt",
                        base::FormatUTC(expires, "%Y-%m-%d"), c.days));
    EXPECT_EQ(w.str(),
              fmt::format("backup: cert expiry alert sent for shop ({} days left)\n", c.days));
    // The expiry alert writes one audit line with source backup and status 1.
    auto entries = audit::Read(data.Path(), 10).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Source, "backup");
    EXPECT_EQ(entries[0].Action, "cert expiry alert: shop");
    EXPECT_EQ(entries[0].Status, 1);
  }
}

// The first half has no webhook secret, so only the hint is written and nothing is sent.
TEST(NotifyTestTest, SendsOnlyWithAWebhook) {
  TempDir none;
  std::ostringstream w;
  Backuper(none.Path()).NotifyTest(w);
  EXPECT_EQ(w.str(), "no webhook configured: stavelin config set notifyWebhook <url>\n");

  TempDir data;
  Alerts alerts(data.Path());
  std::ostringstream sent;
  Backuper(data.Path()).NotifyTest(sent);
  EXPECT_EQ(alerts.Titles(), std::vector<std::string>{"stavelin notify test"});
  EXPECT_EQ(alerts.stub.Calls()[0].body, "stavelin notify test\n\nalerting is wired up correctly");
  EXPECT_EQ(sent.str(),
            "notify: test alert sent (check your channel; delivery errors are logged above)\n");
}

// Names count down while mtimes count up (stem 1000 - i, mtime base + i minutes), so the test
// proves pruning goes by mtime, not by name; mine[0] and mine[1] are the oldest and go.
TEST(PruneBuildLogsTest, KeepsTheNewestOfEachApp) {
  TempDir data;
  const auto base_time = std::chrono::system_clock::now() - std::chrono::hours(100);
  auto make = [&](const std::string& app, int i) {
    const std::string stem = data.Sub(fmt::format("builds/{}-{:012d}", app, 1000 - i));
    testkit::WriteFile(stem + ".log", "log");
    testkit::WriteFile(stem + ".meta.json", "{}");
    const auto t = std::chrono::system_clock::to_time_t(base_time + std::chrono::minutes(i));
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, (stem + ".log").c_str(), ts, 0), 0);
    return stem;
  };
  std::vector<std::string> mine;
  // my-app contains a dash of its own; grouping at the last dash still files these under my-app.
  for (int i = 0; i < 27; ++i) mine.push_back(make("my-app", i));
  for (int i = 0; i < 3; ++i) make("web", i);
  std::ostringstream w;
  Backuper(data.Path()).PruneBuildLogs(w, 25);
  EXPECT_EQ(w.str(), "backup: pruned 2 old build logs for my-app (keeping 25)\n");
  for (int i = 0; i < 27; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base::Exists(mine[i] + ".log"), i >= 2);
    EXPECT_EQ(base::Exists(mine[i] + ".meta.json"), i >= 2);
  }
  // 25 kept my-app logs and their meta files, plus web's 3 pairs, which are under the limit and
  // untouched.
  EXPECT_EQ(base::ListDir(data.Sub("builds")).value().size(), 25u * 2 + 3 * 2);
}

// At exactly keep logs nothing is pruned; one more removes only the oldest, shop-000000000000.
TEST(PruneBuildLogsTest, Boundary) {
  struct Case {
    int logs;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {25, ""},
           {26, "backup: pruned 1 old build logs for shop (keeping 25)\n"},
       }) {
    SCOPED_TRACE(c.logs);
    TempDir data;
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(100);
    for (int i = 0; i < c.logs; ++i) {
      const std::string log = data.Sub(fmt::format("builds/shop-{:012d}.log", i));
      testkit::WriteFile(log, "log");
      const auto t = std::chrono::system_clock::to_time_t(start + std::chrono::minutes(i));
      struct timespec ts[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), ts, 0), 0);
    }
    // Names without an app part are no app's logs.
    for (const char* other : {"-000000000000.log", "nodash.log"}) {
      testkit::WriteFile(data.Sub(std::string("builds/") + other), "x");
    }
    std::ostringstream w;
    Backuper(data.Path()).PruneBuildLogs(w, 25);
    EXPECT_EQ(w.str(), c.want);
    EXPECT_EQ(base::Exists(data.Sub("builds/shop-000000000000.log")), c.logs <= 25);
    EXPECT_TRUE(base::Exists(data.Sub("builds/shop-000000000001.log")));
    EXPECT_TRUE(base::Exists(data.Sub("builds/-000000000000.log")));
    EXPECT_TRUE(base::Exists(data.Sub("builds/nodash.log")));
  }
}

// The day's run is followed by the pruning of scratch databases left for seven days, under the
// run's lock, whatever the run's outcome.
TEST(ScheduleTest, PrunesOldScratchDatabasesAfterTheRun) {
  // The fake docker reports the postgres container present, lists three databases and accepts
  // every psql exec, recording its stdin so the DROP statements can be checked.
  TempDir data;
  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.SetTable("docker", {{"rules",
                             {{{"match", "^container inspect stavelin-postgres$"}, {"exit", 0}},
                              {{"match", "psql .*SELECT datname"},
                               {"stdout", "shop\nshop_old_20200101-000000\nshop_restored\n"}},
                              {{"match", "^exec -i stavelin-postgres psql"}, {"exit", 0}}}},
                            {"record_stdin", true}});
  fakes.UsePath();
  // Records the old scratch database as first seen in 2020, far past the seven-day limit at the
  // fake now of 2026-06-01.
  testkit::WriteFile(data.Sub("backups/scratch.json"),
                     R"({"dbs":{"shop_old_20200101-000000":"2020-01-01T00:00:00Z"}})");
  Backuper b(data.Path());
  b.Now = [] { return at("2026-06-01T12:00:00Z"); };
  int waits = 0;
  // wait returns true once and then false, so exactly one day runs before Schedule returns.
  Schedule(std::stop_source().get_token(), std::move(b), 3,
           ScheduleOptions{.wait = [&](std::stop_token, base::Time) { return waits++ == 0; },
                           .log = [](std::string_view) {},
                           .stream = [](std::string_view) {}});
  const std::string log = testkit::ReadFile(data.Sub("backups/last-run.log"));
  EXPECT_NE(log.find("backup: FAILED: backup not configured"), std::string::npos) << log;
  EXPECT_NE(log.find("dropped database \"shop_old_20200101-000000\"\nbackup: pruned scratch "
                     "database \"shop_old_20200101-000000\" (age "),
            std::string::npos)
      << log;
  // Neither the live database nor the newly seen scratch one is named in the log: only the aged
  // entry is dropped.
  EXPECT_EQ(log.find("\"shop\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"shop_restored\""), std::string::npos) << log;
  std::vector<std::string> drops;
  for (const auto& c : fakes.Calls("docker")) {
    if (c.stdin_text.starts_with("DROP DATABASE")) drops.push_back(c.stdin_text);
  }
  EXPECT_EQ(drops, std::vector<std::string>{
                       "DROP DATABASE IF EXISTS \"shop_old_20200101-000000\" WITH (FORCE);"});
  // shop_restored was seen for the first time: it ages from now.
  EXPECT_EQ(testkit::ReadFile(data.Sub("backups/scratch.json")),
            R"({"dbs":{"shop_restored":"2026-06-01T12:00:00Z"}})");
}

// Two scheduled days with a clock the test moves: each run fails (no repository configured),
// and still prunes and checks certificates, all in backups/last-run.log and the log stream.
TEST(ScheduleTest, EachDayRunsThenPrunesAndChecksCertificates) {
  // The web logs share near-equal mtimes; the two pruned on the first day are the first by (mtime,
  // path), and on the second day only 25 remain, so no pruning line appears.
  BerlinTime berlin;
  TempDir data;
  Alerts alerts(data.Path());
  const base::Time expires = installCert(data.Path(), "shop");
  for (int i = 0; i < 27; ++i)
    testkit::WriteFile(data.Sub(fmt::format("builds/web-{:012d}.log", i)), "x");

  // The first run finds 8 whole days left, the second 7.
  base::Time now = expires - std::chrono::days(9);
  Backuper b(data.Path());
  b.Now = [&] { return now; };
  std::vector<std::string> logged, waits;
  std::string streamed;
  std::stop_source stop;
  int runs = 0;
  std::vector<std::string> run_logs;
  ScheduleOptions opts{
      .wait =
          [&](std::stop_token, base::Time until) {
            // wait runs after each run ends, so from the second call on it captures the log of the
            // run just finished.
            if (runs > 0) run_logs.push_back(testkit::ReadFile(data.Sub("backups/last-run.log")));
            // The third call stops the loop: two runs, three waits.
            if (runs++ == 2) return false;
            waits.push_back(base::FormatRFC3339Local(until));
            // Jumping the fake clock to the wake time makes the run see the scheduled moment as
            // now.
            now = until;
            return true;
          },
      .log = [&](std::string_view line) { logged.emplace_back(line); },
      .stream = [&](std::string_view text) { streamed += text; },
  };
  Schedule(stop.get_token(), std::move(b), 3, opts);

  ASSERT_EQ(waits.size(), 2u);
  ASSERT_EQ(run_logs.size(), 2u);
  // The third line comes from the loop's third pass, logged before the wait that returns false.
  EXPECT_EQ(logged, (std::vector<std::string>{"backup: next scheduled run at " + waits[0],
                                              "backup: next scheduled run at " + waits[1],
                                              "backup: next scheduled run at " +
                                                  base::FormatRFC3339Local(nextRun(3, now))}));
  const std::string fail =
      "backup: FAILED: backup not configured: stavelin config set resticRepository <repo> and "
      "resticPassword <pw>\n";
  EXPECT_EQ(run_logs[0], "backup: scheduled run starting at " + waits[0] + "\n" + fail +
                             "backup: pruned 2 old build logs for web (keeping 25)\n");
  // The second day has 7 whole days left: the certificate alert follows the failed run.
  EXPECT_EQ(run_logs[1], "backup: scheduled run starting at " + waits[1] + "\n" + fail +
                             "backup: cert expiry alert sent for shop (7 days left)\n");
  // Each run's log file is also teed to the stream, in order.
  EXPECT_EQ(streamed, run_logs[0] + run_logs[1]);
  // Each failed day yields a backup FAILED alert, and only the second day adds the certificate
  // alert.
  EXPECT_EQ(alerts.Titles(),
            (std::vector<std::string>{"stavelin backup FAILED", "stavelin backup FAILED",
                                      "cert expiring: shop"}));
}

// The lock still held at the daily hour skips the day, and says so in an alert: an operation
// that does not end would otherwise keep every backup from running unnoticed.
TEST(ScheduleTest, ARunInProgressElsewhereSkipsTheDayWithoutTouchingItsLog) {
  TempDir data;
  Alerts alerts(data.Path());
  testkit::WriteFile(data.Sub("backups/last-run.log"), "manual run in progress\n");
  // Holding the runs lock here makes the scheduled run's open find another operation in progress.
  auto held = LockRuns(data.Path(), "backup run");
  ASSERT_TRUE(held.has_value());
  Backuper b(data.Path());
  std::vector<std::string> logged;
  int waits = 0;
  Schedule(std::stop_source().get_token(), std::move(b), 3,
           ScheduleOptions{.wait = [&](std::stop_token, base::Time) { return waits++ == 0; },
                           .log = [&](std::string_view l) { logged.emplace_back(l); },
                           .stream = [](std::string_view) {}});
  // The next-run line, the refusal, then the next-run line of the pass whose wait ends the loop.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(
      logged[1].starts_with("backup: scheduled backup run: another backup operation is already "
                            "running (backup run, pid "))
      << logged[1];
  // The refused day leaves the other operation's log as it was.
  EXPECT_EQ(testkit::ReadFile(data.Sub("backups/last-run.log")), "manual run in progress\n");
  EXPECT_EQ(alerts.Titles(), std::vector<std::string>{"stavelin backup FAILED"});
  ASSERT_EQ(alerts.stub.Calls().size(), 1u);
  EXPECT_TRUE(alerts.stub.Calls()[0].body.starts_with(
      "stavelin backup FAILED\n\nthe scheduled backup did not start: scheduled backup run: "
      "another backup operation is already running (backup run, pid "))
      << alerts.stub.Calls()[0].body;
}

// A day whose run log cannot be made (a full disk, or here a folder in its place) is skipped,
// and an alert says why: nothing else would.
TEST(ScheduleTest, ADayWhoseLogCannotBeOpenedAlerts) {
  TempDir data;
  Alerts alerts(data.Path());
  // A directory where the run log belongs makes opening it fail with an error rather than a lock
  // refusal.
  ASSERT_TRUE(base::MkdirAll(data.Sub("backups/last-run.log"), 0700).has_value());
  Backuper b(data.Path());
  std::vector<std::string> logged;
  int waits = 0;
  Schedule(std::stop_source().get_token(), std::move(b), 3,
           ScheduleOptions{.wait = [&](std::stop_token, base::Time) { return waits++ == 0; },
                           .log = [&](std::string_view l) { logged.emplace_back(l); },
                           .stream = [](std::string_view) {}});
  const std::string why = "open " + data.Sub("backups/last-run.log") + ": is a directory";
  ASSERT_EQ(logged.size(), 3u);
  // Not a refusal, so Schedule itself logs the open error on its own line.
  EXPECT_EQ(logged[1], "backup: " + why);
  ASSERT_EQ(alerts.stub.Calls().size(), 1u);
  // The alert body reads the backup did not start, different wording from the lock-refusal alert.
  EXPECT_EQ(alerts.stub.Calls()[0].body,
            "stavelin backup FAILED\n\nthe backup did not start: " + why);
}

}  // namespace
}  // namespace stavelin::backup
