#include "internal/testkit/postgres.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::testkit {
namespace {

constexpr const char* kServerUser = "postgres";

// The superuser is trusted on the socket and on loopback; everyone else needs a password.
constexpr const char* kHBA =
    "local all all trust\n"
    "host all postgres 127.0.0.1/32 trust\n"
    "host all all 127.0.0.1/32 scram-sha-256\n";

std::string failure(const base::Outcome& out) {
  std::string text(base::TrimSpace(out.out + out.err));
  if (out.error) text = out.error->message + (text.empty() ? "" : ": " + text);
  return text;
}

// The cluster as initdb makes it, with the trust rules below.
constexpr const char* kInitdbVersion = "1";

}  // namespace

std::string PostgresBinDir() {
  const char* env = std::getenv("STAVELIN_PG_BIN");
  if (env != nullptr && *env != '\0') return env;
  return "/usr/lib/postgresql/15/bin";
}

Postgres::Postgres() = default;

Postgres::~Postgres() {
  Stop();
  if (!dir_.empty()) (void)base::RemoveAll(dir_);  // a leftover folder in /tmp harms nothing
}

std::vector<std::string> Postgres::asServerUser(std::vector<std::string> argv) const {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out{"setpriv", std::string("--reuid=") + kServerUser,
                               std::string("--regid=") + kServerUser, "--init-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

base::Result<> Postgres::Start() {
  const std::string bin = PostgresBinDir();
  if (!base::Exists(bin + "/initdb")) {
    return base::Failf(
        "no PostgreSQL server programs in {} (install postgresql-15: scripts/deps.sh test)", bin);
  }
  auto made = base::MakeTempDir("/tmp", "stavelin-pg-");
  if (!made) return std::unexpected(made.error());
  dir_ = *made;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(kServerUser);
    if (pw == nullptr)
      return base::Failf("running PostgreSQL as root needs the user {}", kServerUser);
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return std::unexpected(base::Errno("chown " + dir_, errno));
  }

  const std::string data = dir_ + "/data";
  auto tmpl = templateCluster();
  if (!tmpl) return std::unexpected(tmpl.error());
  // cp -a keeps the server user's ownership and the folder's 0700, which the server demands.
  auto copied = base::Run(base::Command{
      .argv = {"cp", "-a", *tmpl, data}, .combined = true, .timeout = std::chrono::seconds(60)});
  if (!copied.ok()) return base::Failf("copying the template cluster: {}", failure(copied));

  std::string extra;
  for (const auto& s : settings_) extra += " -c " + s;
  // A port that was free a moment ago may be taken by the time the server binds it.
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    auto started = base::Run(base::Command{
        .argv = asServerUser(
            {bin + "/pg_ctl", "-D", data, "-l", dir_ + "/server.log", "-w", "-t", "60", "-o",
             fmt::format("-c listen_addresses=127.0.0.1 -p {} -k {} -c fsync=off{}", port_, dir_,
                         extra),
             "start"}),
        .dir = dir_,
        .combined = true,
        .timeout = std::chrono::seconds(90)});
    if (started.ok()) {
      running_ = true;
      return base::Ok();
    }
    auto log = base::ReadFile(dir_ + "/server.log");
    last = failure(started) + (log ? "\n" + *log : "");
  }
  return base::Failf("starting PostgreSQL: {}", last);
}

