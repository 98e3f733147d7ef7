// The shared PostgreSQL server of the services host: its image with wal-g, its container with
// WAL archiving, and one role and one database per app.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/broker/broker_internal.h"
#include "internal/deploy/system_container.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/reserved.h"
#include "internal/secrets/secrets.h"

namespace stavelin::broker {
namespace {

constexpr const char* kAdminPasswordKey = "POSTGRES_ADMIN_PASSWORD";

// The recipe. wal-g comes from its project's release download, checked before it is unpacked:
// against a digest pinned by build argument when one is given, else against the checksum file
// that the release publishes beside the archive, fetched over HTTPS only. Only the digest is
// taken from that file, and it is checked against the archive by its own name, so a file that
// names some other file checks nothing else.
constexpr const char* kRecipe = R"recipe(FROM postgres:17-bookworm
ARG WALG_VERSION=v3.0.8
ARG WALG_RELEASE_URL=https://github.com/wal-g/wal-g/releases/download
ARG WALG_SHA256_AMD64=
ARG WALG_SHA256_AARCH64=
RUN set -eux; \
    apt-get update; \
    apt-get install -y --no-install-recommends ca-certificates curl; \
    rm -rf /var/lib/apt/lists/*; \
    arch="$(dpkg --print-architecture)"; \
    case "$arch" in \
      amd64) asset=amd64; pinned="$WALG_SHA256_AMD64" ;; \
      arm64) asset=aarch64; pinned="$WALG_SHA256_AARCH64" ;; \
      *) echo "unsupported arch: $arch"; exit 1 ;; \
    esac; \
    name="wal-g-pg-20.04-$asset"; \
    cd /tmp; \
    curl -fsSL --proto '=https' -O "$WALG_RELEASE_URL/$WALG_VERSION/$name.tar.gz"; \
    want="$pinned"; \
    if [ -z "$want" ]; then \
      curl -fsSL --proto '=https' -O "$WALG_RELEASE_URL/$WALG_VERSION/$name.tar.gz.sha256"; \
      want="$(cut -d ' ' -f 1 "$name.tar.gz.sha256")"; \
    fi; \
    echo "$want  $name.tar.gz" | sha256sum -c -; \
    tar -xzf "$name.tar.gz" -C /usr/local/bin; \
    mv "/usr/local/bin/$name" /usr/local/bin/wal-g; \
    rm -f "$name.tar.gz" "$name.tar.gz.sha256"; \
    wal-g --version
)recipe";

std::string redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "<redacted>");
  }
  return text;
}

// psqlOut runs SQL text and hands back psql's output when it fails.
base::Outcome psqlOut(const Broker& b, const std::string& sql) {
  auto cmd = b.Docker(
      {"exec", "-i", kPostgresContainer, "psql", "-U", "postgres", "-q", "-v", "ON_ERROR_STOP=1"});
  if (cmd) {
    cmd->stdin_text = sql;
    cmd->timeout = kSQLLimit;
  }
  return deploy::Combined(std::move(cmd));
}

// childError is a failed child's error under a prefix, with what the child said after it.
base::Error childError(base::Outcome out, std::string_view what) {
  std::string text(base::TrimSpace(out.out + out.err));
  base::Error e = out.error.value_or(base::Error{.message = "failed"});
  if (!text.empty()) e.message += "\n" + text;
  return base::Wrap(std::move(e), what);
}

// drain reads every descriptor to its end, keeping what each one gave.
void drain(std::vector<std::pair<base::UniqueFd*, std::string*>> fds) {
  char buf[65536];
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].first->Valid()) {
        polled.push_back({fds[i].first->Get(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (polled.empty()) return;
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more can be read; the callers still reap the children
    }
    for (size_t k = 0; k < polled.size(); ++k) {
      if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& [fd, sink] = fds[which[k]];
      ssize_t got = ::read(fd->Get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd->Reset();
        continue;
      }
      sink->append(buf, static_cast<size_t>(got));
    }
  }
}

base::Outcome reap(base::Child& child, std::string out) {
  base::Outcome o{.out = std::move(out)};
  auto waited = child.Wait();
  if (!waited) {
    o.error = waited.error();
  } else {
    o.exit = *waited;
    if (!o.exit.Success()) o.error = base::ExitError(o.exit);
  }
  return o;
}

base::Child::Options childOptions(const base::Command& c) {
  return base::Child::Options{.argv = c.argv,
                              .env = c.env,
                              .extra_env = c.extra_env,
                              .dir = c.dir,
                              .timeout = c.timeout,
                              .name = c.name};
}

}  // namespace

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quoteLiteral(std::string_view value) {
  // A backslash only means itself while standard_conforming_strings is on; the E'' form with
  // doubled backslashes reads the same under either setting.
  const bool escaped = value.find('\\') != std::string_view::npos;
  std::string out = escaped ? "E'" : "'";
  for (char c : value) {
    if (c == '\'' || (escaped && c == '\\')) out += c;
    out += c;
  }
  return out + "'";
}

std::string revokeTemplateConnectSQL() {
  return "REVOKE CONNECT ON DATABASE postgres FROM PUBLIC;\nREVOKE CONNECT ON DATABASE template1 "
         "FROM PUBLIC;\n";
}

std::string createRoleSQL(const std::string& app, const std::string& password) {
  return fmt::format("CREATE ROLE {} WITH LOGIN PASSWORD {} CONNECTION LIMIT 50;\n",
                     quoteIdent(DatabaseRole(app)), quoteLiteral(password));
}

std::string createDatabaseSQL(const std::string& app) {
  return fmt::format("CREATE DATABASE {} OWNER {};\n", quoteIdent(DatabaseName(app)),
                     quoteIdent(DatabaseRole(app)));
}

std::string revokeDatabaseSQL(const std::string& app) {
  return fmt::format("REVOKE ALL ON DATABASE {} FROM PUBLIC;\n", quoteIdent(DatabaseName(app)));
}

std::string dropDatabaseSQL(const std::string& app) {
  return fmt::format("DROP DATABASE IF EXISTS {};\n", quoteIdent(DatabaseName(app)));
}

std::string dropRoleSQL(const std::string& app) {
  return fmt::format("DROP ROLE IF EXISTS {};\n", quoteIdent(DatabaseRole(app)));
}

std::string roleExistsQuery(const std::string& app) {
  return fmt::format("SELECT 1 FROM pg_roles WHERE rolname = {}", quoteLiteral(DatabaseRole(app)));
}

base::Result<> psql(const Broker& b, const std::string& sql) {
  auto out = psqlOut(b, sql);
  if (!out.ok()) return base::Failf("psql: {}", out.out);
  return base::Ok();
}

base::Result<bool> pgRoleExists(const Broker& b, const std::string& app) {
  auto out = deploy::Capture(b.Docker(
      {"exec", kPostgresContainer, "psql", "-U", "postgres", "-tAc", roleExistsQuery(app)}));
  if (!out.ok()) return std::unexpected(childError(std::move(out), "checking role"));
  return base::TrimSpace(out.out) == "1";
}

std::string postgresRecipe() { return kRecipe; }

std::vector<std::string> postgresBuildArgs(const Broker& b, const std::string& folder,
                                           bool for_node) {
  std::vector<std::string> args{"build"};
  if (for_node) {
    // Data nodes are amd64 servers; the control node may be of another architecture.
    args.insert(args.end(), {"--platform", "linux/amd64"});
  }
  args.insert(args.end(), {"-t", kPostgresImage});
  const Options& o = b.Opts();
  auto arg = [&](const char* name, const std::string& value) {
    if (value.empty()) return;  // the recipe's own default holds
    args.push_back("--build-arg");
    args.push_back(fmt::format("{}={}", name, value));
  };
  arg("WALG_VERSION", o.walg_version);
  arg("WALG_RELEASE_URL", o.walg_release_url);
  arg("WALG_SHA256_AMD64", o.walg_sha256_amd64);
  arg("WALG_SHA256_AARCH64", o.walg_sha256_aarch64);
  args.push_back(folder);
  return args;
}

PipeResult pipeCommands(const base::Command& producer, const base::Command& consumer,
                        const std::string& prefix) {
  PipeResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.producer.error = base::Errno("pipe", errno);
    return r;
  }
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // A prefix of a few bytes fits the empty pipe's buffer, so this write cannot block.
  if (!prefix.empty()) {
    if (auto w = base::WriteAll(write_end.Get(), prefix, "pipe"); !w) {
      r.producer.error = w.error();
      return r;
    }
  }
  auto popts = childOptions(producer);
  popts.stdout_fd = write_end.Get();
  popts.pipe_stderr = true;
  auto prod = base::Child::Start(popts);
  if (!prod) {
    r.producer.error = prod.error();  // the consumer never started: nothing of it to report
    return r;
  }
  auto copts = childOptions(consumer);
  copts.stdin_fd = read_end.Get();
  copts.pipe_stdout = true;
  copts.stderr_to_stdout = true;
  auto cons = base::Child::Start(copts);
  // Our ends of the pipe go at once: the consumer alone reads it, so it sees the end when the
  // producer ends, and the producer sees a broken pipe when the consumer stops reading.
  read_end.Reset();
  write_end.Reset();
  base::UniqueFd prod_err = prod->TakeStderr();
  std::string prod_text, cons_text;
  if (!cons) {
    drain({{&prod_err, &prod_text}});
    r.producer = reap(*prod, std::move(prod_text));
    r.consumer.error = cons.error();
    return r;
  }
  base::UniqueFd cons_out = cons->TakeStdout();
  drain({{&prod_err, &prod_text}, {&cons_out, &cons_text}});
  r.producer = reap(*prod, std::move(prod_text));
  r.consumer = reap(*cons, std::move(cons_text));
  return r;
}

base::Result<> ensurePostgresImage(const Broker& b) {
  if (deploy::Succeeds(b.Docker({"image", "inspect", kPostgresImage}))) return base::Ok();

  // The recipe is written on the control node, which builds the image in both cases.
  const std::string folder = base::JoinPath(b.DataDir(), "services/postgres");
  if (auto made = base::MkdirAll(folder, 0700); !made) return std::unexpected(made.error());
  if (auto w = base::WriteFileAtomic(base::JoinPath(folder, "Dockerfile"), postgresRecipe(), 0600);
      !w) {
    return std::unexpected(w.error());
  }
  const deploy::Deployer control;
  auto build = control.Docker(postgresBuildArgs(b, folder, b.Remote()));
  if (build) build->timeout = kImageBuildLimit;
  auto built = deploy::Combined(std::move(build));
  if (!built.ok()) {
    return base::Failf("{}: {}\n{}",
                       b.Remote() ? "building postgres image for node" : "building postgres image",
                       built.error->message, built.out);
  }
  if (!b.Remote()) return base::Ok();

  auto save = control.Docker({"save", kPostgresImage});
  auto load = b.Docker({"load"});
  if (!save) return base::WrapFail(save.error(), "docker save");
  if (!load) return base::WrapFail(load.error(), "shipping postgres image to node");
  save->timeout = deploy::kImageTransferLimit;
  load->timeout = deploy::kImageTransferLimit;
  auto piped = pipeCommands(*save, *load);
  // A load that fails stops reading, which breaks the save too: its error is the cause.
  if (!piped.consumer.ok())
    return std::unexpected(
        childError(std::move(piped.consumer), "shipping postgres image to node"));
  if (!piped.producer.ok())
    return std::unexpected(childError(std::move(piped.producer), "docker save"));
  return base::Ok();
}

base::Result<std::string> walArchiveDir(const Broker& b) {
  auto abs = base::AbsPath(b.DataDir());
  if (!abs) return std::unexpected(abs.error());
  return base::JoinPath(*abs, "backups/walg");
}

namespace {

// prepareWalArchive makes the archive folder and gives it to the server's own user, mode 0700:
// the segments hold every change to every database. The image knows which uid that user has,
// so a throwaway container of it sets the owner, on the control node as on a data node (where
// docker makes the folder on first use).
base::Result<> prepareWalArchive(const Broker& b, const std::string& wal_dir) {
  if (!b.Remote()) {
    if (auto made = base::MkdirAll(wal_dir, 0700); !made) return made;
  }
  auto cmd =
      b.Docker({"run", "--rm", "--entrypoint", "sh", "-v", wal_dir + ":/walbackups", kPostgresImage,
                "-c", "chown postgres:postgres /walbackups && chmod 0700 /walbackups"});
  if (cmd) cmd->timeout = deploy::kContainerStartLimit;
  auto out = deploy::Combined(std::move(cmd));
  if (!out.ok()) {
    return base::Failf("{}: {}",
                       b.Remote() ? "creating wal archive dir on node" : "creating wal archive dir",
                       out.out);
  }
  return base::Ok();
}

base::Result<std::string> adminPassword(const Broker& b) {
  auto reserved = secrets::ReadReserved(b.DataDir());
  if (!reserved) return std::unexpected(reserved.error());
  if (!reserved->PostgresAdminPassword.empty()) return reserved->PostgresAdminPassword;
  // Stored before the server is made, so every later start finds the same password.
  auto made = base::RandomHex(24);
  if (!made) return std::unexpected(made.error());
  if (auto set = secrets::Set(b.DataDir(), std::string(secrets::kReservedSet),
                              {{kAdminPasswordKey, *made}});
      !set) {
    return std::unexpected(set.error());
  }
  return *made;
}

base::Result<> waitReady(const Broker& b) {
  const Options& o = b.Opts();
  for (int i = 0; i < o.ready_tries; ++i) {
    if (deploy::Succeeds(
            b.Docker({"exec", kPostgresContainer, "pg_isready", "-U", "postgres", "-q"}))) {
      return base::Ok();
    }
    if (o.ready_pause.count() > 0) std::this_thread::sleep_for(o.ready_pause);
  }
  auto window = std::chrono::duration_cast<std::chrono::seconds>(o.ready_pause * o.ready_tries);
  return base::Failf("postgres did not become ready within {}s", window.count());
}

}  // namespace

deploy::SystemContainer postgresContainer(const Broker& b, const std::string& wal_dir,
                                          Env secrets) {
  auto flags = deploy::ManagedRunArgs(
      kPostgresContainer, deploy::kSharedNetwork, {"stavelin.service=postgres"},
      {"-v", fmt::format("{}:/var/lib/postgresql/data", kPostgresVolume), "-v",
       wal_dir + ":/walbackups"});
  if (b.Remote()) flags.insert(flags.end(), {"-p", publishFlag(b, kPostgresPort)});
  auto c = systemContainer(kPostgresContainer, "postgres", std::move(flags), std::move(secrets),
                           {kPostgresImage, "-c", "archive_mode=on", "-c",
                            "archive_command=wal-g wal-push %p", "-c", "archive_timeout=60"});
  c.Prepare = [&b, wal_dir] { return prepareWalArchive(b, wal_dir); };
  // Made anew when its settings change: the server gets time for a clean shutdown (a checkpoint
  // of every database) before the old container goes.
  c.StopGrace = kPostgresStopGrace;
  return c;
}

base::Result<> startPostgres(const Broker& b) {
  if (auto image = ensurePostgresImage(b); !image) return image;
  auto admin = adminPassword(b);
  if (!admin) return std::unexpected(admin.error());
  auto env = ResolveWalgEnv(b.DataDir());
  if (!env) return std::unexpected(env.error());
  auto wal_dir = walArchiveDir(b);
  if (!wal_dir) return std::unexpected(wal_dir.error());
  (*env)["POSTGRES_PASSWORD"] = *admin;
  auto ensured =
      deploy::EnsureSystemContainer(b.Deployer(), postgresContainer(b, *wal_dir, std::move(*env)));
  if (!ensured) return std::unexpected(ensured.error());
  if (*ensured == deploy::Ensured::kRunning) return base::Ok();
  return waitReady(b);
}

base::Result<> ensurePostgres(const Broker& b) {
  if (auto net = ensureNetworkOn(b); !net) return net;
  if (auto started = startPostgres(b); !started) return started;
  return psql(b, revokeTemplateConnectSQL());
}

base::Result<Env> Broker::ProvisionPostgres(const std::string& app) const {
  if (auto ok = validNewService(app); !ok) return std::unexpected(ok.error());
  if (auto ready = ensurePostgres(*this); !ready) return std::unexpected(ready.error());
  if (!Remote()) {
    if (auto net = d_.EnsureAppNetwork(app); !net) return std::unexpected(net.error());
    if (auto conn = d_.ConnectService(app, kPostgresContainer); !conn)
      return std::unexpected(conn.error());
  }
  auto exists = pgRoleExists(*this, app);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return base::Failf("postgres already provisioned for {}", base::Quote(app));
  auto password = base::RandomHex(24);
  if (!password) return std::unexpected(password.error());

  // One statement at a time, so a failure knows what this call made and takes back only that:
  // a database of the app's name that was there before is never dropped.
  auto role = psqlOut(*this, createRoleSQL(app, *password));
  if (!role.ok()) return base::Failf("psql: {}", redact(role.out, *password));
  auto undo = [&](bool database) {
    // Best effort: the error of the failed step is the one to report.
    (void)psql(*this, (database ? dropDatabaseSQL(app) : "") + dropRoleSQL(app));
  };
  if (auto db = psql(*this, createDatabaseSQL(app)); !db) {
    undo(false);
    return std::unexpected(db.error());
  }
  if (auto revoked = psql(*this, revokeDatabaseSQL(app)); !revoked) {
    undo(true);
    return std::unexpected(revoked.error());
  }
  return Env{{"DATABASE_URL", fmt::format("postgres://{}:{}@{}:{}/{}", DatabaseRole(app), *password,
                                          urlHost(*this, kPostgresContainer),
                                          urlPort(*this, kPostgresPort), DatabaseName(app))}};
}

namespace {

std::string keepDataSQL(const std::string& app) {
  return fmt::format("ALTER ROLE {} NOLOGIN;\n", quoteIdent(DatabaseRole(app)));
}

// Ending the database's open connections first: a connected app would otherwise keep the drop
// from happening. Every other database the role owns goes before the role too: the scratch
// copy of a restore and the earlier data kept by a swap belong to it, and a role that owns a
// database cannot be dropped. The server quotes each name it lists (%I).
std::string dropAllSQL(const std::string& app) {
  return fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE);\n", quoteIdent(DatabaseName(app))) +
         fmt::format(
             "SELECT format('DROP DATABASE IF EXISTS %I WITH (FORCE)', datname) FROM pg_database "
             "WHERE datdba = (SELECT oid FROM pg_roles WHERE rolname = {}) \\gexec\n",
             quoteLiteral(DatabaseRole(app))) +
         dropRoleSQL(app);
}

}  // namespace

base::Result<> deprovisionPostgres(const Broker& b, const std::string& app, bool keep_data) {
  // An app that took a reserved name before it was reserved never had a role or database of
  // its own under it: the ones of that name are the server's.
  if (gitserver::ReservedAppName(app).kinds & gitserver::kReservedDatabase) return base::Ok();
  auto there = deploy::Exists(b.Docker({"container", "inspect", kPostgresContainer}));
  if (!there) return lookFailed(std::move(there.error()), "postgres", app);
  if (!*there) return base::Ok();
  auto exists = pgRoleExists(b, app);
  if (!exists) return std::unexpected(exists.error());
  // A database of the app's name without its role was not made by us: it stays.
  if (!*exists) return base::Ok();
  return psql(b, keep_data ? keepDataSQL(app) : dropAllSQL(app));
}

}  // namespace stavelin::broker
