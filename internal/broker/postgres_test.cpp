// PostgreSQL provisioning against a real PostgreSQL server: the container commands go to the
// fake docker, the SQL of every step to a throwaway cluster.
#include "internal/testkit/postgres.h"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "internal/broker/test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/servicekind.h"

namespace stavelin::broker {
namespace {

// The password of a postgres://user:password@host:port/db URL.
std::string passwordOf(const std::string& url) {
  const auto start = url.find(':', std::string("postgres://").size()) + 1;
  return url.substr(start, url.find('@') - start);
}

class PostgresTest : public BrokerFixture {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<testkit::Postgres>();
    auto started = pg_->Start();
    if (!started) {
      start_error_ = started.error().message;
      pg_.reset();
    }
  }
  static void TearDownTestSuite() { pg_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(pg_) << start_error_;
    BrokerFixture::SetUp();
    shim_ = std::make_unique<testkit::PostgresDocker>(fakes_, *pg_);
    resetCluster();
    rule("^build ", 0, "Successfully built 0123456789ab\n");
  }

  // resetCluster drops what earlier tests made and gives CONNECT back to PUBLIC, so every test
  // starts from a fresh server's rights.
  void resetCluster() {
    std::string sql;
    for (const auto& db :
         base::Split(pg_->Query("SELECT datname FROM pg_database WHERE NOT datistemplate AND "
                                "datname <> 'postgres'"),
                     "\n")) {
      if (!db.empty()) sql += "DROP DATABASE " + quoteIdent(db) + ";\n";
    }
    for (const auto& role : base::Split(pg_->Query("SELECT rolname FROM pg_roles WHERE rolname <> "
                                                   "'postgres' AND rolname NOT LIKE 'pg\\_%'"),
                                        "\n")) {
      if (!role.empty()) sql += "DROP ROLE " + quoteIdent(role) + ";\n";
    }
    sql +=
        "GRANT CONNECT ON DATABASE postgres TO PUBLIC;\nGRANT CONNECT ON DATABASE template1 TO "
        "PUBLIC;\n";
    auto done = pg_->Psql(sql);
    ASSERT_TRUE(done.ok()) << done.out;
  }

  void imagePresent() { rule("^image inspect stavelin-postgres:walg$", 0, "[{}]\n"); }

  bool roleExists(const std::string& name) {
    return pg_->Query("SELECT count(*) FROM pg_roles WHERE rolname = " + quoteLiteral(name)) == "1";
  }
  bool databaseExists(const std::string& name) {
    return pg_->Query("SELECT count(*) FROM pg_database WHERE datname = " + quoteLiteral(name)) ==
           "1";
  }
  std::string adminPassword() {
    auto set = secrets::Get(data_.Path(), "_stavelin");
    EXPECT_TRUE(set);
    return set ? (*set)["POSTGRES_ADMIN_PASSWORD"] : "";
  }

  // configSHA is the fingerprint label of the server's container.
  std::string configSHA() {
    const json c = container("stavelin-postgres");
    return c.is_object() ? c["Config"]["Labels"].value("stavelin.configsha", "") : "";
  }

