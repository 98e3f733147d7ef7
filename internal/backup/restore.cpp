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

// notUsed refuses to `what` a database that a stored app uses, naming the app.
base::Result<> notUsed(const std::map<std::string, std::string>& used, const std::string& name,
                       std::string_view what) {
  auto it = used.find(name);
  if (it == used.end()) return base::Ok();
  return base::Failf("refusing to {} {} — app {} uses it", what, base::Quote(name),
                     base::Quote(it->second));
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

  auto record = loadScratch(scratchPath());
  if (!record) return std::unexpected(record.error());
  std::string scratch = ScratchName(app);
  auto exists = databaseExists(svc, scratch);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    // A restore made before scratch names took their current form.
    const std::string legacy = app + "-restored";
    if (record->DBs.contains(legacy)) {
      auto there = databaseExists(svc, legacy);
      if (!there) return std::unexpected(there.error());
      if (*there) scratch = legacy;
    }
    if (scratch != legacy) {
      return base::Failf("no scratch database {} — restore first (backup restore {})",
                         base::Quote(ScratchName(app)), app);
    }
  }
  // Whatever the record says, a database that an app uses is that app's data, never a copy to
  // put live in another app's place.
  auto used = usedDatabases(DataDir);
  if (!used) return std::unexpected(used.error());
  if (auto ok = notUsed(*used, scratch, "swap in"); !ok) return ok;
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
  // The swap came after the restore that made the copy, so its kept copy is recorded no
  // earlier, even when this clock runs behind the one that recorded the restore.
  std::optional<base::Time> restored;
  if (auto it = record->DBs.find(scratch); it != record->DBs.end()) restored = it->second;
  recordScratch(old, restored, scratch);
  return base::Ok();
}

base::Result<> Backuper::DropDB(std::ostream& w, const std::string& name) {
  auto lock = LockRuns(DataDir, "database drop");
  if (!lock) return std::unexpected(lock.error());
  return DropDB(w, name, *lock);
}

base::Result<> Backuper::DropDB(std::ostream& w, const std::string& name, const RunLock& /*held*/) {
  auto record = loadScratch(scratchPath());
  if (!record) return std::unexpected(record.error());
  if (!scratchForm(name, *record)) {
    return base::Failf(
        "refusing to drop {} — only <app>_restored and <app>_old_* databases can be dropped "
        "this way",
        base::Quote(name));
  }
  auto used = usedDatabases(DataDir);
  if (!used) return std::unexpected(used.error());
  if (auto ok = notUsed(*used, name, "drop"); !ok) return ok;
  if (auto r = dropDatabase(w, name); !r) return r;
  ForgetScratch(name);
  return base::Ok();
}

base::Result<> Backuper::dropDatabase(std::ostream& w, const std::string& name) {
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
  return base::Ok();
}

base::Result<std::optional<std::vector<std::string>>> Backuper::clusterDatabases() {
  auto b = services();
  if (!b) return std::unexpected(b.error());
  auto there = deploy::Exists((*b)->Docker({"container", "inspect", kPostgres}));
  if (!there) return base::WrapFail(std::move(there.error()), "looking for postgres");
  if (!*there) return std::nullopt;
  auto listed = psql(**b, "postgres",
                     "SELECT datname FROM pg_database WHERE datname NOT IN "
                     "('postgres','template0','template1') ORDER BY datname");
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> out;
  for (const auto& line : base::Split(*listed, "\n")) {
    std::string name(base::TrimSpace(line));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

namespace {

// splitDatabases lists the cluster's databases, each on the side of scratch copies (true) or live
// ones. The record is read first, so an unreadable one fails even without a database server; which
// databases apps use is read only when a name of a scratch copy's form is there.
base::Result<std::vector<std::pair<std::string, bool>>> splitDatabases(Backuper& bk) {
  auto record = loadScratch(bk.scratchPath());
  if (!record) return std::unexpected(record.error());
  auto all = bk.clusterDatabases();
  if (!all) return std::unexpected(all.error());
  std::vector<std::pair<std::string, bool>> out;
  if (!*all) return out;
  std::optional<std::map<std::string, std::string>> used;
  for (auto& name : **all) {
    bool scratch = scratchForm(name, *record);
    if (scratch) {
      if (!used) {
        auto found = usedDatabases(bk.DataDir);
        if (!found) return std::unexpected(found.error());
        used = std::move(*found);
      }
      scratch = !used->contains(name);
    }
    out.emplace_back(std::move(name), scratch);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> Backuper::Databases() {
  auto split = splitDatabases(*this);
  if (!split) return std::unexpected(split.error());
  std::vector<std::string> out;
  for (auto& [name, scratch] : *split) {
    if (!scratch) out.push_back(std::move(name));
  }
  return out;
}

base::Result<std::vector<std::string>> Backuper::ScratchDBs() {
  auto split = splitDatabases(*this);
  if (!split) return std::unexpected(split.error());
  std::vector<std::string> out;
  for (auto& [name, scratch] : *split) {
    if (scratch) out.push_back(std::move(name));
  }
  return out;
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
