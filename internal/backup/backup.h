#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/run_log.h"
#include "internal/base/stream.h"
#include "internal/base/time.h"
#include "internal/broker/broker.h"
#include "internal/servicekind/servicekind.h"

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
  // Fd is the lock's descriptor: the children of a run hold it too (base::ChildrenInherit), so
  // a run that is killed keeps the lock until its children have ended.
  [[nodiscard]] int Fd() const { return lock_.Fd(); }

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
// The object-store client of the s3 kind, which mirrors buckets.
inline constexpr const char* kMcImage = servicekind::kMcImage.ref.data();

// Names of an app's scratch databases. They hold "_", which the app-name rule never admits, so
// no app's live database can pass for one: <app>_restored is the restored copy waiting for
// review, <app>_old_<YYYYMMDD-HHMMSS> the data a swap retired (the stamp in UTC). Names of the
// earlier form (<app>-restored, <app>-old-<stamp>) count as scratch only while
// backups/scratch.json records them.
inline constexpr std::string_view kScratchSuffix = "_restored";
inline constexpr std::string_view kRetiredInfix = "_old_";
// ScratchName is <app>_restored.
[[nodiscard]] std::string ScratchName(std::string_view app);

// DumpPath is where a backup run keeps the dump of a database: backups/postgres/<database>.dump.
[[nodiscard]] std::string DumpPath(const std::string& data_dir, std::string_view database);

// DrillWaits are the bounded waits of the drills and restores; the defaults are production's,
// tests shorten them.
struct DrillWaits {
  // The point-in-time drill: the pause between the recovery target and the second row, the
  // looks for the archived segments, and the looks for the end of the scratch recovery.
  std::chrono::milliseconds target_pause{1100};
  int archive_tries = 45;
  std::chrono::milliseconds archive_pause{2000};
  int recovery_tries = 90;
  std::chrono::milliseconds recovery_pause{1000};
  // The verify drill: the start of its PostgreSQL and each retried command in it.
  int ready_tries = 30;
  std::chrono::milliseconds ready_pause{1000};
  int exec_tries = 10;
  std::chrono::milliseconds exec_pause{1000};
};

// RunLimits are the deadlines of the outside programs of runs, drills and restores; the
// defaults are production's, tests shorten them. Every other command is a quick look.
struct RunLimits {
  std::chrono::milliseconds dump{std::chrono::hours(2)};    // one pg_dump
  std::chrono::milliseconds walg{std::chrono::hours(2)};    // wal-g backup-push, its retention
  std::chrono::milliseconds restic{std::chrono::hours(6)};  // restic backup, forget, check, restore
  std::chrono::milliseconds restic_look{std::chrono::minutes(10)};  // snapshots, init, locks
  std::chrono::milliseconds mirror{std::chrono::hours(6)};          // the object-store mirror
  std::chrono::milliseconds restore{std::chrono::hours(2)};         // one pg_restore, a wal-g fetch
  std::chrono::milliseconds stop{std::chrono::minutes(2)};  // stopping a container left running
};

// Backuper is the handle of backups and drills for one data directory, which it makes absolute
// (its containers mount it). Used by one task at a time.
class Backuper {
 public:
  // A path that cannot be made absolute (the working directory is gone) stays as given.
  explicit Backuper(std::string data_dir);
  Backuper(Backuper&&) = default;
  Backuper& operator=(Backuper&&) = default;

  std::string DataDir;
  // The clock of the certificate check and the schedule; tests set it.
  std::function<base::Time()> Now = [] { return base::Now(); };
  // The broker's options (its waits); tests set them.
  broker::Options BrokerOptions;
  // UsedPercent is how full the file system of a path is (-1 when unknown); tests set it.
  std::function<int(const std::string&)> UsedPercent;
  // FreeBytes is the room left to us on the file system of a path (-1 when unknown); tests set
  // it.
  std::function<int64_t(const std::string&)> FreeBytes;

