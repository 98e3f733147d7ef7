// Database restores into scratch copies, the swap, the listings, and the state restore.
#include <fcntl.h>

#include <ostream>

#include "internal/backup/backup.h"
#include "internal/backup/backup_internal.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/deploy/deployer.h"
#include "internal/gitserver/repos.h"

namespace stavelin::backup {
namespace {

// PostgreSQL cuts names beyond 63 bytes, so a longer app would get a scratch or retired copy
// under a cut name that no longer says what it is (for 63 characters, the app's own name).
constexpr size_t kMaxName = 63;
constexpr size_t kMaxRestorableApp = kMaxName - kRetiredInfix.size() - 15;

base::Result<> validApp(const std::string& app) {
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  if (app.size() > kMaxRestorableApp) {
    return base::Failf(
        "app name {} is too long to restore beside its live database ({} characters at most)",
        base::Quote(app), kMaxRestorableApp);
  }
  return base::Ok();
}

base::Result<> needPostgres(const broker::Broker& b) {
  auto there = deploy::Exists(b.Docker({"container", "inspect", kPostgres}));
  if (!there) return base::WrapFail(std::move(there.error()), "looking for postgres");
  if (!*there) return base::Fail("no postgres container on the services node");
  return base::Ok();
}

// Every name that reaches SQL text below is an app name or a scratch name: letters, digits,
// "-" and "_" only, so double quotes and single quotes enclose it safely.
base::Result<bool> databaseExists(const broker::Broker& b, const std::string& name) {
  auto out =
      psql(b, "postgres", fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", name));
  if (!out) return std::unexpected(out.error());
  return *out == "1";
}

// allDatabases lists the cluster's databases but postgres and the templates, by name; empty
// without a PostgreSQL container.
base::Result<std::vector<std::string>> allDatabases(Backuper& bk) {
  auto b = bk.services();
  if (!b) return std::unexpected(b.error());
  std::vector<std::string> out;
  auto there = deploy::Exists((*b)->Docker({"container", "inspect", kPostgres}));
  if (!there) return base::WrapFail(std::move(there.error()), "looking for postgres");
  if (!*there) return out;
  auto listed = psql(**b, "postgres",
                     "SELECT datname FROM pg_database WHERE datname NOT IN "
                     "('postgres','template0','template1') ORDER BY datname");
  if (!listed) return std::unexpected(listed.error());
  for (const auto& line : base::Split(*listed, "\n")) {
    std::string name(base::TrimSpace(line));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

base::Result<std::string> Backuper::RestoreToScratch(std::ostream& w, const std::string& app) {
  if (auto ok = validApp(app); !ok) return std::unexpected(ok.error());
  auto lock = LockRuns(DataDir, "database restore");
  if (!lock) return std::unexpected(lock.error());
  base::ChildrenInherit children_hold(lock->Fd());
  const std::string dump = DumpPath(DataDir, broker::DatabaseName(app));
  base::UniqueFd fd(::open(dump.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    return base::Failf("no dump for {} (backup must have run with this database present)",
                       base::Quote(app));
  }
  auto b = services();
  if (!b) return std::unexpected(b.error());
  const broker::Broker& svc = **b;
  if (auto ok = needPostgres(svc); !ok) return std::unexpected(ok.error());

  const std::string scratch = ScratchName(app);
  auto exists = databaseExists(svc, scratch);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    return base::Failf("scratch database {} already exists — drop it first (or rename it away)",
                       base::Quote(scratch));
  }
  if (auto made = psqlScript(svc,
                             fmt::format("CREATE DATABASE \"{0}\" OWNER \"{1}\";\n"
                                         "REVOKE ALL ON DATABASE \"{0}\" FROM PUBLIC;",
                                         scratch, app),
                             "creating scratch database");
      !made) {
    return std::unexpected(made.error());
  }
  auto cmd = svc.Docker({"exec", "-i", kPostgres, "pg_restore", "-U", "postgres", "-Fc",
                         "--exit-on-error", "-d", scratch});
  if (!cmd) return std::unexpected(cmd.error());
  cmd->stdin_fd = fd.Get();
  cmd->stdout_writer = &w;
  cmd->combined = true;
  cmd->timeout = Limits.restore;
  auto restored = base::Run(*cmd);
  if (!restored.ok()) {
    // A half-restored copy must not be swapped live by mistake.
    (void)psqlScript(svc, fmt::format("DROP DATABASE IF EXISTS \"{}\";", scratch), "dropping");
    return base::WrapFail(*restored.error, "pg_restore");
  }
  w << fmt::format(
           "restore: {} restored into scratch database {} — review it, then swap manually if "
           "right\n",
           app, base::Quote(scratch))
    << std::flush;
  RecordScratch(scratch);
  return scratch;
}

base::Result<> Backuper::SwapRestored(std::ostream& w, const std::string& app) {
  if (auto ok = validApp(app); !ok) return std::unexpected(ok.error());
  auto lock = LockRuns(DataDir, "database swap");
  if (!lock) return std::unexpected(lock.error());
  auto b = services();
  if (!b) return std::unexpected(b.error());
  const broker::Broker& svc = **b;
  if (auto ok = needPostgres(svc); !ok) return std::unexpected(ok.error());

  std::string scratch = ScratchName(app);
  auto exists = databaseExists(svc, scratch);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    // A restore made before scratch names took their current form.
    const std::string legacy = app + "-restored";
    if (loadScratch(scratchPath()).DBs.contains(legacy)) {
      auto there = databaseExists(svc, legacy);
      if (!there) return std::unexpected(there.error());
      if (*there) scratch = legacy;
    }
    if (scratch != legacy) {
      return base::Failf("no scratch database {} — restore first (backup restore {})",
                         base::Quote(ScratchName(app)), app);
    }
  }
  const std::string old = retiredName(app, Now());
  // Both renames in one transaction: a failure of either leaves both databases as they were,
  // so the app never goes without one. Renaming needs the databases free of sessions; a session
  // that comes back between the terminate and the rename makes the rename fail, and the
  // transaction with it.
  const std::string sql = fmt::format(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname IN ('{0}', '{2}') AND "
      "pid <> pg_backend_pid();\n"
      "BEGIN;\n"
      "ALTER DATABASE \"{0}\" RENAME TO \"{1}\";\n"
      "ALTER DATABASE \"{2}\" RENAME TO \"{0}\";\n"
      "COMMIT;",
      app, old, scratch);
  if (auto swapped = psqlScript(svc, sql, "swapping"); !swapped) {
    return std::unexpected(swapped.error());
  }
  w << fmt::format("restore: {} is now live; previous data kept as {} (drop it when satisfied)\n",
                   app, base::Quote(old))
    << std::flush;
  RecordScratch(old);
  ForgetScratch(scratch);
  return base::Ok();
}

base::Result<> Backuper::DropDB(std::ostream& w, const std::string& name) {
  auto lock = LockRuns(DataDir, "database drop");
  if (!lock) return std::unexpected(lock.error());
  return DropDB(w, name, *lock);
}

base::Result<> Backuper::DropDB(std::ostream& w, const std::string& name, const RunLock& /*held*/) {
  if (!isScratchName(name, loadScratch(scratchPath()))) {
    return base::Failf(
        "refusing to drop {} — only <app>_restored and <app>_old_* databases can be dropped "
        "this way",
        base::Quote(name));
  }
  auto b = services();
  if (!b) return std::unexpected(b.error());
  const broker::Broker& svc = **b;
  if (auto ok = needPostgres(svc); !ok) return std::unexpected(ok.error());
  if (auto dropped = psqlScript(
          svc, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE);", name), "dropping");
      !dropped) {
    return std::unexpected(dropped.error());
  }
  w << fmt::format("dropped database {}\n", base::Quote(name)) << std::flush;
  ForgetScratch(name);
  return base::Ok();
}

base::Result<std::vector<std::string>> Backuper::Databases() {
  auto all = allDatabases(*this);
  if (!all) return all;
  const scratchState st = loadScratch(scratchPath());
  std::erase_if(*all, [&](const std::string& n) { return isScratchName(n, st); });
  return all;
}

base::Result<std::vector<std::string>> Backuper::ScratchDBs() {
  auto all = allDatabases(*this);
  if (!all) return all;
  const scratchState st = loadScratch(scratchPath());
  std::erase_if(*all, [&](const std::string& n) { return !isScratchName(n, st); });
  return all;
}

base::Result<> Backuper::RestoreState(std::ostream& w, bool force) {
  if (!force && base::Exists(base::JoinPath(DataDir, "config.json"))) {
    return base::Failf(
        "{} already has a config.json — refusing to restore over a live stavelin (pass --force "
        "for a real rebuild)",
        DataDir);
  }
  auto env = resticEnv();
  if (!env) return std::unexpected(env.error());
  auto lock = LockRuns(DataDir, "state restore");
  if (!lock) return std::unexpected(lock.error());
  base::ChildrenInherit children_hold(lock->Fd());
  if (auto r = settleLeftovers(w); !r) return r;
  // The snapshot holds the data directory under /data, so restoring at / writes into it; only
  // snapshots of this system's tag are candidates, whatever else shares the repository. The
  // lock files stay ours: a restored one would replace the file this restore holds locked.
  base::Command cmd = restic(
      *env, {}, w,
      {"restore", "latest", "--tag", "stavelin", "--target", "/", "--exclude", "/data/locks"});
  for (auto& a : cmd.argv) {
    if (a == DataDir + ":/data:ro") a = DataDir + ":/data";  // this one writes
  }
  auto restored = runContainer(cmd);
  if (!restored.ok()) return base::WrapFail(*restored.error, "restic restore");
  w << fmt::format(
           "restore-state: latest snapshot restored over {} — restart the daemon, then stavelin "
           "doctor\n",
           DataDir)
    << std::flush;
  return base::Ok();
}

}  // namespace stavelin::backup
