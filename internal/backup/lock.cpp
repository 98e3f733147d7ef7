#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

LoggedRun::LoggedRun(const RunKind& kind, RunLock lock, base::UniqueFd log, base::Sink also)
    : kind_(&kind), lock_(std::move(lock)), log_(std::move(log)) {
  // Unbuffered, so the log (and the copy) keep the order in which the run and its children
  // print.
  if (also) {
    w_ = std::make_unique<base::TeeWriter>(std::move(also), log_.Get());
  } else {
    w_ = std::make_unique<base::FdWriter>(log_.Get());
  }
}

base::Result<LoggedRun> LoggedRun::Open(const Backuper& b, const RunKind& kind, base::Sink also,
                                        const std::function<void(const base::Error&)>& refused) {
  auto lock = LockRuns(b.DataDir, kind.what);
  if (!lock) {
    if (refused) refused(lock.error());
    return std::unexpected(std::move(lock.error()));
  }
  const std::string dir = base::JoinPath(b.DataDir, "backups");
  if (auto made = base::MkdirAll(dir, 0700); !made) return std::unexpected(made.error());
  const std::string path = base::JoinPath(dir, kind.log);
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + path, errno));
  return LoggedRun(kind, std::move(*lock), std::move(fd), std::move(also));
}

base::Result<> LoggedRun::Run(Backuper& b) {
  auto ran = (b.*kind_->op)(*w_, lock_);
  // The log says how the run ended; for a run in the background it is the only report.
  if (!ran) *w_ << fmt::format("{}: FAILED: {}\n", kind_->word, ran.error().message) << std::flush;
  return ran;
}

}  // namespace stavelin::backup