  // Run is one backup: dumps, the WAL base backup, restic backup and retention, the object-store
  // mirror; a failure alerts "stavelin backup FAILED", a good run alerts on disk pressure. A run
  // without room to write (a full disk: its log, its records, restic's cache) fails with that
  // reason. It takes the run lock itself; the second form runs under a lock the caller holds.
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
  // The waits of the drills; tests shorten them.
  DrillWaits Waits;
  // The deadlines of the outside programs; tests shorten them.
  RunLimits Limits;

  // VerifyPITR proves that the WAL archive brings a scratch cluster back to a chosen instant:
  // a probe database gets row A, the target time, row B; the newest base backup plus the
  // archive recovered to the target must hold A alone. The probe database and the scratch
  // container are removed on every way out. It takes the run lock itself; the second form
  // runs under a lock the caller holds (take it before opening the drill's log).
  [[nodiscard]] base::Result<> VerifyPITR(std::ostream& w);
  [[nodiscard]] base::Result<> VerifyPITR(std::ostream& w, const RunLock& held);
  // Verify checks the repository, restores the newest snapshot of this system into a private
  // folder beside the data directory, requires the state a control-node rebuild needs and
  // restores every dump in it into a throwaway PostgreSQL without network. Nothing is left
  // behind. Lock forms as VerifyPITR.
  [[nodiscard]] base::Result<> Verify(std::ostream& w);
  [[nodiscard]] base::Result<> Verify(std::ostream& w, const RunLock& held);

  // RestoreToScratch loads the app's latest dump into ScratchName(app), owned by the app's
  // role, and returns that name; refused while the scratch database exists. Takes the lock.
  [[nodiscard]] base::Result<std::string> RestoreToScratch(std::ostream& w, const std::string& app);
  // SwapRestored makes the scratch copy the app's live database and keeps the former one as
  // <app>_old_<stamp>, in one transaction after ending the connections to both: it either
  // happens whole or not at all. A copy that a stored app uses is refused, naming the app. The
  // kept copy is recorded no earlier than the restored one was: a swap never comes before its
  // restore, whatever the clock of the swap says. Takes the lock.
  [[nodiscard]] base::Result<> SwapRestored(std::ostream& w, const std::string& app);
  // DropDB drops a scratch database (and only one: every other name is refused, and so is a
  // database that a stored app uses, naming the app). The first form takes the lock.
  [[nodiscard]] base::Result<> DropDB(std::ostream& w, const std::string& name);
  [[nodiscard]] base::Result<> DropDB(std::ostream& w, const std::string& name,
                                      const RunLock& held);
  // Databases lists the live databases of the shared PostgreSQL by name (no scratch ones, no
  // postgres and templates); ScratchDBs the scratch ones: databases of a scratch copy's name
  // that no stored app uses. Both are empty without a PostgreSQL container; an unreadable scratch
  // record fails both, naming the file.
  [[nodiscard]] base::Result<std::vector<std::string>> Databases();
  [[nodiscard]] base::Result<std::vector<std::string>> ScratchDBs();
  // PruneScratch drops the scratch databases that have stood for max_age or longer since this
  // system first recorded them (or since the first prune that saw them unrecorded), says on w
  // what each was, and clears the record of every name that is no longer a standing scratch
  // database; it never fails, and says on w when an unreadable record or app stops it. The first
  // form takes the lock (and says so on w when another operation holds it).
  void PruneScratch(std::ostream& w, std::chrono::seconds max_age);
  void PruneScratch(std::ostream& w, std::chrono::seconds max_age, const RunLock& held);
  // RestoreState writes the newest snapshot of this system over the data directory, for a
  // rebuilt control node; refused where config.json exists unless force. Takes the lock.
  [[nodiscard]] base::Result<> RestoreState(std::ostream& w, bool force);
  // RecordScratch notes when a scratch database was first seen (nothing when already noted);
  // ForgetScratch removes the note. backups/scratch.json, last writer wins.
  void RecordScratch(const std::string& name);
  void ForgetScratch(const std::string& name);
  // ForgetGoneScratch removes from the record every name whose database no longer exists. An
  // app's deletion and the removal of its PostgreSQL drop every database of its role, scratch
  // copies among them; a later database of such a name (a new app's) must never be taken for
  // the copy the record meant. Nothing changes without a PostgreSQL container.
  [[nodiscard]] base::Result<> ForgetGoneScratch();