  static std::unique_ptr<testkit::Postgres> pg_;
  static std::string start_error_;
  std::unique_ptr<testkit::PostgresDocker> shim_;
};

std::unique_ptr<testkit::Postgres> PostgresTest::pg_;
std::string PostgresTest::start_error_;

TEST_F(PostgresTest, ProvisionOnTheControlNode) {
  configure(state::Config{.ServicePortOffset = 100});  // no data node: the offset plays no part
  auto env = broker().Provision("web", "postgres");
  ASSERT_TRUE(env) << env.error().message;
  ASSERT_EQ(env->size(), 1u);
  const std::string url = env->at("DATABASE_URL");
  const std::string password = passwordOf(url);
  EXPECT_EQ(url, "postgres://web:" + password + "@stavelin-postgres:5432/web");
  EXPECT_EQ(password.size(), 48u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The app's role signs in to its own database with the password, and nowhere else.
  auto own =
      pg_->PsqlAs("web", password, "web", "CREATE TABLE t (x int); INSERT INTO t VALUES (1);");
  EXPECT_TRUE(own.ok()) << own.out;
  for (const char* other : {"postgres", "template1"}) {
    SCOPED_TRACE(other);
    auto refused = pg_->PsqlAs("web", password, other, "SELECT 1");
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.out.find(fmt::format("permission denied for database \"{}\"", other)),
              std::string::npos)
        << refused.out;
  }
  EXPECT_EQ(pg_->Query("SELECT rolcanlogin, rolconnlimit, rolsuper, rolcreatedb FROM pg_roles "
                       "WHERE rolname = 'web'"),
            "t|50|f|f");
  EXPECT_EQ(pg_->Query("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'web'"),
            "web");
  // A second app's role cannot connect to the first app's database.
  ASSERT_TRUE(pg_->Psql("CREATE ROLE other LOGIN PASSWORD 'pw-other'").ok());
  auto stranger = pg_->PsqlAs("other", "pw-other", "web", "SELECT 1");
  EXPECT_NE(stranger.out.find("permission denied for database \"web\""), std::string::npos)
      << stranger.out;

  // The image recipe was written privately and built on this node for its own architecture.
  const std::string folder = data_.Path() + "/services/postgres";
  EXPECT_EQ(testkit::ModeOf(folder), 0700u);
  EXPECT_EQ(testkit::ModeOf(folder + "/Dockerfile"), 0600u);
  EXPECT_EQ(testkit::ReadFile(folder + "/Dockerfile"), postgresRecipe());
  const auto lines = dockerLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "build -t stavelin-postgres:walg --build-arg WALG_VERSION=v3.0.8 --build-arg "
                      "WALG_RELEASE_URL=https://github.com/wal-g/wal-g/releases/download " +
                          folder),
            lines.end());

  // The archive folder belongs to the server's user alone.
  const std::string wal = data_.Path() + "/backups/walg";
  EXPECT_EQ(testkit::ModeOf(wal), 0700u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "run --rm --entrypoint sh -v " + wal +
                          ":/walbackups stavelin-postgres:walg -c chown postgres:postgres "
                          "/walbackups && chmod 0700 "
                          "/walbackups"),
            lines.end());

  // The server's container: archiving on, the secrets by name only, no published port.
  const std::string admin = adminPassword();
  EXPECT_EQ(admin.size(), 48u);
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (Args{"run",
                           "-d",
                           "--name",
                           "stavelin-postgres",
                           "--network",
                           "stavelin-net",
                           "--restart",
                           "unless-stopped",
                           "--label",
                           "stavelin.managed=true",
                           "--label",
                           "stavelin.service=postgres",
                           "-v",
                           "stavelin-postgres-data:/var/lib/postgresql/data",
                           "-v",
                           wal + ":/walbackups",
                           "--log-opt",
                           "max-size=10m",
                           "--log-opt",
                           "max-file=3",
                           "--label",
                           "stavelin.configsha=" + configSHA(),
                           "-e",
                           "POSTGRES_PASSWORD",
                           "-e",
                           "WALG_FILE_PREFIX",
                           "stavelin-postgres:walg",
                           "-c",
                           "archive_mode=on",
                           "-c",
                           "archive_command=wal-g wal-push %p",
                           "-c",
                           "archive_timeout=60"}));
  const json c = container("stavelin-postgres");
  const auto env_list = c["Config"]["Env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env_list.begin(), env_list.end(), "POSTGRES_PASSWORD=" + admin),
            env_list.end());
  EXPECT_NE(std::find(env_list.begin(), env_list.end(), "WALG_FILE_PREFIX=/walbackups"),
            env_list.end());
  EXPECT_TRUE(c["NetworkSettings"]["Networks"].contains("app-net-web"))
      << "joined to the app's network";
  expectNotOnCommandLines(admin);
  expectNotOnCommandLines(password);
  for (const auto& exec : shim_->Execs()) {
    for (const auto& a : exec) EXPECT_EQ(a.find(password), std::string::npos) << a;
  }
}

