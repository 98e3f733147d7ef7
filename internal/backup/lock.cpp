#include <unistd.h>

#include "internal/backup/backup.h"
#include "internal/base/strings.h"

namespace stavelin::backup {

base::Result<RunLock> LockRuns(const std::string& data_dir, std::string_view what) {
  const std::string path = base::JoinPath(data_dir, "locks/backup.lock");
  auto lock = base::FileLock::Lock(path, std::chrono::milliseconds(0));
  if (!lock) {
    if (lock.error().code != std::errc::resource_unavailable_try_again &&
        lock.error().code != std::errc::operation_would_block) {
      return base::WrapFail(std::move(lock.error()), what);
    }
    // The holder wrote what it is doing into the file when it took the lock.
    std::string holder;
    if (auto text = base::ReadFile(path)) holder = std::string(base::TrimSpace(*text));
    if (holder.empty()) holder = "another run";
    return base::Failf("{}: another backup operation is already running ({})", what, holder);
  }
  // Written through a descriptor of its own: the lock's is private to FileLock. The note only
  // serves the message above, so a failure to write it is harmless.
  const std::string note = fmt::format(
      "{}, pid {}, since {}\n", what, getpid(),
      base::FormatRFC3339Local(std::chrono::time_point_cast<std::chrono::seconds>(base::Now())));
  (void)base::WriteFile(path, note, 0600);
  return RunLock(data_dir, std::move(*lock));
}

LoggedRun::LoggedRun(const RunKind& kind, RunLock lock, base::RunLog log)
    : kind_(&kind), lock_(std::move(lock)), log_(std::move(log)) {}

base::Result<LoggedRun> LoggedRun::Open(const Backuper& b, const RunKind& kind, base::Sink also,
                                        const std::function<void(const base::Error&)>& refused) {
  auto lock = LockRuns(b.DataDir, kind.what);
  if (!lock) {
    if (refused) refused(lock.error());
    return std::unexpected(std::move(lock.error()));
  }
  auto log = base::RunLog::Start(base::JoinPath(b.DataDir, std::string("backups/") + kind.log),
                                 0700, std::move(also));
  if (!log) return std::unexpected(std::move(log.error()));
  return LoggedRun(kind, std::move(*lock), std::move(*log));
}

base::Result<> LoggedRun::Run(Backuper& b) {
  auto ran = (b.*kind_->op)(log_.W(), lock_);
  // The log says how the run ended; for a run in the background it is the only report.
  if (!ran)
    log_.W() << fmt::format("{}: FAILED: {}\n", kind_->word, ran.error().message) << std::flush;
  return ran;
}

}  // namespace stavelin::backup