  // walgBaseBackup takes a wal-g base backup in the shared PostgreSQL and keeps the newest 7;
  // nothing without a PostgreSQL container, a message when its image lacks wal-g.
  [[nodiscard]] base::Result<> walgBaseBackup(std::ostream& w);

  // The internal steps, reachable for the package's tests.
  [[nodiscard]] base::Result<const broker::Broker*> services();
  [[nodiscard]] base::Result<std::map<std::string, std::string>> resticEnv() const;
  // restic prepares `docker run` of the restic image; the values of env reach the container
  // through docker's own environment, only their names stand on the command line. Its deadline
  // is Limits.restic; run it with runContainer.
  [[nodiscard]] base::Command restic(const std::map<std::string, std::string>& env,
                                     const std::vector<std::string>& extra_mounts, std::ostream& w,
                                     const std::vector<std::string>& args) const;
  // runContainer runs a `docker run` of a run (restic, the mirror), with docker writing the
  // container's id to a record in backups/run-containers: the record goes when the container
  // ended by itself, and stays when the run was cut off (its deadline, a kill), for the next run
  // to find.
  [[nodiscard]] base::Outcome runContainer(const base::Command& cmd) const;
  // settleLeftovers stops the containers of earlier runs that still run (a run that was
  // killed leaves its `docker run` behind), before this run starts its own.
  [[nodiscard]] base::Result<> settleLeftovers(std::ostream& w) const;
  // clearStaleLocks removes the repository's locks when every one of them was made by a
  // container of an earlier run that is gone; it reports whether it removed any.
  [[nodiscard]] bool clearStaleLocks(const std::map<std::string, std::string>& env,
                                     std::ostream& w) const;
  // resticStep runs one restic command, once more after clearStaleLocks when the repository
  // was locked by a run that is gone; tail is the end of what restic printed. restic is stopped
  // at once when it says a write found no room, or when w (the run log) cannot be written.
  [[nodiscard]] base::Outcome resticStep(const std::map<std::string, std::string>& env,
                                         const std::vector<std::string>& extra_mounts,
                                         std::ostream& w, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit, std::string* tail) const;
  // roomForRun refuses a run where it would find no room to write: backups/, restic's cache or
  // a repository in a folder with less than 64 MiB free.
  [[nodiscard]] base::Result<> roomForRun(const std::map<std::string, std::string>& env) const;
  [[nodiscard]] base::Result<> runE(std::ostream& w);
  [[nodiscard]] base::Result<> dumpPostgres(std::ostream& w);
  [[nodiscard]] base::Result<> mirrorGarage(std::ostream& w);
  [[nodiscard]] int diskPressure() const;
  [[nodiscard]] int dataNodeDiskPressure(std::ostream& w);
  void notify(std::ostream& w, std::string_view title, std::string_view body) const;
  [[nodiscard]] std::string scratchPath() const;
  // recordScratch records name (unless already recorded) no earlier than not_before and
  // forgets the name forget, in one rewrite; a record that cannot be read stays as it is.
  void recordScratch(const std::string& name, std::optional<base::Time> not_before,
                     const std::string& forget);
  // clusterDatabases lists the shared PostgreSQL's databases but postgres and the templates, by
  // name; none without a PostgreSQL container.
  [[nodiscard]] base::Result<std::optional<std::vector<std::string>>> clusterDatabases();
  // dropDatabase drops one database and says so on w, without any check of the name.
  [[nodiscard]] base::Result<> dropDatabase(std::ostream& w, const std::string& name);
  // verifyDatabases restores each dump into a throwaway PostgreSQL and counts its tables.
  [[nodiscard]] base::Result<> verifyDatabases(const std::vector<std::string>& dumps,
                                               std::ostream& w);

 private:
  std::optional<broker::Broker> svc_;
};