TEST_F(PostgresTest, SecondProvisionIsRefusedAndTheFirstPasswordStays) {
  const Broker b = broker();
  auto first = b.ProvisionPostgres("web");
  ASSERT_TRUE(first) << first.error().message;
  const std::string admin = adminPassword();
  auto second = b.ProvisionPostgres("web");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "postgres already provisioned for \"web\"");
  EXPECT_TRUE(pg_->PsqlAs("web", passwordOf(first->at("DATABASE_URL")), "web", "SELECT 1").ok());
  // The running server is reused, with the password it was made with.
  EXPECT_EQ(detachedRuns().size(), 1u);
  EXPECT_EQ(adminPassword(), admin);
  // A second app gets a role and a database of its own in the same server.
  auto api = b.ProvisionPostgres("api");
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_TRUE(pg_->PsqlAs("api", passwordOf(api->at("DATABASE_URL")), "api", "SELECT 1").ok());
  EXPECT_EQ(detachedRuns().size(), 1u);
}

TEST_F(PostgresTest, StoredAdminPasswordAndWalgSettingsReachTheContainer) {
  ASSERT_TRUE(secrets::Set(data_.Path(), "_stavelin",
                           {{"POSTGRES_ADMIN_PASSWORD", "given-admin-password"},
                            {"WALG_S3_PREFIX", "s3://wal/pg"},
                            {"AWS_ENDPOINT", "https://s3.example"},
                            {"AWS_ACCESS_KEY_ID", "AKIA-walg"},
                            {"AWS_SECRET_ACCESS_KEY", "walg-secret-key"}}));
  imagePresent();
  auto env = broker().ProvisionPostgres("web");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(adminPassword(), "given-admin-password");
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The password and the wal-g variables come by name only, in ascending order of the names.
  const Args& a = runs[0];
  auto image = std::find(a.begin(), a.end(), "stavelin-postgres:walg");
  ASSERT_GE(image - a.begin(), 12);
  EXPECT_EQ(Args(image - 12, image), (Args{"-e", "AWS_ACCESS_KEY_ID", "-e", "AWS_ENDPOINT", "-e",
                                           "AWS_S3_FORCE_PATH_STYLE", "-e", "AWS_SECRET_ACCESS_KEY",
                                           "-e", "POSTGRES_PASSWORD", "-e", "WALG_S3_PREFIX"}));
  const auto env_list =
      container("stavelin-postgres")["Config"]["Env"].get<std::vector<std::string>>();
  for (const char* want :
       {"POSTGRES_PASSWORD=given-admin-password", "AWS_SECRET_ACCESS_KEY=walg-secret-key",
        "AWS_S3_FORCE_PATH_STYLE=true", "WALG_S3_PREFIX=s3://wal/pg"}) {
    EXPECT_NE(std::find(env_list.begin(), env_list.end(), want), env_list.end()) << want;
  }
  expectNotOnCommandLines("given-admin-password");
  expectNotOnCommandLines("walg-secret-key");
  expectNotOnCommandLines("AKIA-walg");
  const auto lines = dockerLines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("build");
  })) << "a present image is not built again";
}

TEST_F(PostgresTest, RelativeDataDirectoryMountsTheArchiveByItsAbsolutePath) {
  imagePresent();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(base::DirName(data_.Path()).c_str()), 0);
  auto b = NewBroker(base::BaseName(data_.Path()), fast());
  ASSERT_TRUE(b) << b.error().message;
  auto env = b->ProvisionPostgres("web");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(env) << env.error().message;
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), data_.Path() + "/backups/walg:/walbackups"),
            runs[0].end());
}

