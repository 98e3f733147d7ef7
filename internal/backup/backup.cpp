#include "internal/backup/backup.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <set>
#include <sstream>
#include <streambuf>

#include "internal/backup/backup_internal.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/notify/notify.h"
#include "internal/secrets/reserved.h"

namespace stavelin::backup {
namespace {

constexpr const char* kGarage = "stavelin-garage";
constexpr int kGaragePort = 3900;
// The hashes of the repositories that a run has seen or made, one a line: a repository that was
// there once and is "missing" now is a problem (an unmounted disk, a wiped bucket), never a
// reason to start an empty one in its place.
constexpr const char* kKnownRepos = "backups/restic-repositories";
constexpr const char* kRepositoryGone =
    "restic repository is missing although earlier runs used it (is its disk mounted, its bucket "
    "there?)";

// TailWriter passes everything to w and keeps the last part, so a caller can read why restic
// failed while its output still goes to the log as it comes.
class TailBuf : public std::streambuf {
 public:
  explicit TailBuf(std::ostream& w) : w_(w) {}
  [[nodiscard]] const std::string& Tail() const { return tail_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    w_.write(s, n);
    w_.flush();
    tail_.append(s, static_cast<size_t>(n));
    if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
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
  std::ostream& w_;
  std::string tail_;
};

class TailWriter : public std::ostream {
 public:
  explicit TailWriter(std::ostream& w) : std::ostream(nullptr), buf_(w) { rdbuf(&buf_); }
  [[nodiscard]] const std::string& Tail() const { return buf_.Tail(); }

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

std::string sha256Hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

bool knownRepository(const std::string& data_dir, const std::string& repo) {
  auto text = base::ReadFile(base::JoinPath(data_dir, kKnownRepos));
  if (!text) return false;
  const std::string h = sha256Hex(repo);
  for (const auto& line : base::Split(*text, "\n")) {
    if (base::TrimSpace(line) == h) return true;
  }
  return false;
}

void rememberRepository(const std::string& data_dir, const std::string& repo) {
  if (knownRepository(data_dir, repo)) return;
  // Without the note a later disappearance of this repository reads like a first run; the
  // backup itself is not at stake, so a failure to write it is not one of the run's.
  (void)base::MkdirAll(base::JoinPath(data_dir, "backups"), 0700);
  (void)base::AppendFile(base::JoinPath(data_dir, kKnownRepos), sha256Hex(repo) + "\n", 0600);
}

// runToFile runs cmd with its standard output into fd and its standard error to w.
base::Result<> runToFile(const base::Command& cmd, int fd, std::ostream& w) {
  auto child = base::Child::Start(base::Child::Options{.argv = cmd.argv,
                                                       .env = cmd.env,
                                                       .extra_env = cmd.extra_env,
                                                       .stdout_fd = fd,
                                                       .pipe_stderr = true});
  if (!child) return std::unexpected(child.error());
  std::array<char, 4096> buf{};
  while (true) {
    ssize_t n = ::read(child->StderrFd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    w.write(buf.data(), n);
  }
  w.flush();
  auto exit = child->Wait();
  if (!exit) return std::unexpected(exit.error());
  if (!exit->Success()) return std::unexpected(base::ExitError(*exit));
  return base::Ok();
}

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
  return env;
}

base::Command Backuper::restic(const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& extra_mounts, std::ostream& w,
                               const std::vector<std::string>& args) const {
  base::Command cmd;
  cmd.argv = {"docker", "run", "--rm", "-i", "-v", DataDir + ":/data:ro"};
  if (auto repo = env.find("RESTIC_REPOSITORY");
      repo != env.end() && repo->second.starts_with("/")) {
    cmd.argv.insert(cmd.argv.end(), {"-v", repo->second + ":" + repo->second});
  }
  for (const auto& m : extra_mounts) cmd.argv.insert(cmd.argv.end(), {"-v", m + ":" + m});
  // Only the names stand on docker's command line, where every user of the machine can read
  // them; docker passes each named variable on from its own environment.
  for (std::string_view key : kResticEnvKeys) {
    auto it = env.find(std::string(key));
    if (it == env.end() || it->second.empty()) continue;
    cmd.argv.insert(cmd.argv.end(), {"-e", std::string(key)});
    cmd.extra_env.push_back(it->first + "=" + it->second);
  }
  cmd.argv.push_back(kResticImage);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.stdout_writer = &w;
  cmd.combined = true;
  return cmd;
}

base::Result<> Backuper::runE(std::ostream& w) {
  auto env = resticEnv();
  if (!env) return std::unexpected(env.error());
  if (auto r = dumpPostgres(w); !r) return r;
  if (auto r = walgBaseBackup(w); !r) return r;

  const std::string& repo = env->at("RESTIC_REPOSITORY");
  TailWriter listing(w);
  auto listed = base::Run(restic(*env, {}, listing, {"snapshots"}));
  if (listed.ok()) {
    rememberRepository(DataDir, repo);
  } else if (!repositoryMissing(listed.exit, listing.Tail())) {
    // A wrong password, a lock, an unreachable store: making a repository would hide the fault
    // behind a second, empty one.
    base::Error e = *listed.error;
    e.message = fmt::format("restic snapshots: {} ({}); the repository was not initialised",
                            fatalLine(listing.Tail()), listed.error->message);
    return std::unexpected(std::move(e));
  } else if (knownRepository(DataDir, repo)) {
    return base::Fail(std::string(kRepositoryGone) +
                      "; not initialising an empty one in its place — remove "
                      "backups/restic-repositories to start a new repository");
  } else {
    auto init = base::Run(restic(*env, {}, w, {"init"}));
    if (!init.ok()) return base::WrapFail(*init.error, "restic init");
    rememberRepository(DataDir, repo);
  }

  auto backed = base::Run(
      restic(*env, {}, w,
             {"backup", "/data", "--exclude=/data/services/garage/data", "--tag", "stavelin"}));
  if (!backed.ok()) return base::WrapFail(*backed.error, "restic backup");
  auto forgot = base::Run(restic(*env, {}, w,
                                 {"forget", "--prune", "--keep-daily", "7", "--keep-weekly", "4",
                                  "--keep-monthly", "6", "--group-by", "tags"}));
  if (!forgot.ok()) return base::WrapFail(*forgot.error, "restic forget");
  if (auto r = mirrorGarage(w); !r) return r;
  w << "backup: done\n" << std::flush;
  return base::Ok();
}

base::Result<> Backuper::Run(std::ostream& w) {
  auto lock = LockRuns(DataDir, "backup run");
  if (!lock) return std::unexpected(lock.error());
  return Run(w, *lock);
}

base::Result<> Backuper::Run(std::ostream& w, const RunLock& /*held*/) {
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
  std::ostringstream out;
  auto listed = base::Run(restic(*env, {}, out, {"snapshots"}));
  if (listed.ok()) {
    w << out.str() << std::flush;
    return base::Ok();
  }
  if (repositoryMissing(listed.exit, out.str())) {
    // Before the first backup run has made it, a missing repository holds no snapshots; one
    // that earlier runs used has gone, which is a fault to show.
    if (!knownRepository(DataDir, env->at("RESTIC_REPOSITORY"))) return base::Ok();
    return base::Fail(kRepositoryGone);
  }
  base::Error e = *listed.error;
  e.message = fmt::format("restic snapshots: {} ({})", fatalLine(out.str()), listed.error->message);
  return std::unexpected(std::move(e));
}

base::Result<> Backuper::dumpPostgres(std::ostream& w) {
  auto b = services();
  if (!b) return std::unexpected(b.error());
  const broker::Broker& svc = **b;
  if (!deploy::Succeeds(svc.Docker({"inspect", kPostgres}))) {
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
    const std::string path = base::JoinPath(dir, db + ".dump");
    const std::string aside = path + ".tmp";
    base::UniqueFd fd(::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.Valid()) return std::unexpected(base::Errno("open " + aside, errno));
    auto cmd = svc.Docker({"exec", kPostgres, "pg_dump", "-U", "postgres", "-Fc", "-d", db});
    base::Result<> dumped = cmd ? runToFile(*cmd, fd.Get(), w) : std::unexpected(cmd.error());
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
  if (!deploy::Succeeds(svc.Docker({"inspect", kPostgres}))) return base::Ok();
  if (!deploy::Succeeds(svc.Docker({"exec", kPostgres, "wal-g", "--version"}))) {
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
  if (!deploy::Succeeds(svc.Docker({"inspect", kGarage}))) return base::Ok();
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
  cmd.argv = {"docker",       "run",    "--rm", "--network",   deploy::kSharedNetwork,
              "--entrypoint", "sh",     "-e",   "MC_HOST_src", "-e",
              "MC_HOST_dst",  kMcImage, "-c",   mirrorScript()};
  cmd.extra_env = {"MC_HOST_src=" + src, "MC_HOST_dst=" + dst};
  cmd.stdout_writer = &w;
  cmd.combined = true;
  auto mirrored = base::Run(cmd);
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

base::Result<base::UniqueFd> Backuper::logFile() const {
  const std::string dir = base::JoinPath(DataDir, "backups");
  if (auto r = base::MkdirAll(dir, 0700); !r) return std::unexpected(r.error());
  const std::string path = base::JoinPath(dir, "last-run.log");
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + path, errno));
  return fd;
}

}  // namespace stavelin::backup
