#include "internal/backup/backup.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <ostream>
#include <set>
#include <sstream>
#include <streambuf>

#include "internal/backup/backup_internal.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/notify/notify.h"
#include "internal/secrets/reserved.h"
#include "internal/servicekind/servicekind.h"

namespace stavelin::backup {
namespace {

constexpr const char* kGarage = servicekind::kS3.server.data();
constexpr int kGaragePort = 3900;
// The hashes of the repositories that a run has seen or made, one a line: a repository that was
// there once and is "missing" now is a problem (an unmounted disk, a wiped bucket), never a
// reason to start an empty one in its place.
constexpr const char* kKnownRepos = "backups/restic-repositories";
constexpr const char* kRepositoryGone =
    "restic repository is missing although earlier runs used it (is its disk mounted, its bucket "
    "there?)";

// restic's cache of the repository's index, snapshots and trees, kept between runs so that a run
// reads from the repository only what changed since the last one. It lies in the data directory,
// which the backup leaves it out of, and is mounted where no snapshot path can be.
constexpr const char* kResticCache = "backups/restic-cache";
constexpr const char* kResticCacheMount = "/cache";
// The host name of this system's snapshots. restic takes the latest snapshot of the same host and
// paths as the parent whose file metadata spares it reading unchanged files; the containers it
// runs in have a new host name each time, which is what tells the locks of a run that is gone
// (clearStaleLocks), so the snapshots get a name of their own.
constexpr const char* kResticHost = "stavelin";

// TailWriter passes everything to w and keeps the last part, so a caller can read why restic
// failed while its output still goes to the log as it comes.
class TailBuf : public std::streambuf {
 public:
  explicit TailBuf(std::ostream& w) : w_(w) {}
  [[nodiscard]] const std::string& Tail() const { return tail_; }
  // DiskFull is the first whole line restic printed that says a write found no room.
  [[nodiscard]] const std::string& DiskFull() const { return full_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    w_.write(s, n);
    w_.flush();
    tail_.append(s, static_cast<size_t>(n));
    if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
    line_.append(s, static_cast<size_t>(n));
    for (size_t nl; full_.empty() && (nl = line_.find('\n')) != std::string::npos;) {
      const std::string line(base::TrimSpace(std::string_view(line_).substr(0, nl)));
      line_.erase(0, nl + 1);
      for (std::string_view said : kDiskFull) {
        if (line.find(said) != std::string::npos) full_ = line;
      }
    }
    if (line_.size() > kKeep) line_.erase(0, line_.size() - kKeep);
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  static constexpr size_t kKeep = 16 * 1024;
  // The system's words for a write that found no room, as restic passes them on.
  static constexpr std::string_view kDiskFull[] = {"no space left on device",
                                                   "disk quota exceeded"};
  std::ostream& w_;
  std::string tail_;
  std::string line_;  // the part of the current line printed so far
  std::string full_;
};

class TailWriter : public std::ostream {
 public:
  explicit TailWriter(std::ostream& w) : std::ostream(nullptr), buf_(w) { rdbuf(&buf_); }
  [[nodiscard]] const std::string& Tail() const { return buf_.Tail(); }
  [[nodiscard]] const std::string& DiskFull() const { return buf_.DiskFull(); }

