// The handlers of the backup area: snapshots, backup runs and the two drills in the background
// with their logs, dump coverage and the dump list, scratch restores, the swap and drops.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api_internal.h"
#include "internal/api/server.h"
#include "internal/backup/backup.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace stavelin::api {

namespace {

using base::json::Field;
using base::json::Fields;
using base::json::Ordered;

// One kind of background run and its reply.
struct runKind {
  const backup::RunKind& run;
  const char* started;
};

struct appBody {
  std::string App;
};
const auto& JSONFields(const appBody*) {
  static const Fields t("api.appBody", Field{"app", &appBody::App});
  return t;
}

struct nameBody {
  std::string Name;
};
const auto& JSONFields(const nameBody*) {
  static const Fields t("api.nameBody", Field{"name", &nameBody::Name});
  return t;
}

// One row of the dump list.
struct dump {
  std::string App;
  int64_t Size = 0;
  std::string Time;
};
const auto& JSONFields(const dump*) {
  static const Fields t("api.dump", Field{"app", &dump::App}, Field{"size", &dump::Size},
                        Field{"time", &dump::Time});
  return t;
}

// One row of the dump coverage.
struct dumpCoverage {
  std::string App;
  bool Dump = false;
  double AgeHours = 0;
  bool Fresh = false;
};
const auto& JSONFields(const dumpCoverage*) {
  static const Fields t(
      "api.dumpCoverage", Field{"app", &dumpCoverage::App}, Field{"dump", &dumpCoverage::Dump},
      Field{"ageHours", &dumpCoverage::AgeHours}, Field{"fresh", &dumpCoverage::Fresh});
  return t;
}

// A dump younger than this counts as fresh: a daily run plus two hours of slack.
constexpr auto kFreshDump = std::chrono::hours(26);

constexpr runKind kBackupRun{backup::kBackupRun, "backup started"};
constexpr runKind kVerifyRun{backup::kVerifyRun, "restore drill started"};
constexpr runKind kPitrRun{backup::kPitrRun, "pitr drill started"};

// refuseRun answers a run lock that was not taken: 409 while another holder has it, 500 when it
// (or a run's log) cannot be opened, which alone carries the system's error code.
void refuseRun(Request& r, const base::Error& e) {
  jsonError(r.res(), e.code ? 500 : 409, e.message);
}

// lockRuns takes the one lock of backup runs, drills and restores, which the schedule and the
// command line take too.
std::optional<backup::RunLock> lockRuns(Request& r, const std::string& data_dir,
                                        std::string_view what) {
  auto lock = backup::LockRuns(data_dir, what);
  if (lock) return std::move(*lock);
  refuseRun(r, lock.error());
  return std::nullopt;
}

// dumpFiles are the dump files of backups/postgres in name order, each with its details; files
// whose details cannot be read are left out.
base::Result<std::vector<std::pair<std::string, base::FileInfo>>> dumpFiles(
    const std::string& data_dir) {
  const std::string dir = base::JoinPath(data_dir, "backups/postgres");
  std::vector<std::pair<std::string, base::FileInfo>> out;
  auto names = base::ListDir(dir);
  if (!names) {
    if (base::IsNotExist(names.error())) return out;
    return std::unexpected(names.error());
  }
  for (const auto& n : *names) {
    if (!n.ends_with(".dump") || n.size() == 5) continue;
    auto info = base::Stat(base::JoinPath(dir, n));
    if (!info || info->is_dir) continue;
    out.emplace_back(n.substr(0, n.size() - 5), *info);
  }
  return out;
}

// readAsLong reads a log as long as it is when opened: what is written meanwhile is the next
// read's, and a device in the log's place (nothing can be written to it) gives nothing.
base::Result<std::string> readAsLong(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(base::Errno("read " + path, errno));
  std::string text(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd.Get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Errno("read " + path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

void readLog(Request& r, const std::string& data_dir, const backup::RunKind& kind,
             std::string_view missing) {
  const std::string path = base::JoinPath(data_dir, std::string("backups/") + kind.log);
  // A run whose log could not take its end (a full disk) left it with this process.
  if (std::string end = backup::UnwrittenEnd(data_dir, kind); !end.empty()) {
    auto text = readAsLong(path);
    if (!text) return jsonError(r.res(), 500, text.error().message);
    return writeText(r.res(), *text + end);
  }
  auto sent = writeTextFile(r.res(), path);
  if (!sent) {
    if (base::IsNotExist(sent.error())) return jsonError(r.res(), 404, missing);
    return jsonError(r.res(), 500, sent.error().message);
  }
}

// BackupHandlers answer the routes of the backups, the drills and the scratch databases.
class BackupHandlers {
 public:
  explicit BackupHandlers(Shared& shared) : shared_(shared), data_dir_(shared.data_dir) {}

  void backupNow(Request& r);
  void backupVerifyNow(Request& r);
  void backupVerifyPitr(Request& r);
  void getBackupLog(Request& r);
  void getVerifyLog(Request& r);
  void getVerifyPitrLog(Request& r);
  void getSnapshots(Request& r);
  void backupCoverage(Request& r);
  void listDumps(Request& r);
  void backupRestore(Request& r);
  void backupSwap(Request& r);
  void backupDropDB(Request& r);
  void listScratchDBs(Request& r);

 private:
  void startTask(std::function<void()> work) { shared_.StartTask(std::move(work)); }
  // startBackupRun starts a backup run or drill in the background under the run lock, its log
  // emptied first, and answers 202; 409 while another run, drill or restore holds the lock.
  void startBackupRun(Request& r, const runKind& kind);

  Shared& shared_;
  const std::string data_dir_;
};

}  // namespace

void BackupHandlers::startBackupRun(Request& r, const runKind& kind) {
  backup::Backuper b(data_dir_);
  // The lock comes first: a start refused while another run goes on leaves that run's log alone.
  auto run = backup::LoggedRun::Open(b, kind.run);
  if (!run) return refuseRun(r, run.error());
  startTask([b = std::make_shared<backup::Backuper>(std::move(b)),
             run = std::make_shared<backup::LoggedRun>(std::move(*run)), what = kind.run.what] {
    // The log is the run's report to the client; the daemon's log says that it failed, which is
    // all the administrator learns when the log cannot be written.
    if (auto ran = run->Run(*b); !ran) base::Logf("api: {}: FAILED: {}", what, ran.error().message);
  });
  writeStatus(r.res(), 202, kind.started);
}

void BackupHandlers::backupNow(Request& r) { startBackupRun(r, kBackupRun); }
void BackupHandlers::backupVerifyNow(Request& r) { startBackupRun(r, kVerifyRun); }
void BackupHandlers::backupVerifyPitr(Request& r) { startBackupRun(r, kPitrRun); }

void BackupHandlers::getBackupLog(Request& r) {
  readLog(r, data_dir_, kBackupRun.run, "no backup run yet");
}
void BackupHandlers::getVerifyLog(Request& r) {
  readLog(r, data_dir_, kVerifyRun.run, "no verify run yet");
}
void BackupHandlers::getVerifyPitrLog(Request& r) {
  readLog(r, data_dir_, kPitrRun.run, "no pitr drill yet");
}

void BackupHandlers::getSnapshots(Request& r) {
  backup::Backuper b(data_dir_);
  std::ostringstream out;
  if (auto listed = b.Snapshots(out); !listed)
    return jsonError(r.res(), 400, listed.error().message);
  writeText(r.res(), out.str());
}

void BackupHandlers::backupCoverage(Request& r) {
  backup::Backuper b(data_dir_);
  auto names = b.Databases();
  if (!names) return jsonError(r.res(), 500, names.error().message);
  std::map<std::string, base::FileInfo> dumps;
  if (auto files = dumpFiles(data_dir_)) {
    for (auto& [app, info] : *files) dumps[app] = info;
  }  // else no dump file can be read, and every database shows without one
  const auto now = std::chrono::system_clock::now();
  Ordered rows = Ordered::array();
  for (const auto& name : *names) {
    dumpCoverage row{.App = name};
    if (auto it = dumps.find(name); it != dumps.end()) {
      const auto age = now - it->second.mtime;
      const double hours = std::chrono::duration<double, std::ratio<3600>>(age).count();
      row.Dump = true;
      row.AgeHours = std::trunc(hours * 10) / 10;
      row.Fresh = age < kFreshDump;
    }
    rows.push_back(base::json::ToJSON(row));
  }
  writeJSON(r.res(), 200, rows);
}

void BackupHandlers::listDumps(Request& r) {
  auto files = dumpFiles(data_dir_);
  if (!files) return jsonError(r.res(), 500, files.error().message);
  Ordered rows = Ordered::array();
  for (const auto& [app, info] : *files) {
    const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(info.mtime);
    rows.push_back(base::json::ToJSON(
        dump{.App = app, .Size = info.size, .Time = base::FormatLocal(t, "%Y-%m-%d %H:%M")}));
  }
  writeJSON(r.res(), 200, rows);
}

void BackupHandlers::backupRestore(Request& r) {
  appBody b;
  if (!decodeJSON(r, b) || b.App.empty())
    return jsonError(r.res(), 400, "expected {\"app\": \"...\"}");
  backup::Backuper bk(data_dir_);
  // The restore takes the run lock itself; asking first turns a run in progress into a 409.
  if (!lockRuns(r, bk.DataDir, "database restore")) return;
  Discard out;
  auto restored = bk.RestoreToScratch(out, b.App);
  if (!restored) return operationError(r.res(), restored.error());
  Ordered o = Ordered::object();
  o["restored"] = *restored;
  writeJSON(r.res(), 200, o);
}

void BackupHandlers::backupSwap(Request& r) {
  appBody b;
  if (!decodeJSON(r, b) || b.App.empty())
    return jsonError(r.res(), 400, "expected {\"app\": \"...\"}");
  backup::Backuper bk(data_dir_);
  // As for the restore: a run in progress is a 409.
  if (!lockRuns(r, bk.DataDir, "database swap")) return;
  Discard out;
  if (auto swapped = bk.SwapRestored(out, b.App); !swapped)
    return operationError(r.res(), swapped.error());
  writeStatus(r.res(), 200,
              "swapped — scratch is live, previous kept as " + b.App +
                  std::string(backup::kRetiredInfix) + "*");
}

void BackupHandlers::backupDropDB(Request& r) {
  nameBody b;
  if (!decodeJSON(r, b) || b.Name.empty()) {
    return jsonError(r.res(), 400,
                     fmt::format("expected {{\"name\": \"<app>{}|<app>{}...\"}}",
                                 backup::kScratchSuffix, backup::kRetiredInfix));
  }
  backup::Backuper bk(data_dir_);
  auto lock = lockRuns(r, bk.DataDir, "database drop");
  if (!lock) return;
  Discard out;
  if (auto dropped = bk.DropDB(out, b.Name, *lock); !dropped)
    return operationError(r.res(), dropped.error());
  writeStatus(r.res(), 200, "dropped " + b.Name);
}

void BackupHandlers::listScratchDBs(Request& r) {
  backup::Backuper bk(data_dir_);
  // Every way it fails is state this side could not read (the record, the database server's
  // list, an app's settings), never the request's.
  auto names = bk.ScratchDBs();
  if (!names) return jsonError(r.res(), 500, names.error().message);
  writeJSON(r.res(), 200, Ordered(*names));
}

void addBackupRoutes(RouteTable& routes, Shared& shared) {
  auto h = std::make_shared<BackupHandlers>(shared);
  routes.Inspect("GET", "/api/backup/snapshots", h, &BackupHandlers::getSnapshots);
  routes.Add("POST", "/api/backup/now", h, &BackupHandlers::backupNow);
  routes.Add("POST", "/api/backup/verify", h, &BackupHandlers::backupVerifyNow);
  routes.Add("POST", "/api/backup/restore", h, &BackupHandlers::backupRestore);
  routes.Add("POST", "/api/backup/swap", h, &BackupHandlers::backupSwap);
  routes.Add("POST", "/api/backup/drop-db", h, &BackupHandlers::backupDropDB);
  routes.Add("GET", "/api/backup/dumps", h, &BackupHandlers::listDumps);
  routes.Add("GET", "/api/backup/coverage", h, &BackupHandlers::backupCoverage);
  routes.Inspect("GET", "/api/backup/scratch-dbs", h, &BackupHandlers::listScratchDBs);
  routes.Add("GET", "/api/backup/verify/log", h, &BackupHandlers::getVerifyLog);
  routes.Add("POST", "/api/backup/verify-pitr", h, &BackupHandlers::backupVerifyPitr);
  routes.Add("GET", "/api/backup/verify-pitr/log", h, &BackupHandlers::getVerifyPitrLog);
  routes.Add("GET", "/api/backup/log", h, &BackupHandlers::getBackupLog);
}

}  // namespace stavelin::api
