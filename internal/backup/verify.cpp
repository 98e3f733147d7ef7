// The restore drill: the newest snapshot must be able to rebuild a control node.
#include <fcntl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ostream>

#include "internal/backup/backup.h"
#include "internal/backup/backup_internal.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/system_container.h"

namespace stavelin::backup {
namespace {

constexpr const char* kVerifyContainer = "stavelin-pg-verify";
constexpr const char* kVerifyImage = "postgres:17-alpine";

constexpr const char* kRequired[] = {"config.json", "secrets.key", "env",     "apps",
                                     "repos",       "keys",        "host_key"};
constexpr const char* kOptional[] = {"domains.json", "nodes.json",  "certs",
                                     "node_key",     "known_hosts", "audit.log"};

// The drill runs on the control node, whatever node the live services use.
const deploy::Deployer kLocal{};

base::Result<> dockerHere(std::vector<std::string> args) {
  auto out = deploy::Combined(kLocal.Docker(std::move(args)));
  if (!out.ok()) {
    base::Error e = *out.error;
    e.message = out.out;
    return std::unexpected(std::move(e));
  }
  return base::Ok();
}

// execRetry runs a command in the container until it succeeds, up to tries times, pausing
// after each failure; the last failure's output is the error.
base::Result<> execRetry(const std::string& container, const std::vector<std::string>& words,
                         int tries, std::chrono::milliseconds gap) {
  std::vector<std::string> args = {"exec", container};
  args.insert(args.end(), words.begin(), words.end());
  base::Result<> last = base::Fail("not tried");
  for (int i = 0; i < tries; ++i) {
    last = dockerHere(args);
    if (last) return last;
    pause(gap);
  }
  return last;
}

// A database name from a dump file goes into pg_restore's and psql's arguments: one with "="
// would be read as a connection string. A leading "-" is harmless: the name is always an
// option's value or follows "--".
bool passableName(std::string_view db) {
  return !db.empty() && db.find('=') == std::string_view::npos;
}

// password is 24 bytes of the secure random source as 48 lower-case hex digits.
base::Result<std::string> password() {
  std::array<unsigned char, 24> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return base::Fail("reading random bytes for the scratch password");
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

base::Result<> Backuper::Verify(std::ostream& w) {
  auto lock = LockRuns(DataDir, "verify drill");
  if (!lock) return std::unexpected(lock.error());
  return Verify(w, *lock);
}

base::Result<> Backuper::Verify(std::ostream& w, const RunLock& held) {
  base::ChildrenInherit children_hold(held.Fd());
  auto env = resticEnv();
  if (!env) return std::unexpected(env.error());
  if (auto r = settleLeftovers(w); !r) return r;
  w << "verify: checking repository integrity\n" << std::flush;
  if (auto checked = resticStep(*env, {}, w, {"check"}, Limits.restic, nullptr); !checked.ok()) {
    return base::WrapFail(*checked.error, "restic check");
  }
  auto tmp = base::MakeTempDir(base::DirName(DataDir), "stavelin-verify-");
  if (!tmp) return std::unexpected(tmp.error());
  // The restored tree holds every secret of the system: it goes on every way out.
  onExit remove_tmp([&] { (void)base::RemoveAll(*tmp); });

  w << "verify: restoring latest snapshot\n" << std::flush;
  if (auto restored =
          resticStep(*env, {*tmp}, w, {"restore", "latest", "--tag", "stavelin", "--target", *tmp},
                     Limits.restic, nullptr);
      !restored.ok()) {
    return base::WrapFail(*restored.error, "restic restore");
  }
  const std::string root = base::JoinPath(*tmp, "data");
  int missing = 0;
  for (const char* entry : kRequired) {
    if (base::Exists(base::JoinPath(root, entry))) continue;
    w << fmt::format("verify: MISSING from snapshot: data/{} — a control-node rebuild needs it\n",
                     entry);
    ++missing;
  }
  for (const char* entry : kOptional) {
    if (base::Exists(base::JoinPath(root, entry))) continue;
    w << fmt::format("verify: note: data/{} not in snapshot (ok when unused)\n", entry);
  }
  w << std::flush;
  if (missing > 0) {
    return base::Failf(
        "snapshot is missing {} control-plane state files — a control-node rebuild from it would "
        "fail",
        missing);
  }
  w << "verify: control-plane state complete (config, secrets, env, apps, repos, keys)\n"
    << std::flush;

  std::vector<std::string> dumps;
  const std::string dump_dir = base::JoinPath(root, "backups/postgres");
  if (auto names = base::ListDir(dump_dir)) {
    for (const auto& n : *names) {
      if (n.ends_with(".dump") && n.size() > 5) dumps.push_back(base::JoinPath(dump_dir, n));
    }
  }
  std::sort(dumps.begin(), dumps.end());
  if (dumps.empty()) {
    w << "verify: no database dumps in snapshot, skipping database restore drill\n"
      << "verify: OK\n"
      << std::flush;
    return base::Ok();
  }
  if (auto r = verifyDatabases(dumps, w); !r) return r;
  w << "verify: OK\n" << std::flush;
  return base::Ok();
}

base::Result<> Backuper::verifyDatabases(const std::vector<std::string>& dumps, std::ostream& w) {
  for (const auto& path : dumps) {
    const std::string file = base::BaseName(path);
    const std::string db = file.substr(0, file.size() - 5);
    if (!passableName(db)) {
      return base::Failf("dump {}: its database name cannot be restored safely", base::Quote(file));
    }
  }
  auto secret = password();
  if (!secret) return std::unexpected(secret.error());
  // A throwaway server without network, its password known to nothing but its own start.
  const std::string sha = deploy::Fingerprint(std::string(kVerifyImage) + "\n" + *secret);
  onExit remove([&] { (void)deploy::Succeeds(kLocal.Docker({"rm", "-f", kVerifyContainer})); });
  if (auto made = deploy::EnsureSystemContainer(
          kLocal, {.Name = kVerifyContainer,
                   .Role = "scratch postgres",
                   .ConfigSHA = sha,
                   .RunArgs = {"run", "-d", "--name", kVerifyContainer, "--label",
                               deploy::ConfigSHALabel(sha), "--network", "none", "-e",
                               "POSTGRES_PASSWORD", kVerifyImage},
                   .Secrets = {{"POSTGRES_PASSWORD", *secret}}});
      !made) {
    return std::unexpected(made.error());
  }
  bool ready = false;
  for (int i = 0; i < Waits.ready_tries && !ready; ++i) {
    ready = deploy::Succeeds(
        kLocal.Docker({"exec", kVerifyContainer, "pg_isready", "-U", "postgres", "-q"}));
    if (!ready) pause(Waits.ready_pause);
  }
  if (!ready) return base::Fail("scratch postgres did not become ready");

  for (const auto& path : dumps) {
    const std::string file = base::BaseName(path);
    const std::string db = file.substr(0, file.size() - 5);
    // The role the dump's objects belong to; one that exists already is as good.
    (void)execRetry(kVerifyContainer, {"createuser", "-U", "postgres", "--", db}, Waits.exec_tries,
                    Waits.exec_pause);
    if (auto made = execRetry(kVerifyContainer, {"createdb", "-U", "postgres", "-O", db, "--", db},
                              Waits.exec_tries, Waits.exec_pause);
        !made) {
      return base::Failf("createdb {}: {}", db, made.error().message);
    }
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::unexpected(base::Errno("open " + path, errno));
    auto restore =
        kLocal.Docker({"exec", "-i", kVerifyContainer, "pg_restore", "-U", "postgres", "-d", db});
    if (!restore) return std::unexpected(restore.error());
    restore->stdin_fd = fd.Get();
    restore->combined = true;
    restore->timeout = Limits.restore;
    if (auto r = base::Run(*restore); !r.ok()) {
      return base::Failf("pg_restore {}: {}: {}", db, r.error->message, base::TrimSpace(r.out));
    }
    auto count = deploy::Capture(
        kLocal.Docker({"exec", kVerifyContainer, "psql", "-U", "postgres", "-d", db, "-tAc",
                       "SELECT count(*) FROM pg_tables WHERE schemaname NOT IN "
                       "('pg_catalog','information_schema')"}));
    if (!count.ok()) return base::WrapFail(*count.error, "counting tables in " + db);
    w << fmt::format("verify: restored database {} ({} user tables)\n", db,
                     base::TrimSpace(count.out))
      << std::flush;
  }
  return base::Ok();
}

}  // namespace stavelin::backup