 private:
  TailBuf buf_;
};

}  // namespace

// fatalLine is restic's own reason: its "Fatal:" line, else the first line it printed (a lock
// conflict is reported without the word).
std::string fatalLine(std::string_view output) {
  std::string first;
  for (const auto& line : base::Split(output, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    if (t.starts_with("Fatal:")) return std::string(t);
    if (first.empty()) first = std::string(t);
  }
  return first;
}

namespace {

// stepFailure is the error of a restic step: restic's reason, when it gave one (its "Fatal:"
// line, or that the repository is locked), before the exit status.
base::Error stepFailure(const base::Outcome& out, std::string_view said, std::string_view step) {
  base::Error e = base::Wrap(*out.error, step);
  const std::string reason = fatalLine(said);
  if (!out.timed_out && out.stopped.empty() &&
      (reason.starts_with("Fatal:") ||
       reason.find("repository is already locked") != std::string::npos)) {
    e.message = fmt::format("{}: {} ({})", step, reason, out.error->message);
  }
  return e;
}

// knownRepository tells whether a run has used the repository before. A record that cannot be
// read, other than a missing one, is an error: taken for "none", a repository gone missing would
// be made again, empty, in its place.
base::Result<bool> knownRepository(const std::string& data_dir, const std::string& repo) {
  auto text = base::ReadFile(base::JoinPath(data_dir, kKnownRepos));
  if (!text) {
    if (base::IsNotExist(text.error())) return false;
    return base::WrapFail(std::move(text.error()), "reading the record of repositories");
  }
  const std::string h = base::SHA256Hex(repo);
  for (const auto& line : base::Split(*text, "\n")) {
    if (base::TrimSpace(line) == h) return true;
  }
  return false;
}

base::Result<> rememberRepository(const std::string& data_dir, const std::string& repo) {
  auto known = knownRepository(data_dir, repo);
  if (!known) return std::unexpected(std::move(known.error()));
  if (*known) return base::Ok();
  // Without the note a later disappearance of this repository reads like a first run, and an
  // empty repository would be made in its place: a run that cannot keep it fails.
  auto noted = base::MkdirAll(base::JoinPath(data_dir, "backups"), 0700);
  if (noted) {
    noted =
        base::AppendFile(base::JoinPath(data_dir, kKnownRepos), base::SHA256Hex(repo) + "\n", 0600);
  }
  if (!noted) return base::WrapFail(std::move(noted.error()), "recording the repository");
  return base::Ok();
}

// logKept fails a run whose log can no longer be written (a full disk): a run that goes on
// would end with a log that says nothing, as if nothing had gone wrong.
base::Result<> logKept(std::ostream& w) {
  if (auto failed = base::WriteFailure(w)) {
    return base::WrapFail(std::move(*failed), "the run log cannot be written");
  }
  return base::Ok();
}

// kMinFree is the room a run wants where it writes (the data directory: dumps, the run log, its
// records, restic's cache; a repository in a folder): below it a run would only fail part-way,
// or leave restic retrying its writes for many minutes.
constexpr int64_t kMinFree = 64LL << 20;

// nearestExisting is path, or its nearest folder above that exists (a repository not yet made).
std::string nearestExisting(std::string path) {
  while (!base::Exists(path)) {
    std::string up = base::DirName(path);
    if (up == path) break;
    path = std::move(up);
  }
  return path;
}

// The records of the containers that runs start (restic, the mirror), one file each with the
// id that docker writes when it creates the container; and the label that marks them.
constexpr const char* kRunContainers = "backups/run-containers";
constexpr const char* kRunLabel = "stavelin.run=backup";

std::atomic<unsigned> g_record_seq{0};

// lockedOut tells a restic command that could not lock the repository: exit status 11 of restic
// 0.17 and later, the message of older releases.
bool lockedOut(const base::ExitInfo& exit, std::string_view output) {
  if (!exit.overdue.empty() || exit.signal != 0) return false;
  return exit.code == 11 || output.find("repository is already locked") != std::string_view::npos;
}

// recordedContainers are the ids in the records, by record path.
std::map<std::string, std::string> recordedContainers(const std::string& data_dir) {
  std::map<std::string, std::string> out;
  const std::string dir = base::JoinPath(data_dir, kRunContainers);
  auto names = base::ListDir(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    if (!n.ends_with(".cid")) continue;
    const std::string path = base::JoinPath(dir, n);
    auto text = base::ReadFile(path);
    out[path] = text ? std::string(base::TrimSpace(*text)) : std::string();
  }
  return out;
}

}  // namespace

std::vector<std::string> runningRunContainers(const std::string& data_dir) {
  std::vector<std::string> out;
  const deploy::Deployer control;
  for (const auto& [record, cid] : recordedContainers(data_dir)) {
    if (cid.size() < 12) continue;
    auto state =
        deploy::Capture(control.Docker({"container", "inspect", "-f", "{{.State.Running}}", cid}));
    if (state.ok() && base::TrimSpace(state.out) == "true") out.push_back(cid.substr(0, 12));
  }
  return out;
}

namespace {

// dumpableName refuses database names that would leave backups/postgres as a file name, or
// that pg_dump would read as a connection string instead of a database.
bool dumpableName(std::string_view db) {
  return !db.empty() && db.front() != '.' && db.find('/') == std::string_view::npos &&
         db.find('=') == std::string_view::npos;
}

std::string urlHostPart(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string userInfoEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string mirrorDestination(std::string_view endpoint, std::string_view key,
                              std::string_view secret) {
  std::string scheme = "https";
  if (endpoint.starts_with("http://")) {
    scheme = "http";
    endpoint.remove_prefix(7);
  } else if (endpoint.starts_with("https://")) {
    endpoint.remove_prefix(8);
  }
  return fmt::format("{}://{}:{}@{}", scheme, userInfoEscape(key), userInfoEscape(secret),
                     endpoint);
}

bool repositoryMissing(const base::ExitInfo& exit, std::string_view output) {
  if (exit.signal != 0) return false;
  if (exit.code == 10) return true;
  // Releases before 0.17 exit 1 for every fatal error; only their not-found wording tells a
  // missing repository apart. A missing bucket is a fault to fix, not a repository to make.
  return exit.code == 1 && output.find("unable to open config file") != std::string_view::npos &&
         output.find("Is there a repository at the following location?") !=
             std::string_view::npos &&
         output.find("bucket does not exist") == std::string_view::npos;
}

std::string mirrorScript() {
  return base::Join({"set -e", "mc ls src > /tmp/buckets", "while read -r f1 f2 f3 f4 name; do",
                     "  b=${name%/}", "  [ -n \"$b\" ] || continue", "  echo \"mirroring $b\"",
                     "  mc mb --ignore-existing \"dst/$b\"",
                     "  mc mirror --overwrite \"src/$b\" \"dst/$b\"", "done < /tmp/buckets"},
                    "\n");
}

Backuper::Backuper(std::string data_dir) : DataDir(std::move(data_dir)) {
  if (auto abs = base::AbsPath(DataDir)) DataDir = std::move(*abs);
}

base::Result<const broker::Broker*> Backuper::services() {
  if (!svc_) {
    auto b = broker::NewBroker(DataDir, BrokerOptions);
    if (!b) return std::unexpected(b.error());
    svc_.emplace(std::move(*b));
  }
  return &*svc_;
}

base::Result<std::map<std::string, std::string>> Backuper::resticEnv() const {
  auto reserved = secrets::ReadReserved(DataDir);
  if (!reserved) return std::unexpected(reserved.error());
  std::map<std::string, std::string> env;
  for (std::string_view key : kResticEnvKeys) {
    const std::string& v = reserved->Value(key);
    if (!v.empty()) env.emplace(key, v);
  }
  if (!env.contains("RESTIC_REPOSITORY") || !env.contains("RESTIC_PASSWORD")) {
    return base::Fail(
        "backup not configured: stavelin config set resticRepository <repo> and resticPassword "
        "<pw>");
  }
  // Made here, before a container mounts it, so it is private like the data directory's other
  // folders (docker would make it readable to all); without it docker makes it all the same.
  (void)base::MkdirAll(base::JoinPath(DataDir, kResticCache), 0700);
  return env;
}

base::Command Backuper::restic(const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& extra_mounts, std::ostream& w,
                               const std::vector<std::string>& args) const {
  base::Command cmd;
  cmd.argv = {"docker", "run", "--rm", "-i", "--label", kRunLabel, "-v", DataDir + ":/data:ro"};
  if (auto repo = env.find("RESTIC_REPOSITORY");
      repo != env.end() && repo->second.starts_with("/")) {
    cmd.argv.insert(cmd.argv.end(), {"-v", repo->second + ":" + repo->second});
  }
  for (const auto& m : extra_mounts) cmd.argv.insert(cmd.argv.end(), {"-v", m + ":" + m});
  // check proves the repository itself, in a cache of its own that it makes and removes; every
  // other command reads and keeps what it may through the cache of earlier runs.
  const bool cached = args.empty() || args.front() != "check";
  if (cached) {
    cmd.argv.insert(cmd.argv.end(), {"-v", base::JoinPath(DataDir, kResticCache) + ":" +
                                               std::string(kResticCacheMount)});
  }
  // Only the names stand on docker's command line, where every user of the machine can read
  // them; docker passes each named variable on from its own environment.
  for (std::string_view key : kResticEnvKeys) {
    auto it = env.find(std::string(key));
    if (it == env.end() || it->second.empty()) continue;
    cmd.argv.insert(cmd.argv.end(), {"-e", std::string(key)});
    cmd.extra_env.push_back(it->first + "=" + it->second);
  }
  // The snapshot listing prints times without a zone, in restic's own: fixed to UTC, they can
  // be read and shown in the reader's zone.
  cmd.argv.insert(cmd.argv.end(), {"-e", "TZ"});
  cmd.extra_env.push_back("TZ=UTC");
  cmd.argv.push_back(kResticImage);
  if (cached) cmd.argv.push_back(std::string("--cache-dir=") + kResticCacheMount);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.stdout_writer = &w;
  cmd.combined = true;
  cmd.timeout = Limits.restic;
  std::vector<std::string> name{"restic"};
  name.insert(name.end(), args.begin(), args.end());
  cmd.name = base::CommandName(name);
  return cmd;
}

base::Outcome Backuper::runContainer(const base::Command& prepared) const {
  base::Command cmd = prepared;
  const std::string records = base::JoinPath(DataDir, kRunContainers);
  std::string record;
  if (cmd.argv.size() > 2 && cmd.argv[1] == "run") {
    // An unrecorded container would be one whose leftovers and locks no later run can tell
    // as a run's: without the record's folder the container is not started.
    if (auto made = base::MkdirAll(records, 0700); !made) {
      return base::Outcome{.error = base::Wrap(std::move(made.error()), "recording the container")};
    }
    record = base::JoinPath(records, fmt::format("{}-{}-{}.cid", getpid(), g_record_seq++,
                                                 base::Now().time_since_epoch().count()));
    cmd.argv.insert(cmd.argv.begin() + 2, {"--cidfile", record});
  }
  auto out = base::Run(cmd);
  if (record.empty()) return out;
  auto id = base::ReadFile(record);
  const std::string cid = id ? std::string(base::TrimSpace(*id)) : std::string();
  if (!(out.timed_out || !out.stopped.empty()) || cid.empty()) {
    // The container ended with its client (or was never made): nothing of it is left.
    (void)base::RemoveFile(record);
    return out;
  }
  // SIGTERM (its deadline, or its watch) reached the container through docker (its signal
  // proxy); a client killed after the grace leaves the container running. It must not go on
  // beside the next run.
  (void)deploy::Succeeds(deploy::Deployer{}.Docker({"rm", "-f", cid}));
  return out;
}

base::Result<> Backuper::settleLeftovers(std::ostream& w) const {
  const deploy::Deployer control;
  for (const auto& [record, cid] : recordedContainers(DataDir)) {
    if (cid.empty()) {
      (void)base::RemoveFile(record);  // docker never made the container
      continue;
    }
    auto state =
        deploy::Capture(control.Docker({"container", "inspect", "-f", "{{.State.Running}}", cid}));
    if (!state.ok()) {
      if (deploy::Absent(state)) continue;  // gone; the record stays for its locks
      return base::Failf("looking for a container left by an earlier run: {}",
                         deploy::Reason(state));
    }
    if (base::TrimSpace(state.out) != "true") continue;
    w << fmt::format("backup: a container of an earlier run still runs ({}); stopping it\n",
                     cid.substr(0, 12))
      << std::flush;
    // restic takes SIGTERM as the end of its run and removes its lock itself (a release that
    // has no handler for it, as the container's first process, is killed after the wait, and
    // its lock is cleared as stale).
    auto stop = control.Docker({"stop", "-t", "30", cid});
    if (stop) stop->timeout = Limits.stop;
    auto stopped = deploy::Combined(std::move(stop));
    if (!stopped.ok() && !deploy::Absent(stopped)) {
      return base::Failf("stopping the container {} of an earlier run: {}", cid.substr(0, 12),
                         stopped.out);
    }
  }
  return base::Ok();
}

bool Backuper::clearStaleLocks(const std::map<std::string, std::string>& env,
                               std::ostream& w) const {
  std::ostringstream listing;
  auto cmd = restic(env, {}, listing, {"list", "locks", "--no-lock"});
  cmd.timeout = Limits.restic_look;
  if (!runContainer(cmd).ok()) return false;
  std::set<std::string> ours;
  for (const auto& [record, cid] : recordedContainers(DataDir)) {
    // A container's host name is the first 12 characters of its id.
    if (cid.size() >= 12) ours.insert(cid.substr(0, 12));
  }
  std::vector<std::string> hosts;
  for (const auto& line : base::Split(listing.str(), "\n")) {
    const std::string id(base::TrimSpace(line));
    if (id.empty()) continue;
    std::ostringstream lock;
    auto cat = restic(env, {}, lock, {"cat", "lock", id, "--no-lock"});
    cat.timeout = Limits.restic_look;
    if (!runContainer(cat).ok()) return false;
    auto parsed = base::json::Parse(base::TrimSpace(lock.str()));
    if (!parsed || !parsed->is_object()) return false;
    auto host = parsed->find("hostname");
    if (host == parsed->end() || !host->is_string()) return false;
    // A lock of anyone else (another machine, a run that still lives) is not ours to remove.
    if (!ours.contains(host->get<std::string>())) return false;
    hosts.push_back(host->get<std::string>());
  }
  if (hosts.empty()) return true;  // released meanwhile: the step may simply run again
  auto unlock = restic(env, {}, w, {"unlock", "--remove-all"});
  unlock.timeout = Limits.restic_look;
  if (!runContainer(unlock).ok()) return false;
  w << fmt::format("backup: removed the stale restic lock of an earlier run that is gone ({})\n",
                   base::Join(hosts, ", "))
    << std::flush;
  return true;
}

base::Outcome Backuper::resticStep(const std::map<std::string, std::string>& env,
                                   const std::vector<std::string>& extra_mounts, std::ostream& w,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit, std::string* tail) const {
  auto once = [&] {
    TailWriter seen(w);
    auto cmd = restic(env, extra_mounts, seen, args);
    cmd.timeout = limit;
    // restic retries a write that found no room with a back-off of up to many minutes (its
    // cache and a folder repository lie on disks that fill), and a run whose log cannot be
    // written must not go on for hours: either ends the step at once, with the reason.
    cmd.watch = [&]() -> std::string {
      if (!seen.DiskFull().empty()) return "stopped, as the disk is full: " + seen.DiskFull();
      if (auto kept = logKept(w); !kept) return "stopped: " + kept.error().message;
      return "";
    };
    auto out = runContainer(cmd);
    if (tail != nullptr) *tail = seen.Tail();
    return std::pair{std::move(out), seen.Tail()};
  };
  auto [out, said] = once();
  if (out.ok() || !lockedOut(out.exit, said) || !clearStaleLocks(env, w)) return out;
  return once().first;
}

base::Result<> Backuper::roomForRun(const std::map<std::string, std::string>& env) const {
  // Where a run writes: backups/ (dumps, the log, the records), restic's cache (a mount of its
  // own, maybe), a repository in a folder. Each may lie on a file system of its own.
  std::vector<std::string> places{nearestExisting(base::JoinPath(DataDir, "backups")),
                                  nearestExisting(base::JoinPath(DataDir, kResticCache))};
  if (auto repo = env.find("RESTIC_REPOSITORY");
      repo != env.end() && repo->second.starts_with("/")) {
    places.push_back(nearestExisting(repo->second));
  }
  for (const auto& place : places) {
    int64_t free = -1;
    if (FreeBytes) {
      free = FreeBytes(place);
    } else if (struct statvfs st{}; ::statvfs(place.c_str(), &st) == 0) {
      free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    }
    if (free < 0 || free >= kMinFree) continue;  // unknown room is no reason to refuse
    return base::Failf(
        "not enough free space for a backup run: {} MiB free on the file system of {}, {} MiB "
        "needed (dumps, the run log, its records and restic's cache)",
        free >> 20, place, kMinFree >> 20);
  }
  return base::Ok();
}

base::Result<> Backuper::runE(std::ostream& w) {
  auto env = resticEnv();
  if (!env) return std::unexpected(env.error());
  if (auto r = roomForRun(*env); !r) return r;
  if (auto r = settleLeftovers(w); !r) return r;
  if (auto r = logKept(w); !r) return r;
  if (auto r = dumpPostgres(w); !r) return r;
  if (auto r = walgBaseBackup(w); !r) return r;
  if (auto r = logKept(w); !r) return r;

  const std::string& repo = env->at("RESTIC_REPOSITORY");
  // A repository that a run has used before is never made again, so asking whether it is there
  // would be a restic start (and a key derivation) of its own for nothing: its backup says so.
  auto was_known = knownRepository(DataDir, repo);
  if (!was_known) return std::unexpected(std::move(was_known.error()));
  const bool known = *was_known;
  bool made = false;
  std::string said;
  if (!known) {
    auto listed = resticStep(*env, {}, w, {"snapshots"}, Limits.restic_look, &said);
    if (listed.ok()) {
      if (auto r = rememberRepository(DataDir, repo); !r) return r;
    } else if (!listed.stopped.empty()) {
      return base::WrapFail(*listed.error, "restic snapshots");
    } else if (listed.timed_out || !repositoryMissing(listed.exit, said)) {
      // A wrong password, a lock, an unreachable store: making a repository would hide the fault
      // behind a second, empty one.
      base::Error e = *listed.error;
      e.message = listed.timed_out
                      ? fmt::format("restic snapshots: {}; the repository was not initialised",
                                    listed.error->message)
                      : fmt::format("restic snapshots: {} ({}); the repository was not initialised",
                                    fatalLine(said), listed.error->message);
      return std::unexpected(std::move(e));
    } else {
      auto init = resticStep(*env, {}, w, {"init"}, Limits.restic_look, nullptr);
      if (!init.ok()) return base::WrapFail(*init.error, "restic init");
      if (auto r = rememberRepository(DataDir, repo); !r) return r;
      made = true;
    }
  }

  auto backed = resticStep(*env, {}, w,
                           {"backup", "/data", "--exclude=/data/services/garage/data",
                            std::string("--exclude=/data/") + kResticCache, "--tag", "stavelin",
                            "--host", kResticHost, "--cleanup-cache"},
                           Limits.restic, &said);
  if (!backed.ok()) {
    if (known && !backed.timed_out && backed.stopped.empty() &&
        repositoryMissing(backed.exit, said)) {
      return base::Fail(std::string(kRepositoryGone) +
                        "; not initialising an empty one in its place — remove "
                        "backups/restic-repositories to start a new repository");
    }
    return std::unexpected(stepFailure(backed, said, "restic backup"));
  }
  // A repository made by this run holds this one snapshot: there is nothing to forget.
  if (!made) {
    auto forgot = resticStep(*env, {}, w,
                             {"forget", "--prune", "--keep-daily", "7", "--keep-weekly", "4",
                              "--keep-monthly", "6", "--group-by", "tags"},
                             Limits.restic, &said);
    if (!forgot.ok()) return std::unexpected(stepFailure(forgot, said, "restic forget"));
  }
  // The repository has taken an exclusive lock and let it go: no lock of an earlier run is
  // left, and its records have served.
  for (const auto& [record, cid] : recordedContainers(DataDir)) (void)base::RemoveFile(record);
  if (auto r = mirrorGarage(w); !r) return r;
  w << "backup: done\n" << std::flush;
  return logKept(w);
}

base::Result<> Backuper::Run(std::ostream& w) {
  auto lock = LockRuns(DataDir, "backup run");
  if (!lock) return std::unexpected(lock.error());
  return Run(w, *lock);
}

base::Result<> Backuper::Run(std::ostream& w, const RunLock& held) {
  // Every child of the run holds the lock too, so a run that is killed keeps it until they end.
  base::ChildrenInherit children_hold(held.Fd());
  if (auto r = runE(w); !r) {
    notify(w, "stavelin backup FAILED", r.error().message);
    return r;
  }
  if (int p = diskPressure(); p >= 85) {
    notify(w, "stavelin disk pressure",
           fmt::format("the control node's data volume is {}% full", p));
  }
  if (int p = dataNodeDiskPressure(w); p >= 85) {
    notify(w, "stavelin disk pressure",
           fmt::format("the data node's docker volume is {}% full", p));
  }
  return base::Ok();
}

base::Result<> Backuper::Snapshots(std::ostream& w) {
  auto env = resticEnv();
  if (!env) return std::unexpected(env.error());
  // Held back until restic has ended: its complaint about a missing repository is no listing.
  // A listing holds no run lock, so its container is not recorded: the records and the locks a
  // run may clear are those of runs alone, which the run lock keeps one at a time.
  std::ostringstream out;
  auto cmd = restic(*env, {}, out, {"snapshots"});
  cmd.timeout = Limits.restic_look;
  auto listed = base::Run(cmd);
  if (listed.ok()) {
    w << out.str() << std::flush;
    return base::Ok();
  }
  if (!listed.timed_out && repositoryMissing(listed.exit, out.str())) {
    // Before the first backup run has made it, a missing repository holds no snapshots; one
    // that earlier runs used has gone, which is a fault to show.
    auto known = knownRepository(DataDir, env->at("RESTIC_REPOSITORY"));
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) return base::Ok();
    return base::Fail(kRepositoryGone);
  }
  base::Error e = *listed.error;
  e.message = listed.timed_out ? fmt::format("restic snapshots: {}", listed.error->message)
                               : fmt::format("restic snapshots: {} ({})", fatalLine(out.str()),
                                             listed.error->message);
  return std::unexpected(std::move(e));
}

base::Result<> Backuper::dumpPostgres(std::ostream& w) {
  auto b = services();
  if (!b) return std::unexpected(b.error());
  const broker::Broker& svc = **b;
  // Only the engine's own answer that there is no such container means none: a services host
  // that does not answer fails the run, rather than keeping yesterday's dumps as today's.
  auto there = deploy::Exists(svc.Docker({"container", "inspect", kPostgres}));
  if (!there) return base::WrapFail(std::move(there.error()), "looking for postgres");
  if (!*there) {
    w << "backup: no postgres container, skipping database dumps\n" << std::flush;
    return base::Ok();
  }
  auto listed = deploy::Capture(svc.Docker(
      {"exec", kPostgres, "psql", "-U", "postgres", "-tAc",
       "SELECT datname FROM pg_database WHERE NOT datistemplate AND datname <> 'postgres'"}));
  if (!listed.ok()) return base::WrapFail(*listed.error, "listing databases");
  const std::string dir = base::JoinPath(DataDir, "backups/postgres");
  if (auto r = base::MkdirAll(dir, 0700); !r) return r;

  std::set<std::string> names;
  for (const auto& line : base::Split(base::TrimSpace(listed.out), "\n")) {
    std::string db(base::TrimSpace(line));
    if (db.empty()) continue;
    names.insert(db);
    if (!dumpableName(db)) {
      w << fmt::format("backup: WARNING: database {} not dumped: its name cannot be a dump file\n",
                       base::Quote(db))
        << std::flush;
      continue;
    }
    // Written aside and moved into place only when whole: a failed dump leaves the last good
    // one, and no reader (a restore, a drill, the snapshot) ever meets a half-written file.
    const std::string path = DumpPath(DataDir, db);
    const std::string aside = path + ".tmp";
    base::UniqueFd fd(::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.Valid()) return std::unexpected(base::Errno("open " + aside, errno));
    auto cmd = svc.Docker({"exec", kPostgres, "pg_dump", "-U", "postgres", "-Fc", "-d", db});
    base::Outcome ran;
    if (cmd) {
      cmd->stdout_fd = fd.Get();
      cmd->stderr_writer = &w;
      cmd->timeout = Limits.dump;
      ran = base::Run(*cmd);
    } else {
      ran.error = cmd.error();
    }
    base::Result<> dumped = ran.ok() ? base::Ok() : std::unexpected(std::move(*ran.error));
    if (dumped && ::close(fd.Release()) != 0) {
      dumped = std::unexpected(base::Errno("close " + aside, errno));
    }
    fd.Reset();
    if (dumped) dumped = base::Rename(aside, path);
    if (!dumped) {
      (void)base::RemoveFile(aside);
      return base::WrapFail(std::move(dumped.error()), "pg_dump " + db);
    }
    w << fmt::format("backup: dumped database {}\n", db) << std::flush;
  }

  // Every listed database has a fresh dump: what else lies here belongs to dropped ones.
  auto files = base::ListDir(dir);
  if (!files) return base::Ok();  // stale dumps stay until a later run can list them
  for (const auto& f : *files) {
    if (!f.ends_with(".dump")) continue;
    std::string db = f.substr(0, f.size() - 5);
    if (names.contains(db)) continue;
    if (base::RemoveFile(base::JoinPath(dir, f))) {
      w << fmt::format("backup: removed stale dump for deleted database {}\n", db) << std::flush;
    }
  }
  return base::Ok();
}

base::Result<> Backuper::walgBaseBackup(std::ostream& w) {
  auto b = services();
  if (!b) return std::unexpected(b.error());
  const broker::Broker& svc = **b;
  auto there = deploy::Exists(svc.Docker({"container", "inspect", kPostgres}));
  if (!there) return base::WrapFail(std::move(there.error()), "looking for postgres");
  if (!*there) return base::Ok();
  auto walg = hasWalg(svc);
  if (!walg) return std::unexpected(walg.error());
  if (!*walg) {
    w << "backup: postgres has no wal-g, skipping base backup (reprovision postgres to enable "
         "PITR)\n"
      << std::flush;
    return base::Ok();
  }
  w << "backup: wal-g base backup\n" << std::flush;
  auto stream = [&](std::vector<std::string> args) -> base::Outcome {
    auto cmd = svc.Docker(std::move(args));
    if (!cmd) return base::Outcome{.error = cmd.error()};
    cmd->stdout_writer = &w;
    cmd->combined = true;
    cmd->timeout = Limits.walg;
    return base::Run(*cmd);
  };
  auto pushed = stream({"exec", "-e", "PGUSER=postgres", kPostgres, "wal-g", "backup-push",
                        "/var/lib/postgresql/data"});
  if (!pushed.ok()) return base::WrapFail(*pushed.error, "wal-g backup-push");
  auto retained =
      stream({"exec", kPostgres, "wal-g", "delete", "retain", "FULL", "7", "--confirm"});
  if (!retained.ok()) return base::WrapFail(*retained.error, "wal-g delete retain");
  return base::Ok();
}

base::Result<> Backuper::mirrorGarage(std::ostream& w) {
  auto reserved = secrets::ReadReserved(DataDir);
  if (!reserved) return std::unexpected(reserved.error());
  if (reserved->S3MirrorEndpoint.empty()) {
    w << "backup: no S3 mirror destination configured, skipping object-data mirror\n" << std::flush;
    return base::Ok();
  }
  auto b = services();
  if (!b) return std::unexpected(b.error());
  const broker::Broker& svc = **b;
  auto there = deploy::Exists(svc.Docker({"container", "inspect", kGarage}));
  if (!there) return base::WrapFail(std::move(there.error()), "looking for the object store");
  if (!*there) return base::Ok();
  if (reserved->GarageBackupKeyID.empty() || reserved->GarageBackupSecretKey.empty()) {
    return base::Fail("garage backup key missing — provision an s3 bucket first");
  }
  if (reserved->S3MirrorAccessKey.empty() || reserved->S3MirrorSecretKey.empty()) {
    return base::Fail(
        "S3 mirror destination configured without credentials "
        "(s3mirrorAccessKey/s3mirrorSecretKey)");
  }
  const std::string dst = mirrorDestination(reserved->S3MirrorEndpoint, reserved->S3MirrorAccessKey,
                                            reserved->S3MirrorSecretKey);
  std::string host = kGarage;
  int port = kGaragePort;
  if (svc.Remote()) {
    host = urlHostPart(svc.ServiceHost());
    port = kGaragePort + svc.PortOffset();
  }
  const std::string src =
      fmt::format("http://{}:{}@{}:{}", userInfoEscape(reserved->GarageBackupKeyID),
                  userInfoEscape(reserved->GarageBackupSecretKey), host, port);
  base::Command cmd;
  cmd.argv = {"docker", "run", "--rm", "--label", kRunLabel};
  cmd.argv.insert(cmd.argv.end(),
                  {"--network", deploy::kSharedNetwork, "--entrypoint", "sh", "-e", "MC_HOST_src",
                   "-e", "MC_HOST_dst", kMcImage, "-c", mirrorScript()});
  cmd.extra_env = {"MC_HOST_src=" + src, "MC_HOST_dst=" + dst};
  cmd.stdout_writer = &w;
  cmd.combined = true;
  cmd.timeout = Limits.mirror;
  cmd.name = "mc mirror";
  auto mirrored = runContainer(cmd);
  if (!mirrored.ok()) return base::WrapFail(*mirrored.error, "garage mirror");
  w << "backup: garage object data mirrored\n" << std::flush;
  return base::Ok();
}

int Backuper::diskPressure() const {
  if (UsedPercent) return UsedPercent(DataDir);
  struct statvfs st {};
  if (::statvfs(DataDir.c_str(), &st) != 0 || st.f_blocks == 0) return -1;
  const unsigned long long total = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
  const unsigned long long used =
      static_cast<unsigned long long>(st.f_blocks - st.f_bavail) * st.f_frsize;
  return static_cast<int>(used * 100 / total);
}

int Backuper::dataNodeDiskPressure(std::ostream& w) {
  auto b = services();
  if (!b || !(*b)->Remote()) return -1;
  auto out = deploy::Capture((*b)->SSHRun("df --output=pcent /var/lib/docker | tail -1"));
  if (!out.ok()) {
    w << fmt::format("backup: could not check data node disk: {}\n", out.error->message)
      << std::flush;
    return -1;
  }
  return dfPercent(out.out);
}

int dfPercent(std::string_view out) {
  std::string_view t = base::TrimSpace(out);
  if (!t.ends_with('%')) return -1;
  long long v = 0;
  // Anything else is no reading, not a figure to cut down to an int.
  if (!base::ParseInt(t.substr(0, t.size() - 1), v) || v < 0 || v > 100) return -1;
  return static_cast<int>(v);
}

void Backuper::notify(std::ostream& w, std::string_view title, std::string_view body) const {
  notify::Send(DataDir, w, title, body);
}

}  // namespace stavelin::backup