TEST_F(PostgresTest, HostileNamesAndValuesAreQuotedOnTheRealServer) {
  struct Case {
    std::string name, password;
  };
  const std::vector<Case> cases = {
      {"plain", "it's"},
      {"a\"b", "back\\slash\\'"},
      {"x'; DROP ROLE postgres; --", "$$"},
      {"\"; DROP DATABASE postgres; --", "\"dq\""},
      {"back\\slash", ":pw"},
      {"$$dollar$$", "'; DROP ROLE postgres; --"},
      {"ÃnÃ¯code", "\\"},
      {":var", "plain"},
  };
  // Identifiers read the same under either setting of standard_conforming_strings; literals
  // are checked under both, since with it off backslashes in '' are escapes.
  for (bool conforming : {true, false}) {
    SCOPED_TRACE(conforming ? "standard_conforming_strings on" : "off");
    const std::string prefix = conforming ? "" : "SET standard_conforming_strings = off;\n";
    std::string make = prefix, drop;
    for (const auto& c : cases) {
      make += createRoleSQL(c.name, c.password);
      if (conforming) make += createDatabaseSQL(c.name) + revokeDatabaseSQL(c.name);
      drop += (conforming ? dropDatabaseSQL(c.name) : "") + dropRoleSQL(c.name);
    }
    auto made = pg_->Psql(make);
    ASSERT_TRUE(made.ok()) << made.out;
    std::set<std::string> roles;
    for (const auto& r : base::Split(pg_->Query("SELECT rolname FROM pg_roles"), "\n"))
      roles.insert(r);
    std::set<std::string> dbs;
    for (const auto& d : base::Split(pg_->Query("SELECT datname FROM pg_database"), "\n"))
      dbs.insert(d);
    EXPECT_TRUE(roles.contains("postgres") && dbs.contains("postgres"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(roles.contains(c.name));
      EXPECT_EQ(dbs.contains(c.name), conforming);
      EXPECT_EQ(pg_->Query(prefix + roleExistsQuery(c.name)), conforming ? "1" : "SET\n1");
      auto login = pg_->PsqlAs(c.name, c.password, conforming ? c.name : "postgres", "SELECT 1");
      EXPECT_TRUE(login.ok()) << login.out;
    }
    auto dropped = pg_->Psql(drop);
    ASSERT_TRUE(dropped.ok()) << dropped.out;
    EXPECT_EQ(pg_->Query("SELECT count(*) FROM pg_roles WHERE rolname <> 'postgres' AND rolname "
                         "NOT LIKE 'pg\\_%'"),
              "0");
  }
  EXPECT_EQ(pg_->Query(roleExistsQuery("nobody' OR '1'='1")), "");
}

TEST_F(PostgresTest, FailedProvisionTakesBackOnlyWhatItMade) {
  imagePresent();
  // A database of the app's name that was there before, with data and without a role.
  ASSERT_TRUE(pg_->Psql("CREATE DATABASE taken").ok());
  ASSERT_TRUE(pg_->Psql("CREATE TABLE keep (x int); INSERT INTO keep VALUES (42);", "taken").ok());
  const Broker b = broker();
  auto taken = b.ProvisionPostgres("taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "psql: ERROR:  database \"taken\" already exists");
  EXPECT_TRUE(databaseExists("taken"));
  EXPECT_EQ(pg_->Query("SELECT x FROM keep", "taken"), "42");
  EXPECT_FALSE(roleExists("taken")) << "the role this call made goes again";

  struct Case {
    std::string step;  // the statement that fails
    std::string app;
  };
  for (const auto& c :
       std::vector<Case>{{"CREATE DATABASE", "web"}, {"REVOKE ALL ON DATABASE", "api"}}) {
    SCOPED_TRACE(c.step);
    shim_->FailSQL("^" + c.step);
    auto failed = b.ProvisionPostgres(c.app);
    shim_->FailSQL("");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "psql: ERROR:  injected failure");
    EXPECT_FALSE(roleExists(c.app));
    EXPECT_FALSE(databaseExists(c.app));
    // Nothing is left that would block the next try.
    auto again = b.ProvisionPostgres(c.app);
    EXPECT_TRUE(again) << again.error().message;
  }
}

