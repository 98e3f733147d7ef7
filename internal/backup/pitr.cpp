// The point-in-time drill and the SQL helpers of the shared PostgreSQL.
#include <limits>
#include <ostream>
#include <thread>

#include "internal/backup/backup.h"
#include "internal/backup/backup_internal.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/system_container.h"
#include "internal/servicekind/servicekind.h"

namespace stavelin::backup {
namespace {

// Name of the throwaway container that holds the restored cluster. The drill removes any container
// of this name before it starts one, and removes it again on every way out once its run arguments
// are built.
constexpr const char* kScratchContainer = "stavelin-pitr-verify";
// The scratch container runs the live postgres service's own image, so it has the same wal-g and
// server. The name is also folded into the container's fingerprint.
constexpr const char* kWalgImage = servicekind::kPostgresImage.ref.data();
// Data directory inside the scratch container. backup-fetch unpacks the base backup here, and
// recovery.signal and postgresql.auto.conf are written here.
constexpr const char* kPgData = "/var/lib/postgresql/data";

// True only for digits and upper-case A–F. An empty string passes, but the caller also demands 24
// characters. A lower-case segment name such as 00000001000000000000000a is rejected.
bool isHexUpper(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

// Zero or negative waits return at once. With all waits at zero, a drill never sleeps.
void pause(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

// deploy::Check turns the exit of `wal-g --version` into a bool. The tests' exit status 126 gives
// false, and the drill then stops with its own message rather than a docker error.
base::Result<bool> hasWalg(const broker::Broker& b) {
  return deploy::Check(b.Docker({"exec", kPostgres, "wal-g", "--version"}));
}

// -t and -A print only the bare value of each row, so a one-value query comes back as that value
// once the trailing newline is trimmed. A failure keeps the underlying error and adds the quoted
// SQL.
base::Result<std::string> psql(const broker::Broker& b, const std::string& db,
                               const std::string& sql) {
  auto out = deploy::Capture(
      b.Docker({"exec", kPostgres, "psql", "-U", "postgres", "-d", db, "-tAc", sql}));
  if (!out.ok()) return base::WrapFail(*out.error, "psql " + base::Quote(sql));
  return std::string(base::TrimSpace(out.out));
}

// Feeds a whole script on stdin. ON_ERROR_STOP=1 makes psql exit non-zero at the first failing
// statement, instead of going on and exiting 0. With stdout and stderr combined, the error message
// becomes prefix plus psql's own complaint.
base::Result<> psqlScript(const broker::Broker& b, const std::string& sql,
                          std::string_view prefix) {
  auto cmd =
      b.Docker({"exec", "-i", kPostgres, "psql", "-U", "postgres", "-q", "-v", "ON_ERROR_STOP=1"});
  if (!cmd) return std::unexpected(cmd.error());
  cmd->stdin_text = sql;
  cmd->combined = true;
  auto out = base::Run(*cmd);
  if (!out.ok()) {
    base::Error e = *out.error;
    e.message = fmt::format("{}: {}", prefix, base::TrimSpace(out.out));
    return std::unexpected(std::move(e));
  }
  return base::Ok();
}

// Sums the SEGMENTS COUNT column (pieces[7], since pieces[0] is the empty text before the first
// bar) over the rows whose START SEGMENT is a 24-character upper-case hex name. Border lines start
// with '+' and the header's "START SEGMENT" fails the hex test, so only timeline rows count.
// Example: counts 5 and 7 give 12.
long long walShowSegments(std::string_view table) {
  long long total = 0;
  for (const auto& line : base::Split(table, "\n")) {
    if (!base::TrimSpace(line).starts_with("|")) continue;
    auto pieces = base::Split(line, "|");
    // A full nine-column row splits into eleven pieces, counting the empty ones before the first
    // bar and after the last. Fewer than ten means a column is missing.
    if (pieces.size() < 10) continue;
    std::string_view start = base::TrimSpace(pieces[4]);
    if (start.size() != 24 || !isHexUpper(start)) continue;
    long long n = 0;
    // An unparsable or negative count skips just that row; the other rows still add up.
    if (!base::ParseInt(base::TrimSpace(pieces[7]), n) || n < 0) continue;
    // A table that no archive can hold stops at the largest count rather than wrap round.
    if (__builtin_add_overflow(total, n, &total)) total = std::numeric_limits<long long>::max();
  }
  return total;
}

base::Result<long long> walShowCount(const broker::Broker& b) {
  auto out = deploy::Capture(b.Docker({"exec", kPostgres, "wal-g", "wal-show"}));
  if (!out.ok()) return std::unexpected(*out.error);
  return walShowSegments(out.out);
}

// Takes the run lock with no waiting. If another operation holds it, this fails at once with that
// holder's note. The lock is let go when the RunLock leaves scope on return.
base::Result<> Backuper::VerifyPITR(std::ostream& w) {
  auto lock = LockRuns(DataDir, "pitr drill");
  if (!lock) return std::unexpected(lock.error());
  return VerifyPITR(w, *lock);
}

base::Result<> Backuper::VerifyPITR(std::ostream& w, const RunLock& held) {
  // Hands the lock's descriptor to the processes the drill starts. The lock goes with the open
  // file, so it stays held for as long as any of them runs.
  base::ChildrenInherit children_hold(held.Fd());
  auto b = services();
  if (!b) return std::unexpected(b.error());
  const broker::Broker& svc = **b;
  auto walg = hasWalg(svc);
  if (!walg) return std::unexpected(walg.error());
  if (!*walg) {
    return base::Fail("postgres container has no wal-g — reprovision postgres to enable PITR");
  }
  auto walg_env = broker::ResolveWalgEnv(DataDir);
  if (!walg_env) return std::unexpected(walg_env.error());
  // The scratch cluster starts from this base backup, the newest one.
  if (auto r = walgBaseBackup(w); !r) return r;

  auto sql = [&](const std::string& db, const std::string& text) { return psql(svc, db, text); };
  // Drops a probe that an earlier drill may have left behind, so CREATE cannot fail on it.
  if (auto r = sql("postgres", "DROP DATABASE IF EXISTS pitr_probe"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = sql("postgres", "CREATE DATABASE pitr_probe"); !r) return std::unexpected(r.error());
  // The probe lives in the live cluster: it goes on every way out, whatever failed.
  onExit drop_probe([&] { (void)sql("postgres", "DROP DATABASE IF EXISTS pitr_probe"); });

  // Baseline archive count, taken before any probe write. The archiving wait below measures growth
  // against it.
  auto start = walShowCount(svc);
  if (!start) return base::WrapFail(std::move(start.error()), "counting archived segments");
  for (const char* stmt : {"CREATE TABLE probe(v text)", "INSERT INTO probe VALUES ('A')"}) {
    if (auto r = sql("pitr_probe", stmt); !r) return std::unexpected(r.error());
  }
  // Closes the WAL segment that holds row A so wal-g archives it. The target time is read only
  // after A has committed.
  if (auto r = sql("postgres", "SELECT pg_switch_wal()"); !r) return std::unexpected(r.error());
  // The target comes from the server's clock with microseconds and offset, in the form
  // recovery_target_time accepts. Row A commits before it and row B after it.
  auto target =
      sql("pitr_probe", "SELECT to_char(clock_timestamp(), 'YYYY-MM-DD HH24:MI:SS.USOF')");
  if (!target) return std::unexpected(target.error());
  w << fmt::format("pitr: recovery target {}\n", *target) << std::flush;
  // Keeps B's commit clearly later than the target, even on a clock with coarse steps.
  pause(Waits.target_pause);
  if (auto r = sql("pitr_probe", "INSERT INTO probe VALUES ('B')"); !r) {
    return std::unexpected(r.error());
  }
  // Closes the segment that holds B as well. Recovery needs WAL past the target in the archive to
  // know it has reached it.
  if (auto r = sql("postgres", "SELECT pg_switch_wal()"); !r) return std::unexpected(r.error());

  bool archived = false;
  // Waits for at least two new segments, one per switch. A failed count is taken as 0 and so never
  // passes. Example: a baseline of 12 and a later count of 14 passes.
  for (int i = 0; i < Waits.archive_tries; ++i) {
    auto n = walShowCount(svc);
    if ((n ? *n : 0) - *start >= 2) {
      archived = true;
      break;
    }
    pause(Waits.archive_pause);
  }
  if (!archived) {
    // The stated time is archive_pause × archive_tries; with zero pauses it reads 0s.
    return base::Failf(
        "WAL segments were not archived within {}s",
        std::chrono::duration_cast<std::chrono::seconds>(Waits.archive_pause * Waits.archive_tries)
            .count());
  }
  w << "pitr: WAL archived, restoring into scratch container\n" << std::flush;

  (void)deploy::Succeeds(svc.Docker({"rm", "-f", kScratchContainer}));  // a leftover of a crash
  // A drill container, not a service: no stavelin.managed label, so nothing that lists or
  // prunes the system's containers takes it for one. The wal-g settings reach it by name only.
  const std::string sha = deploy::Fingerprint(
      fmt::format("{}\n{}\n{}", kWalgImage, *target, base::FormatRFC3339(Now())));
  std::vector<std::string> run = {
      "run",          "-d",   "--name", kScratchContainer, "--label", deploy::ConfigSHALabel(sha),
      "--entrypoint", "sleep"};
  // `-e KEY` with no value makes docker take the value from its own environment. The values go in
  // as Secrets, so they never appear on a command line.
  for (const auto& [key, value] : *walg_env) run.insert(run.end(), {"-e", key});
  // Only a local folder archive (WALG_FILE_PREFIX set and not empty) needs the backups/walg
  // directory mounted. An object-store archive gets no -v.
  if (auto p = walg_env->find("WALG_FILE_PREFIX"); p != walg_env->end() && !p->second.empty()) {
    run.insert(run.end(), {"-v", base::JoinPath(DataDir, "backups/walg") + ":/walbackups"});
  }
  // The entrypoint becomes `sleep infinity`, which keeps the container idle. Postgres is started
  // by hand only after the data directory is restored and configured.
  run.insert(run.end(), {kWalgImage, "infinity"});
  // Removed before the probe database goes (declared after it, so it runs first), also when
  // the start failed half-way.
  onExit remove_scratch([&] {
    (void)deploy::Succeeds(svc.Docker({"rm", "-f", kScratchContainer}));
  });
  if (auto made = deploy::EnsureSystemContainer(svc.Deployer(), {.Name = kScratchContainer,
                                                                 .Role = "scratch container",
                                                                 .ConfigSHA = sha,
                                                                 .RunArgs = run,
                                                                 .Secrets = *walg_env});
      !made) {
    return std::unexpected(made.error());
  }

  // Unpacks the newest base backup, the one pushed above. Its output streams into w, and
  // Limits.restore bounds how long it may take.
  auto fetch = svc.Docker({"exec", kScratchContainer, "wal-g", "backup-fetch", kPgData, "LATEST"});
  if (!fetch) return std::unexpected(fetch.error());
  fetch->stdout_writer = &w;
  fetch->combined = true;
  fetch->timeout = Limits.restore;
  if (auto f = base::Run(*fetch); !f.ok()) return base::WrapFail(*f.error, "wal-g backup-fetch");

  // recovery.signal puts the server into targeted recovery, and the settings are appended from
  // stdin. Postgres refuses to start on a data directory it does not own or one that is open to
  // others, hence the chown and chmod 700.
  auto configure = svc.Docker(
      {"exec", "-i", kScratchContainer, "bash", "-c",
       fmt::format("touch {0}/recovery.signal && cat >> {0}/postgresql.auto.conf && chown -R "
                   "postgres:postgres {0} && chmod 700 {0}",
                   kPgData)});
  if (!configure) return std::unexpected(configure.error());
  // restore_command pulls each WAL segment from the archive on demand. 'promote' ends recovery at
  // the target and opens the server, which is the state the loop below waits for.
  configure->stdin_text = fmt::format(
      "restore_command = 'wal-g wal-fetch %f %p'\nrecovery_target_time = '{}'\n"
      "recovery_target_action = 'promote'\n",
      *target);
  configure->combined = true;
  if (auto c = base::Run(*configure); !c.ok()) {
    return base::Failf("configuring recovery: {}", base::TrimSpace(c.out));
  }
  // Started detached, as the postgres user, inside the idle container. The container's own process
  // stays `sleep`.
  if (auto s = deploy::Combined(svc.Docker(
          {"exec", "-d", "-u", "postgres", kScratchContainer, "postgres", "-D", kPgData}));
      !s.ok()) {
    return base::Failf("starting scratch postgres: {}", base::TrimSpace(s.out));
  }

  // A server in recovery already accepts read-only sessions while it replays WAL; only once
  // it has reached the target and promoted does pg_is_in_recovery() turn false, and only then
  // is the probe's content the recovered one.
  bool recovered = false;
  // A failed exec counts as "not yet". The tests' fake answers t, t, then f, so the third look
  // passes with four tries allowed.
  for (int i = 0; i < Waits.recovery_tries; ++i) {
    auto in_recovery =
        deploy::Capture(svc.Docker({"exec", kScratchContainer, "psql", "-U", "postgres", "-d",
                                    "postgres", "-tAc", "SELECT pg_is_in_recovery()"}));
    if (in_recovery.ok() && base::TrimSpace(in_recovery.out) == "f") {
      recovered = true;
      break;
    }
    pause(Waits.recovery_pause);
  }
  if (!recovered) {
    return base::Failf("scratch postgres did not finish recovery within {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(Waits.recovery_pause *
                                                                        Waits.recovery_tries)
                           .count());
  }
  // Rows are joined in order, so a recovery that kept both rows reads "A,B". An empty table yields
  // an empty string.
  auto probe = deploy::Capture(
      svc.Docker({"exec", kScratchContainer, "psql", "-U", "postgres", "-d", "pitr_probe", "-tAc",
                  "SELECT string_agg(v, ',' ORDER BY v) FROM probe"}));
  if (!probe.ok()) return base::WrapFail(*probe.error, "reading restored probe");
  const std::string got(base::TrimSpace(probe.out));
  // Exactly "A" shows the restore stopped between the two commits. "A,B" means the target was
  // overrun; an empty result means recovery stopped too early.
  if (got != "A") {
    return base::Failf("PITR FAILED: expected only row A at {}, got {}", *target, base::Quote(got));
  }
  w << fmt::format("pitr: restored to {} — row A present, row B absent\n", *target) << "pitr: OK\n"
    << std::flush;
  return base::Ok();
}

}  // namespace stavelin::backup
