#include <fcntl.h>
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

}  // namespace stavelin::backup
