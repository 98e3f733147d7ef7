#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>

#include "internal/audit/audit.h"
#include "internal/backup/backup.h"
#include "internal/base/log.h"
#include "internal/base/stream.h"
#include "internal/base/strings.h"
#include "internal/certs/certs.h"
#include "internal/notify/notify.h"

namespace stavelin::backup {
namespace {

std::string stamp(base::Time t) {
  return base::FormatRFC3339Local(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// waitUntil waits by the real clock for the moment that clock `now` names, or for the stop.
bool waitUntil(std::stop_token stop, base::Time until, const std::function<base::Time()>& now) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto deadline = std::chrono::steady_clock::now() + (until - now());
  // Nothing notifies cv: the wait ends at the deadline or at the stop.
  (void)cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

base::Time nextRun(int hour, base::Time now) {
  const time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  struct tm local {};
  localtime_r(&t, &local);
  local.tm_hour = hour;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  const time_t at = mktime(&local);
  base::Time next = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::from_time_t(at));
  // A fixed 24 hours, not the next wall-clock day: across a daylight-saving change the run
  // lands an hour off.
  if (!(next > now)) next += std::chrono::hours(24);
  return next;
}

void Schedule(std::stop_token stop, Backuper b, int hour, ScheduleOptions opts) {
  if (!opts.log) opts.log = [](std::string_view line) { base::LogLine(line); };
  if (!opts.stream) opts.stream = [](std::string_view text) { base::WriteStderr(text); };
  if (!opts.wait) {
    opts.wait = [now = b.Now](std::stop_token s, base::Time t) { return waitUntil(s, t, now); };
  }
  while (!stop.stop_requested()) {
    const base::Time next = nextRun(hour, b.Now());
    opts.log(fmt::format("backup: next scheduled run at {}", stamp(next)));
    if (!opts.wait(stop, next)) return;

    // Every write goes to the daemon's log stream and to the run's log file.
    bool refused = false;
    auto run = LoggedRun::Open(b, kScheduledRun, opts.stream, [&](const base::Error& e) {
      refused = true;
      opts.log(fmt::format("backup: {}", e.message));
      // Still held at the daily hour: an operation that does not end keeps every backup from
      // running, which must not go unnoticed. Delivery problems go to the daemon's log stream.
      base::TeeWriter alerts(opts.stream, -1);
      b.notify(alerts, "stavelin backup FAILED",
               fmt::format("the scheduled backup did not start: {}", e.message));
    });
    if (!run) {
      if (!refused) opts.log(fmt::format("backup: {}", run.error().message));
      continue;
    }
    std::ostream& w = run->W();
    w << fmt::format("backup: scheduled run starting at {}\n", stamp(b.Now())) << std::flush;
    (void)run->Run(b);  // its failure is in the log
    // Whatever the run's outcome, still under the run's lock.
    b.PruneScratch(w, std::chrono::days(7), run->Lock());
    b.PruneBuildLogs(w, 25);
    b.CertExpiryCheck(w);
    w.flush();
  }
}

void Backuper::CertExpiryCheck(std::ostream& w) {
  const base::Time now = Now();
  for (const auto& c : certs::List(DataDir)) {
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(c.Expires - now).count();
    const long long days = std::max<long long>(0, hours / 24);
    if (days != 14 && days != 7 && days != 3 && days != 2 && days != 1 && days != 0) continue;
    notify(w, "cert expiring: " + c.Name,
           fmt::format("custom certificate for {} expires {} — {} day(s) left. It does NOT "
                       "auto-renew: install a fresh one (certs add) or remove it to return to "
                       "Let's Encrypt",
                       c.Name, base::FormatUTC(c.Expires, "%Y-%m-%d"), days));
    // The alert has gone out; a lost audit line is not worth failing the check for.
    (void)audit::Log(DataDir, "backup", "cert expiry alert: " + c.Name, "", 1);
    w << fmt::format("backup: cert expiry alert sent for {} ({} days left)\n", c.Name, days)
      << std::flush;
  }
}

void Backuper::NotifyTest(std::ostream& w) {
  if (!notify::Configured(DataDir)) {
    w << "no webhook configured: stavelin config set notifyWebhook <url>\n" << std::flush;
    return;
  }
  notify(w, "stavelin notify test", "alerting is wired up correctly");
  w << "notify: test alert sent (check your channel; delivery errors are logged above)\n"
    << std::flush;
}

void Backuper::PruneBuildLogs(std::ostream& w, int keep) {
  const std::string dir = base::JoinPath(DataDir, "builds");
  auto names = base::ListDir(dir);
  if (!names) return;
  std::map<std::string, std::vector<std::string>> by_app;
  for (const auto& n : *names) {
    if (!n.ends_with(".log")) continue;
    const auto dash = n.rfind('-');
    if (dash == std::string::npos || dash == 0) continue;
    by_app[n.substr(0, dash)].push_back(base::JoinPath(dir, n));
  }
  for (auto& [app, logs] : by_app) {
    if (static_cast<int>(logs.size()) <= keep) continue;
    // Unreadable files sort first, by path: a total order, as sorting needs.
    std::vector<std::pair<base::Clock::time_point, std::string>> dated;
    for (const auto& l : logs) {
      auto st = base::Stat(l);
      dated.emplace_back(st ? st->mtime : base::Clock::time_point::min(), l);
    }
    std::sort(dated.begin(), dated.end());
    for (size_t i = 0; i < logs.size(); ++i) logs[i] = dated[i].second;
    const size_t remove = logs.size() - static_cast<size_t>(keep);
    for (size_t i = 0; i < remove; ++i) {
      // A log that is already gone is as good as pruned.
      (void)base::RemoveFile(logs[i]);
      (void)base::RemoveFile(logs[i].substr(0, logs[i].size() - 4) + ".meta.json");
    }
    w << fmt::format("backup: pruned {} old build logs for {} (keeping {})\n", remove, app, keep)
      << std::flush;
  }
}

}  // namespace stavelin::backup
