#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/broker/broker.h"

// Backups of the system: database dumps, the WAL base backup, a restic snapshot of the whole
// data directory with retention, the mirror of the object store, and the daily schedule with
// its disk and certificate alerts.
namespace stavelin::backup {

// RunLock is the one lock that keeps backup runs, drills and restores one at a time across the
// daemon's schedule, the API and the command line (locks/backup.lock, an flock). It is held
// while the object lives.
class RunLock {
 public:
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) noexcept = default;
  [[nodiscard]] const std::string& DataDir() const { return data_dir_; }

 private:
  friend base::Result<RunLock> LockRuns(const std::string& data_dir, std::string_view what);
  RunLock(std::string data_dir, base::FileLock lock)
      : data_dir_(std::move(data_dir)), lock_(std::move(lock)) {}
  std::string data_dir_;
  base::FileLock lock_;
};

// LockRuns takes the run lock for `what` ("backup run", "verify drill", ...) without waiting.
// While another holder has it: "<what>: another backup operation is already running (<its
// what>, pid N, since T)". Take it before opening a run's log, so a second caller never
// truncates the log of the run in progress.
[[nodiscard]] base::Result<RunLock> LockRuns(const std::string& data_dir, std::string_view what);

// The keys of the reserved set that restic receives, in this order.
inline constexpr std::string_view kResticEnvKeys[] = {"RESTIC_REPOSITORY", "RESTIC_PASSWORD",
                                                      "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                                      "B2_ACCOUNT_ID",     "B2_ACCOUNT_KEY"};
inline constexpr const char* kResticImage = "restic/restic:0.19.1";
inline constexpr const char* kMcImage = "minio/mc:RELEASE.2025-08-13T08-35-41Z";

// Backuper is the handle of backups and drills for one data directory (absolute: its
// containers mount it). Used by one task at a time.
class Backuper {
 public:
  explicit Backuper(std::string data_dir) : DataDir(std::move(data_dir)) {}
  Backuper(Backuper&&) = default;
  Backuper& operator=(Backuper&&) = default;

  std::string DataDir;
  // The clock of the certificate check and the schedule; tests set it.
  std::function<base::Time()> Now = [] { return base::Now(); };
  // The broker's options (its waits); tests set them.
  broker::Options BrokerOptions;
  // UsedPercent is how full the file system of a path is (-1 when unknown); tests set it.
  std::function<int(const std::string&)> UsedPercent;

  // Run is one backup: dumps, the WAL base backup, restic backup and retention, the object-store
  // mirror; a failure alerts "stavelin backup FAILED", a good run alerts on disk pressure. It
  // takes the run lock itself; the second form runs under a lock the caller holds.
  [[nodiscard]] base::Result<> Run(std::ostream& w);
  [[nodiscard]] base::Result<> Run(std::ostream& w, const RunLock& held);
  // Snapshots lists the repository's snapshots on w.
  [[nodiscard]] base::Result<> Snapshots(std::ostream& w);
  // CertExpiryCheck alerts (and audits) each custom certificate with 14, 7, 3, 2, 1 or 0 whole
  // days left, and every day after it has expired.
  void CertExpiryCheck(std::ostream& w);
  // NotifyTest sends a test alert when a webhook is configured, else says how to set one.
  void NotifyTest(std::ostream& w);
  // PruneBuildLogs removes each app's oldest build logs (and their metadata) beyond keep.
  void PruneBuildLogs(std::ostream& w, int keep);

  // walgBaseBackup takes a wal-g base backup in the shared PostgreSQL and keeps the newest 7;
  // nothing without a PostgreSQL container, a message when its image lacks wal-g.
  [[nodiscard]] base::Result<> walgBaseBackup(std::ostream& w);

  // The internal steps, reachable for the package's tests.
  [[nodiscard]] base::Result<const broker::Broker*> services();
  [[nodiscard]] base::Result<std::map<std::string, std::string>> resticEnv() const;
  // restic prepares `docker run` of the restic image; the values of env reach the container
  // through docker's own environment, only their names stand on the command line.
  [[nodiscard]] base::Command restic(const std::map<std::string, std::string>& env,
                                     const std::vector<std::string>& extra_mounts, std::ostream& w,
                                     const std::vector<std::string>& args) const;
  [[nodiscard]] base::Result<> runE(std::ostream& w);
  [[nodiscard]] base::Result<> dumpPostgres(std::ostream& w);
  [[nodiscard]] base::Result<> mirrorGarage(std::ostream& w);
  [[nodiscard]] int diskPressure() const;
  [[nodiscard]] int dataNodeDiskPressure(std::ostream& w);
  void notify(std::ostream& w, std::string_view title, std::string_view body) const;
  [[nodiscard]] base::Result<base::UniqueFd> logFile() const;

 private:
  std::optional<broker::Broker> svc_;
};

// nextRun is the next start at hour:00 local time strictly after now.
[[nodiscard]] base::Time nextRun(int hour, base::Time now);

// ScheduleOptions are the schedule's seams; the defaults are the daemon's.
struct ScheduleOptions {
  // Wait blocks until the time (by the Backuper's clock) or the stop, and reports whether the
  // time came.
  std::function<bool(std::stop_token, base::Time)> Wait;
  // Log writes a line of the daemon's log; Stream gets the run's lines without a date.
  std::function<void(std::string_view)> Log;
  std::function<void(std::string_view)> Stream;
};

// Schedule runs a backup every day at hour (local time) until stop, each followed by the
// pruning of build logs and scratch databases and the certificate check, all written to
// backups/last-run.log and the daemon's log stream.
void Schedule(std::stop_token stop, Backuper b, int hour, ScheduleOptions opts = {});

}  // namespace stavelin::backup
