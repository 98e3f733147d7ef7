// stavelin backup: backups and their upkeep by hand.
#include "internal/backup/backup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace stavelin::cmd {

namespace {

// The build logs each app keeps.
constexpr int kKeepBuildLogs = 25;

// backupNow runs one backup, its lines on standard output and in backups/last-run.log.
base::Result<> backupNow(backup::Backuper& b) {
  auto run = backup::LoggedRun::Open(b, backup::kBackupRun, base::FdSink(STDOUT_FILENO));
  if (!run) return std::unexpected(std::move(run.error()));
  return run->Run(b);
}

}  // namespace

base::Result<> runBackup(const Args& args) {
  if (args.empty()) return base::Fail("usage: stavelin backup <now|snapshots|verify> [-data dir]");
  const std::string& sub = args[0];
  base::FlagSet fs("backup " + sub);
  std::string& data = DataFlag(fs);
  // Only restore-state knows -force; every other flag set refuses it.
  bool no_force = false;
  bool& force = sub == "restore-state"
                    ? fs.Bool("force", false, "restore even over a live stavelin data dir")
                    : no_force;
  const Args& words = ParseAfterSubcommand(fs, args);
  backup::Backuper b(data);

  if (sub == "now") return backupNow(b);
  if (sub == "snapshots") return b.Snapshots(std::cout);
  if (sub == "verify") return b.Verify(std::cout);
  if (sub == "verify-pitr") return b.VerifyPITR(std::cout);
  if (sub == "restore") {
    if (words.size() != 1) return base::Fail("usage: stavelin backup restore [-data dir] <app>");
    auto scratch = b.RestoreToScratch(std::cout, words[0]);
    if (!scratch) return std::unexpected(std::move(scratch.error()));
    std::cout << fmt::format("restored into {} — review it, then swap manually if right\n",
                             base::Quote(*scratch))
              << std::flush;
    return base::Ok();
  }
  if (sub == "swap") {
    if (words.size() != 1) return base::Fail("usage: stavelin backup swap [-data dir] <app>");
    return b.SwapRestored(std::cout, words[0]);
  }
  if (sub == "drop-db") {
    if (words.size() != 1) return base::Fail("usage: stavelin backup drop-db [-data dir] <name>");
    return b.DropDB(std::cout, words[0]);
  }
  if (sub == "prune") {
    // Reports on standard output and always succeeds.
    b.PruneScratch(std::cout, std::chrono::days(7));
    b.PruneBuildLogs(std::cout, kKeepBuildLogs);
    return base::Ok();
  }
  if (sub == "restore-state") return b.RestoreState(std::cout, force);
  return base::Failf(
      "unknown backup subcommand {} (now|snapshots|verify|restore|swap|drop-db|prune|verify-pitr)",
      base::Quote(sub));
}

}  // namespace stavelin::cmd
