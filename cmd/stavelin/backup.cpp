// stavelin backup: backups and their upkeep by hand.
#include "internal/backup/backup.h"

#include <fmt/format.h>

#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace stavelin::cmd {

namespace {

// The build logs each app keeps.
constexpr int kKeepBuildLogs = 25;

// backupNow runs one backup, its lines on standard output and in backups/last-run.log. The run
// lock comes first, so a second caller never truncates the log of a run in progress.
base::Result<> backupNow(backup::Backuper& b) {
  auto lock = backup::LockRuns(b.DataDir, "backup run");
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto log = b.logFile();
  if (!log) return std::unexpected(std::move(log.error()));
  TeeWriter w(log->Get());
  return b.Run(w, *lock);
}

}  // namespace

base::Result<> runBackup(const Args& args) {
  if (args.empty()) return base::Fail("usage: stavelin backup <now|snapshots|verify> [-data dir]");
  const std::string& sub = args[0];
  base::FlagSet fs("backup " + sub);
  std::string& data = DataFlag(fs);
  ParseAfterSubcommand(fs, args);  // the subcommands here take no positional words
  // The backup containers mount the data directory, so it must not be relative.
  auto abs = base::AbsPath(data);
  if (!abs) return std::unexpected(std::move(abs.error()));
  backup::Backuper b(*abs);

  if (sub == "now") return backupNow(b);
  if (sub == "snapshots") return b.Snapshots(std::cout);
  if (sub == "prune") {
    // Reports on standard output and always succeeds.
    b.PruneBuildLogs(std::cout, kKeepBuildLogs);
    return base::Ok();
  }
  return base::Failf(
      "unknown backup subcommand {} (now|snapshots|verify|restore|swap|drop-db|prune|verify-pitr)",
      base::Quote(sub));
}

}  // namespace stavelin::cmd