TEST_F(PostgresTest, AStoppedServerIsStartedAndChangedSettingsMakeItAnew) {
  imagePresent();
  const Broker b = broker();
  auto web = b.ProvisionPostgres("web");
  ASSERT_TRUE(web) << web.error().message;
  const std::string first_sha = configSHA();
  EXPECT_EQ(first_sha.size(), 16u);

  docker({"stop", "stavelin-postgres"});
  auto api = b.ProvisionPostgres("api");
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_EQ(detachedRuns().size(), 1u) << "the same container, started again";
  EXPECT_EQ(container("stavelin-postgres")["State"]["Status"], "running");
  const auto lines = dockerLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "start stavelin-postgres"), lines.end());

  // New archive settings take effect: the container is made anew on the same data volume.
  ASSERT_TRUE(secrets::Set(data_.Path(), "_stavelin", {{"WALG_S3_PREFIX", "s3://wal/pg"}}));
  auto jobs = b.ProvisionPostgres("jobs");
  ASSERT_TRUE(jobs) << jobs.error().message;
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(configSHA(), first_sha);
  // The old server was asked to shut down, with time to do so cleanly, before it was removed.
  const auto remade = dockerLines();
  auto stop = std::find(remade.begin(), remade.end(), "stop -t 60 stavelin-postgres");
  ASSERT_NE(stop, remade.end());
  EXPECT_NE(std::find(stop, remade.end(), "rm -f stavelin-postgres"), remade.end());
  EXPECT_NE(
      std::find(runs[1].begin(), runs[1].end(), "stavelin-postgres-data:/var/lib/postgresql/data"),
      runs[1].end());
  const auto env_list =
      container("stavelin-postgres")["Config"]["Env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env_list.begin(), env_list.end(), "WALG_S3_PREFIX=s3://wal/pg"),
            env_list.end());
  EXPECT_TRUE(pg_->PsqlAs("web", passwordOf(web->at("DATABASE_URL")), "web", "SELECT 1").ok());
}

TEST_F(PostgresTest, DeletingAnAppTakesItsScratchCopiesBeforeItsRole) {
  imagePresent();
  const Broker b = broker();
  // A restore and a swap leave databases that the app's role owns beside its live one; an app
  // whose name only looks like a scratch copy owns its own.
  const std::vector<std::string> owned = {"shop", "shop_restored", "shop_old_20260101-000000",
                                          "shop-old-20250101-000000"};
  struct Case {
    std::string name;
    bool keep_data;
    bool live_gone_before;  // a first try dropped the live database and then failed
  } cases[] = {{"delete", false, false}, {"retry", false, true}, {"keep data", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetCluster();
    for (const char* app : {"shop", "shop-restored"}) {
      auto made = b.ProvisionPostgres(app);
      ASSERT_TRUE(made) << made.error().message;
    }
    for (size_t i = 1; i < owned.size(); ++i) {
      ASSERT_TRUE(pg_->Psql("CREATE DATABASE " + quoteIdent(owned[i]) + " OWNER shop").ok());
    }
    if (c.live_gone_before) {
      ASSERT_TRUE(pg_->Psql("DROP DATABASE shop").ok());
    }

    auto done = b.Deprovision("shop", c.keep_data);
    ASSERT_TRUE(done) << done.error().message;
    for (const auto& db : owned) {
      SCOPED_TRACE(db);
      EXPECT_EQ(databaseExists(db), c.keep_data);
    }
    EXPECT_EQ(roleExists("shop"), c.keep_data);
    if (c.keep_data) {
      EXPECT_EQ(pg_->Query("SELECT rolcanlogin FROM pg_roles WHERE rolname = 'shop'"), "f");
    }
    EXPECT_TRUE(databaseExists("shop-restored"));
    EXPECT_TRUE(roleExists("shop-restored"));
  }
}

TEST_F(PostgresTest, ReservedNamesNeverReachTheServersOwnRoleOrDatabases) {
  imagePresent();
  const Broker b = broker();
  auto web = b.ProvisionPostgres("web");  // the server runs
  ASSERT_TRUE(web) << web.error().message;
  // An app that took such a name before it was reserved can still be deleted, either way,
  // without touching what the server keeps under it.
  for (const char* name : {"postgres", "template1", "public"}) {
    for (bool keep : {true, false}) {
      SCOPED_TRACE(std::string(name) + (keep ? " keeping data" : ""));
      auto done = b.Deprovision(name, keep);
      EXPECT_TRUE(done) << done.error().message;
      auto removed = b.Remove(name, "postgres");
      EXPECT_TRUE(removed) << removed.error().message;
    }
  }
  EXPECT_EQ(pg_->Query("SELECT rolcanlogin, rolsuper FROM pg_roles WHERE rolname = 'postgres'"),
            "t|t");
  EXPECT_TRUE(databaseExists("postgres"));
  EXPECT_TRUE(databaseExists("template1"));
  // And no service of any kind is made for one.
  for (const auto& type : servicekind::Names()) {
    SCOPED_TRACE(type);
    auto refused = b.Provision("postgres", type);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "app name \"postgres\" is reserved: it names the database superuser and its "
              "database");
  }
}

