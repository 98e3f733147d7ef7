#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "internal/backup/backup.h"
#include "internal/backup/backup_internal.h"
#include "internal/base/strings.h"

namespace stavelin::backup {

namespace {

struct holder {
  pid_t pid;
  std::string name;
};

// lockHolders are the processes that have the file open (the lock goes with the open file, so
// they are the ones that hold it), found through /proc; those this process may not look at are
// left out.
std::vector<holder> lockHolders(const std::string& path) {
  std::vector<holder> out;
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return out;
  auto pids = base::ListDir("/proc");
  if (!pids) return out;
  for (const auto& p : *pids) {
    long long pid = 0;
    if (!base::ParseInt(p, pid) || pid <= 0 || pid == getpid()) continue;
    const std::string fds = "/proc/" + p + "/fd";
    auto names = base::ListDir(fds);
    if (!names) continue;
    for (const auto& n : *names) {
      struct stat st {};
      if (::stat((fds + "/" + n).c_str(), &st) != 0) continue;
      if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
      auto comm = base::ReadFile("/proc/" + p + "/comm");
      out.push_back(holder{static_cast<pid_t>(pid),
                           comm ? std::string(base::TrimSpace(*comm)) : std::string("?")});
      break;
    }
  }
  return out;
}

// cutOffHolder words the holder of the lock when the process that took it has ended: a run
// killed part-way leaves its children (the docker client of its restic container) holding the
// lock, and the note's pid must not be shown as if that run still went on. Empty when the
// note's process still holds the lock, or nothing better can be said.
std::string cutOffHolder(const std::string& data_dir, const std::string& path,
                         const std::string& note) {
  const auto at = note.find(", pid ");
  const auto since = note.find(", since ");
  if (at == std::string::npos || since == std::string::npos || since < at) return "";
  long long pid = 0;
  if (!base::ParseInt(note.substr(at + 6, since - at - 6), pid)) return "";
  const auto holders = lockHolders(path);
  if (holders.empty()) return "";
  std::vector<std::string> named;
  for (const auto& h : holders) {
    if (h.pid == pid) return "";
    named.push_back(fmt::format("{} (pid {})", h.name, h.pid));
  }
  std::string text = fmt::format(
      "{} {}; its process {} has ended, but {}, which it started, still "
      "{} the lock",
      note.substr(0, at), note.substr(since + 2), pid, base::Join(named, ", "),
      named.size() == 1 ? "holds" : "hold");
  if (auto running = runningRunContainers(data_dir); !running.empty()) {
    text += running.size() == 1
                ? fmt::format(" while its container {} runs", running.front())
                : fmt::format(" while its containers {} run", base::Join(running, ", "));
  }
  return text;
}

// unwrittenEnd is the end of a run that its log could not take, with the log's state when the
// run ended: a log changed since holds a later run.
struct unwrittenEnd {
  std::string text;
  struct stat log {};
};

// Guards unwritten_ends, by the log's path.
std::mutex unwritten_mu;
std::map<std::string, unwrittenEnd> unwritten_ends;

bool sameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string logPath(const std::string& data_dir, const RunKind& kind) {
  return base::JoinPath(data_dir, std::string("backups/") + kind.log);
}

// endKey is how unwritten_ends names a log: its absolute path, the same for every front of this
// process whichever form of the data directory it was given.
std::string endKey(const std::string& path) {
  auto abs = base::AbsPath(path);
  return abs ? *abs : path;
}

}  // namespace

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
    if (holder.empty()) {
      holder = "another run";
    } else if (std::string cut = cutOffHolder(data_dir, path, holder); !cut.empty()) {
      holder = std::move(cut);
    }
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
  // The log's writer keeps its first failed write, which fails the run (logKept).
  const std::string path = logPath(b.DataDir, kind);
  {
    std::lock_guard hold(unwritten_mu);
    unwritten_ends.erase(endKey(path));  // the end of an earlier run, whose log starts again
  }
  auto log = base::RunLog::Start(path, 0700, also);
  if (!log) {
    // The run does not start, and nothing but this alert tells of it when no one waits on the
    // run (the daily schedule, the API's background run).
    if (std::string_view(kind.word) == "backup") {
      base::TeeWriter delivery(also ? also : base::Sink([](std::string_view) {}), -1);
      b.notify(delivery, "stavelin backup FAILED",
               "the backup did not start: " + log.error().message);
    }
    return std::unexpected(std::move(log.error()));
  }
  return LoggedRun(kind, std::move(*lock), std::move(*log));
}

base::Result<> LoggedRun::Run(Backuper& b) {
  auto ran = (b.*kind_->op)(log_.W(), lock_);
  // The log says how the run ended; for a run in the background it is the only report.
  std::string end;
  if (!ran) {
    end = fmt::format("{}: FAILED: {}\n", kind_->word, ran.error().message);
    log_.W() << end << std::flush;
  }
  if (auto unwritten = base::WriteFailure(log_.W())) {
    // A log that cannot take its lines (a full disk) would leave its readers an empty or cut
    // log of a run that seems to go on: they get its end from this process instead.
    if (end.find(unwritten->message) == std::string::npos)
      end +=
          fmt::format("{}: the run log cannot be written: {}\n", kind_->word, unwritten->message);
    unwrittenEnd kept{.text = std::move(end)};
    if (::stat(log_.Path().c_str(), &kept.log) == 0) {
      std::lock_guard hold(unwritten_mu);
      unwritten_ends[endKey(log_.Path())] = std::move(kept);
    }
  }
  return ran;
}

std::string UnwrittenEnd(const std::string& data_dir, const RunKind& kind) {
  const std::string path = logPath(data_dir, kind);
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return "";
  std::lock_guard hold(unwritten_mu);
  auto it = unwritten_ends.find(endKey(path));
  if (it == unwritten_ends.end() || !sameState(it->second.log, now)) return "";
  return it->second.text;
}

}  // namespace stavelin::backup