// templateCluster is a cluster that initdb made once for this machine, server build and user,
// in /tmp, which every Start copies: initdb's bootstrap took most of a second of the processor
// at every start, and some thirty tests of each pass start a cluster. A lock lets one of the
// tests that start at once make it; it is made aside and renamed into place, so a half-made
// one is never taken.
base::Result<std::string> Postgres::templateCluster() const {
  const std::string bin = PostgresBinDir();
  auto server = base::Stat(bin + "/postgres");
  if (!server) return std::unexpected(server.error());
  const auto stamp =
      std::chrono::duration_cast<std::chrono::seconds>(server->mtime.time_since_epoch()).count();
  const std::string key =
      fmt::format("{}-{}-{}-{}", kInitdbVersion, ::geteuid(), server->size, stamp);
  const std::string path = "/tmp/stavelin-pg-template-" + key;
  if (base::Exists(path + "/PG_VERSION")) return path;

  auto lock = base::FileLock::Lock(path + ".lock", std::chrono::seconds(180));
  if (!lock) return base::WrapFail(std::move(lock.error()), "locking the template cluster");
  if (base::Exists(path + "/PG_VERSION")) return path;  // made while we waited

  auto made = base::MakeTempDir("/tmp", "stavelin-pg-template-new-");
  if (!made) return std::unexpected(made.error());
  const std::string work = *made;
  using base::Error;
  auto fail = [&](Error e) -> base::Result<std::string> {
    (void)base::RemoveAll(work);  // a leftover in /tmp harms nothing
    return std::unexpected(std::move(e));
  };
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(kServerUser);
    if (pw == nullptr) {
      return fail(Error{
          .message = fmt::format("running PostgreSQL as root needs the user {}", kServerUser)});
    }
    if (::chown(work.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return fail(base::Errno("chown " + work, errno));
  }
  const std::string data = work + "/data";
  auto init = base::Run(
      base::Command{.argv = asServerUser({bin + "/initdb", "-D", data, "-U", "postgres", "-E",
                                          "UTF8", "--locale=C", "--no-sync", "--auth=trust"}),
                    .dir = work,
                    .combined = true,
                    .timeout = std::chrono::seconds(120)});
  if (!init.ok()) return fail(Error{.message = "initdb: " + failure(init)});
  // The file belongs to the server's user; rewriting it in place keeps that owner.
  if (auto w = base::WriteFile(data + "/pg_hba.conf", kHBA, 0600); !w) return fail(w.error());
  if (auto moved = base::Rename(data, path); !moved) return fail(moved.error());
  (void)base::RemoveAll(work);
  return path;
}

void Postgres::Stop() {
  if (!running_) return;
  running_ = false;
  // Immediate: the cluster is thrown away, nothing needs a clean shutdown.
  (void)base::Run(
      base::Command{.argv = asServerUser({PostgresBinDir() + "/pg_ctl", "-D", dir_ + "/data", "-m",
                                          "immediate", "-w", "stop"}),
                    .dir = dir_,
                    .combined = true,
                    .timeout = std::chrono::seconds(60)});
}

std::vector<std::string> Postgres::ConnArgs() const {
  return {"-h", Host(), "-p", std::to_string(port_)};
}

base::Outcome Postgres::Psql(const std::string& sql, const std::string& db) const {
  std::vector<std::string> argv{"psql", "-X",       "-q", "-v", "ON_ERROR_STOP=1",
                                "-U",   "postgres", "-d", db};
  for (auto& a : ConnArgs()) argv.push_back(a);
  return base::Run(base::Command{
      .argv = argv, .stdin_text = sql, .combined = true, .timeout = std::chrono::seconds(60)});
}

base::Outcome Postgres::PsqlAs(const std::string& user, const std::string& password,
                               const std::string& db, const std::string& sql) const {
  std::vector<std::string> argv{"psql", "-X", "-q", "-w", "-v", "ON_ERROR_STOP=1",
                                "-U",   user, "-d", db};
  for (auto& a : ConnArgs()) argv.push_back(a);
  return base::Run(base::Command{.argv = argv,
                                 .extra_env = {"PGPASSWORD=" + password},
                                 .stdin_text = sql,
                                 .combined = true,
                                 .timeout = std::chrono::seconds(60)});
}

std::string Postgres::Query(const std::string& sql, const std::string& db) const {
  std::vector<std::string> argv{"psql", "-X", "-tA", "-U", "postgres", "-d", db, "-c", sql};
  for (auto& a : ConnArgs()) argv.push_back(a);
  auto out = base::Run(base::Command{.argv = argv, .timeout = std::chrono::seconds(60)});
  if (!out.ok()) return "";
  return std::string(base::TrimSpace(out.out));
}

PostgresDocker::PostgresDocker(FakeBin& fakes, const Postgres& pg, std::string container)
    : state_(fakes.StateDir()) {
  const std::string bin = fakes.BinDir();
  // The fake's own wrapper stays under another name; the calls it records keep the name docker.
  if (!base::Exists(bin + "/docker.fake")) {
    if (auto moved = base::Rename(bin + "/docker", bin + "/docker.fake"); !moved) return;
  }
  const std::string q_state = base::ShellQuote(state_);
  const std::string pg_bin = base::ShellQuote(PostgresBinDir());
  const std::string conn = fmt::format("-h {} -p {}", pg.Host(), pg.Port());
  WriteFile(
      bin + "/docker",
      "#!/bin/sh\n"
      "state=" +
          q_state +
          "\n"
          "pgexec() {\n"
          "  shift\n"
          "  while [ $# -gt 0 ]; do case \"$1\" in -i|-t|-it|--interactive) shift ;; *) break ;; "
          "esac; done\n"
          "  [ \"$1\" = " +
          base::ShellQuote(container) +
          " ] || return 0\n"
          "  name=$1; shift\n"
          "  sep=''; for a in \"$@\"; do printf '%s%s' \"$sep\" \"$a\" >>\"$state/pg-exec.log\"; "
          "sep=$(printf '\\037'); done\n"
          "  printf '\\n' >>\"$state/pg-exec.log\"\n"
          "  if [ -e \"$state/pg-stopped\" ]; then\n"
          "    echo \"Error response from daemon: container $name is not running\" >&2; exit 1\n"
          "  fi\n"
          "  prog=$1; shift\n"
          "  case \"$prog\" in psql|pg_isready|pg_dump|pg_dumpall|pg_restore|createuser|createdb) "
          ";;\n"
          "    *) echo \"OCI runtime exec failed: $prog: not modelled\" >&2; exit 126 ;; esac\n"
          "  if [ -s \"$state/pg-fail\" ]; then\n"
          "    in=$(mktemp) && cat >\"$in\"\n"
          "    if grep -Eq -f \"$state/pg-fail\" \"$in\"; then rm -f \"$in\"; echo 'ERROR:  "
          "injected failure' >&2; exit 3; fi\n"
          "    " +
          pg_bin + "/\"$prog\" " + conn +
          " \"$@\" <\"$in\"; rc=$?; rm -f \"$in\"; exit $rc\n"
          "  fi\n"
          "  exec " +
          pg_bin + "/\"$prog\" " + conn +
          " \"$@\"\n"
          "}\n"
          "[ \"$1\" = exec ] && pgexec \"$@\"\n"
          "exec " +
          base::ShellQuote(bin + "/docker.fake") + " \"$@\"\n",
      0755);
}

void PostgresDocker::SetStopped(bool stopped) {
  if (stopped) {
    WriteFile(state_ + "/pg-stopped", "");
  } else {
    (void)base::RemoveFile(state_ + "/pg-stopped");  // absent already is the same
  }
}

void PostgresDocker::FailSQL(const std::string& pattern) {
  WriteFile(state_ + "/pg-fail", pattern.empty() ? "" : pattern + "\n");
}

std::vector<std::vector<std::string>> PostgresDocker::Execs() const {
  std::vector<std::vector<std::string>> out;
  auto text = base::ReadFile(state_ + "/pg-exec.log");
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    if (!line.empty()) out.push_back(base::Split(line, "\037"));
  }
  return out;
}

}  // namespace stavelin::testkit