TEST_F(PostgresTest, ServerThatNeverBecomesReady) {
  imagePresent();
  shim_->SetStopped(true);  // pg_isready fails like psql
  auto env = broker().ProvisionPostgres("web");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message, "postgres did not become ready within 0s");
  size_t probes = 0;
  for (const auto& e : shim_->Execs()) probes += !e.empty() && e[0] == "pg_isready";
  EXPECT_EQ(probes, 3u);
  EXPECT_TRUE(container("stavelin-postgres").is_object()) << "the container remains";
}

TEST_F(PostgresTest, ProvisionOnADataNode) {
  dataNode("root@100.64.0.9", 100);
  // The node lacks the image: it is built here for amd64 and shipped through docker save | load.
  const std::string image_bytes(1 << 20, 'i');  // far more than a pipe holds
  rule("^save stavelin-postgres:walg$", 0, image_bytes);
  rule("^load$", 0, "Loaded image: stavelin-postgres:walg\n");
  json table = fakes_.Table("docker");
  table["record_stdin"] = true;
  fakes_.SetTable("docker", table);

  auto env = broker().Provision("web", "postgres");
  ASSERT_TRUE(env) << env.error().message;
  const std::string url = env->at("DATABASE_URL");
  const std::string password = passwordOf(url);
  EXPECT_EQ(url, "postgres://web:" + password + "@100.64.0.9:5532/web");
  EXPECT_TRUE(pg_->PsqlAs("web", password, "web", "SELECT 1").ok());

  const std::string folder = data_.Path() + "/services/postgres";
  const std::string wal = data_.Path() + "/backups/walg";
  std::vector<std::string> builds, loads;
  for (const auto& c : fakes_.Calls("docker")) {
    if (c.argv[0] == "build") builds.push_back(c.Line());
    if (c.argv[0] == "load") loads.push_back(c.stdin_text);
  }
  EXPECT_EQ(
      builds,
      (std::vector<std::string>{
          "build --platform linux/amd64 -t stavelin-postgres:walg --build-arg WALG_VERSION=v3.0.8 "
          "--build-arg WALG_RELEASE_URL=https://github.com/wal-g/wal-g/releases/download " +
          folder}));
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0] == image_bytes) << "the node got " << loads[0].size() << " bytes";
  EXPECT_FALSE(base::Exists(wal)) << "the archive folder lies on the node, not here";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "every child is reaped";

  // The node's commands all went through ssh, the load among them; the build and save did not.
  std::vector<std::string> remote;
  for (const auto& c : fakes_.Calls("ssh")) {
    EXPECT_EQ(Args(c.argv.end() - 3, c.argv.end() - 1), (Args{"--", "root@100.64.0.9"}));
    remote.push_back(c.argv.back());
  }
  EXPECT_NE(std::find(remote.begin(), remote.end(), "docker 'load'"), remote.end());
  EXPECT_NE(std::find(remote.begin(), remote.end(),
                      "docker 'run' '--rm' '--entrypoint' 'sh' '-v' '" + wal +
                          ":/walbackups' 'stavelin-postgres:walg' '-c' 'chown postgres:postgres "
                          "/walbackups && chmod "
                          "0700 /walbackups'"),
            remote.end());
  for (const auto& r : remote) EXPECT_EQ(r.find("build"), std::string::npos) << r;

  // The secrets reach the container through a private file on the node that is gone afterwards.
  const json c = container("stavelin-postgres");
  ASSERT_EQ(c["Fake"]["EnvFiles"].size(), 1u);
  const json& file = c["Fake"]["EnvFiles"][0];
  EXPECT_EQ(file["Mode"], "0600");
  EXPECT_NE(file["Text"].get<std::string>().find("POSTGRES_PASSWORD=" + adminPassword() + "\n"),
            std::string::npos);
  EXPECT_FALSE(base::Exists(file["Path"].get<std::string>()));
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  auto p = std::find(runs[0].begin(), runs[0].end(), "-p");
  ASSERT_NE(p, runs[0].end());
  EXPECT_EQ(*(p + 1), "100.64.0.9:5532:5432");
  EXPECT_FALSE(c["NetworkSettings"]["Networks"].contains("app-net-web"))
      << "apps reach a data node by its address";
  expectNotOnCommandLines(adminPassword());
  expectNotOnCommandLines(password);
}