// RunKind is a run that keeps a log of its own in backups/ (a backup run, a drill): the log's
// name, what the run lock says of it, the first word of its failure line and the operation.
struct RunKind {
  const char* log;
  const char* what;
  const char* word;
  base::Result<> (Backuper::*op)(std::ostream&, const RunLock&);
};
inline constexpr RunKind kBackupRun{"last-run.log", "backup run", "backup", &Backuper::Run};
inline constexpr RunKind kScheduledRun{"last-run.log", "scheduled backup run", "backup",
                                       &Backuper::Run};
inline constexpr RunKind kVerifyRun{"verify.log", "verify drill", "verify", &Backuper::Verify};
inline constexpr RunKind kPitrRun{"verify-pitr.log", "pitr drill", "verify-pitr",
                                  &Backuper::VerifyPITR};

// LoggedRun is how every front starts such a run. Open takes the run lock, then makes backups/
// and truncates the log: the lock first, so a caller refused it leaves the log of the run in
// progress whole. Run then runs the operation under the lock, every line in the log (after
// `also`, when given). The two steps may lie in different tasks (the API answers in between).
class LoggedRun {
 public:
  LoggedRun(LoggedRun&&) noexcept = default;
  LoggedRun& operator=(LoggedRun&&) noexcept = default;

  // Open fails with the lock's error as LockRuns gives it (refused, when given, sees it first),
  // else with the log's; a backup run whose log cannot be opened (a full disk) also alerts
  // "stavelin backup FAILED", its delivery problems going to also.
  [[nodiscard]] static base::Result<LoggedRun> Open(
      const Backuper& b, const RunKind& kind, base::Sink also = {},
      const std::function<void(const base::Error&)>& refused = {});
  // W is the run's writer, for what a caller writes before and after the run.
  [[nodiscard]] std::ostream& W() { return log_.W(); }
  [[nodiscard]] const RunLock& Lock() const { return lock_; }
  // Run runs the kind's operation on b (a handle of the same data directory); a failure ends
  // with the line "<word>: FAILED: <message>" on W and is returned.
  [[nodiscard]] base::Result<> Run(Backuper& b);

 private:
  LoggedRun(const RunKind& kind, RunLock lock, base::RunLog log);
  const RunKind* kind_;
  RunLock lock_;
  base::RunLog log_;
};

// UnwrittenEnd is how the last run of a kind in this process ended when its log could not take
// it (a full disk): the failure line the log lacks, and why it lacks it. Empty when the log holds
// the run's end, or when the log has changed since (a run of another process). A reader of the
// log shows it after what the file holds.
[[nodiscard]] std::string UnwrittenEnd(const std::string& data_dir, const RunKind& kind);

// TearDownServices is the service step of an app's deletion (apps::Delete) on every front: the
// broker's Deprovision, then the scratch record forgets the databases that went with the app's
// role (ForgetGoneScratch). An error of either is returned; the deletion then stops, and running
// it again finishes what is left.
[[nodiscard]] base::Result<> TearDownServices(const std::string& data_dir, const std::string& app,
                                              bool keep_data);
// RemoveService takes one service of the type from the app (broker's Remove) and then lets the
// scratch record forget the databases that went with it; it returns the environment keys for the
// caller to delete from the app's set.
[[nodiscard]] base::Result<std::vector<std::string>> RemoveService(const broker::Broker& b,
                                                                   const std::string& app,
                                                                   const std::string& type);

// nextRun is the next start at hour:00 local time strictly after now.
[[nodiscard]] base::Time nextRun(int hour, base::Time now);

// ScheduleOptions are the schedule's seams; the defaults are the daemon's.
struct ScheduleOptions {
  // wait blocks until the time (by the Backuper's clock) or the stop, and reports whether the
  // time came.
  std::function<bool(std::stop_token, base::Time)> wait;
  // log writes a line of the daemon's log; stream gets the run's lines without a date.
  std::function<void(std::string_view)> log;
  std::function<void(std::string_view)> stream;
};

// Schedule runs a backup every day at hour (local time) until stop, each followed by the
// pruning of build logs and scratch databases and the certificate check, all written to
// backups/last-run.log and the daemon's log stream.
void Schedule(std::stop_token stop, Backuper b, int hour, ScheduleOptions opts = {});

}  // namespace stavelin::backup