TEST_F(PostgresTest, ImageAndStartFailures) {
  struct Case {
    std::string name;
    bool data_node;
    std::vector<json> rules;
    bool record_stdin;
    std::string want;
  };
  const std::string big(1 << 20, 'i');
  const std::vector<Case> cases = {
      {"build fails here",
       false,
       {{{"match", "^build "}, {"exit", 1}, {"stdout", "step 2/3 failed\n"}}},
       false,
       "building postgres image: exit status 1\nstep 2/3 failed"},
      {"build for the node fails",
       true,
       {{{"match", "^build "}, {"exit", 1}, {"stdout", "no amd64 emulation\n"}}},
       false,
       "building postgres image for node: exit status 1\nno amd64 emulation"},
      // The load stops reading, which also breaks the save: the load's error is the one to tell.
      {"load fails",
       true,
       {{{"match", "^build "}},
        {{"match", "^save "}, {"stdout", big}},
        {{"match", "^load$"}, {"exit", 1}, {"stderr", "no space left on device\n"}}},
       false,
       "shipping postgres image to node: exit status 1\nno space left on device"},
      {"save fails",
       true,
       {{{"match", "^build "}},
        {{"match", "^save "},
         {"exit", 1},
         {"stderr", "Error response from daemon: reference does not exist\n"}},
        {{"match", "^load$"}}},
       true,
       "docker save: exit status 1\nError response from daemon: reference does not exist"},
      {"archive folder on the node",
       true,
       {{{"match", "^image inspect"}},
        {{"match", "^run --rm"},
         {"exit", 125},
         {"stderr", "docker: Error response from daemon: mkdir /d: read-only\n"}}},
       false,
       "creating wal archive dir on node: docker: Error response from daemon: mkdir /d: read-only"},
      {"container start",
       false,
       {{{"match", "^image inspect"}},
        {{"match", "^run -d --name stavelin-postgres"},
         {"exit", 125},
         {"stderr", "docker: Conflict.\n"}}},
       false,
       "starting postgres: docker: Conflict."},
      {"shared network on the node",
       true,
       {{{"match", "^network inspect"}, {"exit", 1}},
        {{"match", "^network create"}, {"exit", 1}, {"stderr", "denied\n"}}},
       false,
       "creating docker network \"stavelin-net\": denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    ASSERT_TRUE(
        state::AddNode(dir.Path(), state::Node{.Name = "db1", .Address = "root@100.64.0.9"}));
    ASSERT_TRUE(state::SaveConfig(dir.Path(), state::Config{.DataNode = c.data_node ? "db1" : ""}));
    fakes_.SetTable("docker",
                    json{{"stateful", true}, {"rules", c.rules}, {"record_stdin", c.record_stdin}});
    auto b = NewBroker(dir.Path(), fast());
    ASSERT_TRUE(b);
    auto env = b->ProvisionPostgres("web");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message, c.want);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "every child is reaped";
  }
}

}  // namespace
}  // namespace stavelin::broker
