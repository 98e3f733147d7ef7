// Moving a database between two real PostgreSQL servers: the control node's and the data node's
// stavelin-postgres are two throwaway clusters, the dump is piped from one into the other.
#include <memory>

#include "internal/broker/test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/postgres.h"

namespace stavelin::broker {
namespace {

class MigrateTest : public BrokerFixture {
 protected:
  static void SetUpTestSuite() {
    for (auto* pg : {&ctl_, &node_}) {
      *pg = std::make_unique<testkit::Postgres>();
      if (auto started = (*pg)->Start(); !started) {
        start_error_ = started.error().message;
        pg->reset();
      }
    }
  }
  static void TearDownTestSuite() {
    ctl_.reset();
    node_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(ctl_ && node_) << start_error_;
    BrokerFixture::SetUp();
    for (auto* pg : {ctl_.get(), node_.get()}) reset(*pg);
    routeDocker();
    rule("^image inspect stavelin-postgres:walg$", 0, "[{}]\n");
    dataNode(std::string("root@") + kNodeIP);
    // The source's server exists on the control node.
    docker({"run", "-d", "--name", "stavelin-postgres", "stavelin-postgres:walg"});
  }

  // routeDocker sends the PostgreSQL programs of `docker exec stavelin-postgres` to the control
  // node's cluster, or to the data node's when the call arrives through ssh. docker passes an
  // "-e NAME" on from its own environment; here the program inherits that environment itself.
  void routeDocker() {
    const std::string bin = fakes_.BinDir();
    ctl_shim_ = std::make_unique<testkit::PostgresDocker>(fakes_, *ctl_);
    ASSERT_TRUE(base::Rename(bin + "/docker", bin + "/docker.ctl"));
    node_shim_ = std::make_unique<testkit::PostgresDocker>(fakes_, *node_);
    ASSERT_TRUE(base::Rename(bin + "/docker", bin + "/docker.node"));
    testkit::WriteFile(bin + "/docker",
                       "#!/bin/sh\n"
                       "target=" +
                           base::ShellQuote(bin + "/docker.ctl") +
                           "\n"
                           "[ -n \"$ON_NODE\" ] && target=" +
                           base::ShellQuote(bin + "/docker.node") +
                           "\n"
                           "if [ \"$1\" = exec ]; then\n"
                           "  skip=\n"
                           "  for a; do shift\n"
                           "    if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                           "    case \"$a\" in -e) skip=1; continue ;; esac\n"
                           "    set -- \"$@\" \"$a\"\n"
                           "  done\n"
                           "fi\n"
                           "exec \"$target\" \"$@\"\n",
                       0755);
    ASSERT_TRUE(base::Rename(bin + "/ssh", bin + "/ssh.local"));
    testkit::WriteFile(
        bin + "/ssh",
        "#!/bin/sh\nON_NODE=1 exec " + base::ShellQuote(bin + "/ssh.local") + " \"$@\"\n", 0755);
  }

  static void reset(const testkit::Postgres& pg) {
    std::string sql = "DROP TABLE IF EXISTS items;\n";
    auto done = pg.Psql(sql, "template1");
    ASSERT_TRUE(done.ok()) << done.out;
    sql.clear();
    for (const auto& db : base::Split(pg.Query("SELECT datname FROM pg_database WHERE NOT "
                                               "datistemplate AND datname <> 'postgres'"),
                                      "\n")) {
      if (!db.empty()) sql += "DROP DATABASE " + quoteIdent(db) + " WITH (FORCE);\n";
    }
    for (const auto& role : base::Split(pg.Query("SELECT rolname FROM pg_roles WHERE rolname <> "
                                                 "'postgres' AND rolname NOT LIKE 'pg\\_%'"),
                                        "\n")) {
      if (!role.empty()) sql += "DROP ROLE " + quoteIdent(role) + ";\n";
    }
    if (sql.empty()) return;
    done = pg.Psql(sql);
    ASSERT_TRUE(done.ok()) << done.out;
  }

  // seed gives the app a database of its own on the control node's server, with rows enough to
  // fill every pipe buffer on the way when asked.
  void seed(int rows) {
    auto made =
        ctl_->Psql("CREATE ROLE web LOGIN PASSWORD 'old-pw';\nCREATE DATABASE web OWNER web;\n");
    ASSERT_TRUE(made.ok()) << made.out;
    auto filled = ctl_->PsqlAs(
        "web", "old-pw", "web",
        fmt::format("CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL);\n"
                    "INSERT INTO items (name) SELECT 'item ' || g || ' ' || md5(g::text) FROM "
                    "generate_series(1, {}) g;\n"
                    "DELETE FROM items WHERE id = 2;\n"
                    "CREATE SEQUENCE invoice_no START 1000;\n"
                    "SELECT nextval('invoice_no'), nextval('invoice_no');\n",
                    rows));
    ASSERT_TRUE(filled.ok()) << filled.out;
    ASSERT_TRUE(
        secrets::Set(data_.Path(), "web",
                     {{"DATABASE_URL", "postgres://web:old-pw@stavelin-postgres:5432/web"}}));
  }

  static std::string passwordOf(const std::string& url) {
    const auto start = url.find(':', std::string("postgres://").size()) + 1;
    return url.substr(start, url.find('@') - start);
  }

  bool exists(const testkit::Postgres& pg, const std::string& what, const std::string& name) {
    const std::string q = what == "role" ? "SELECT count(*) FROM pg_roles WHERE rolname = "
                                         : "SELECT count(*) FROM pg_database WHERE datname = ";
    return pg.Query(q + quoteLiteral(name)) == "1";
  }

  static std::unique_ptr<testkit::Postgres> ctl_, node_;
  static std::string start_error_;
  std::unique_ptr<testkit::PostgresDocker> ctl_shim_, node_shim_;
};

std::unique_ptr<testkit::Postgres> MigrateTest::ctl_;
std::unique_ptr<testkit::Postgres> MigrateTest::node_;
std::string MigrateTest::start_error_;

TEST_F(MigrateTest, DataRolesAndSequencesArriveOnTheDataNode) {
  seed(50);
  auto env = broker().MigratePostgres("web", "local");
  ASSERT_TRUE(env) << env.error().message;
  const std::string url = env->at("DATABASE_URL");
  const std::string password = passwordOf(url);
  EXPECT_EQ(url, fmt::format("postgres://web:{}@{}:5432/web", password, kNodeIP));

  // The new database answers the app's new password and holds what the old one held, owned by
  // the app's role there.
  auto rows = node_->PsqlAs("web", password, "web",
                            "INSERT INTO items (name) VALUES ('after');\n"
                            "SELECT count(*), max(id) FROM items;\n"
                            "SELECT nextval('invoice_no');\n");
  ASSERT_TRUE(rows.ok()) << rows.out;
  EXPECT_NE(rows.out.find("50 |  51"), std::string::npos) << rows.out;  // 49 rows + 1, id 51
  EXPECT_NE(rows.out.find("1002"), std::string::npos) << rows.out;
  EXPECT_EQ(node_->Query("SELECT tableowner FROM pg_tables WHERE tablename = 'items'", "web"),
            "web");
  // The source is as it was.
  EXPECT_EQ(ctl_->Query("SELECT count(*) FROM items", "web"), "49");

  // The password went through no command line, neither the dump's nor the restore's.
  expectNotOnCommandLines(password);
  for (const auto* shim : {ctl_shim_.get(), node_shim_.get()}) {
    for (const auto& exec : shim->Execs())
      for (const auto& a : exec) EXPECT_EQ(a.find(password), std::string::npos) << a;
  }
}

TEST_F(MigrateTest, ARestoreThatStopsEarlyIsReportedAndTakenBack) {
  // The target's new databases start with a table of the dump's name, so the restore stops at
  // its first statement while the dump still has megabytes to write.
  seed(40000);
  auto clash = node_->Psql("CREATE TABLE items (x int);", "template1");
  ASSERT_TRUE(clash.ok()) << clash.out;

  auto env = broker().MigratePostgres("web", "local");
  ASSERT_FALSE(env);
  const std::string& msg = env.error().message;
  EXPECT_TRUE(msg.starts_with(
      "restoring dump (the partial database was removed again; the source is untouched): "))
      << msg;
  EXPECT_NE(msg.find("relation \"items\" already exists"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("dumping"), std::string::npos) << msg;
  // Nothing of the attempt is left on the target, so a retry can go ahead.
  EXPECT_FALSE(exists(*node_, "database", "web"));
  EXPECT_FALSE(exists(*node_, "role", "web"));

  clash = node_->Psql("DROP TABLE items;", "template1");
  ASSERT_TRUE(clash.ok()) << clash.out;
  auto retry = broker().MigratePostgres("web", "local");
  ASSERT_TRUE(retry) << retry.error().message;
  EXPECT_EQ(node_->Query("SELECT count(*) FROM items", "web"), "39999");
}

TEST_F(MigrateTest, AFailedDumpIsReportedAndTakenBack) {
  // The source's server has no database of the app.
  auto env = broker().MigratePostgres("web", "local");
  ASSERT_FALSE(env);
  EXPECT_TRUE(env.error().message.starts_with("dumping from local: ")) << env.error().message;
  EXPECT_NE(env.error().message.find("\"web\" does not exist"), std::string::npos)
      << env.error().message;
  EXPECT_FALSE(exists(*node_, "database", "web"));
  EXPECT_FALSE(exists(*node_, "role", "web"));
}

TEST_F(MigrateTest, DeprovisionDropsOrLocksTheDatabase) {
  // Services on the control node, where the app's database lives.
  configure(state::Config{});
  seed(3);
  auto conn = ctl_->PsqlAs("web", "old-pw", "web", "SELECT 1");
  ASSERT_TRUE(conn.ok()) << conn.out;

  ASSERT_TRUE(broker().Deprovision("web", true));
  EXPECT_TRUE(exists(*ctl_, "database", "web"));
  EXPECT_EQ(ctl_->Query("SELECT rolcanlogin FROM pg_roles WHERE rolname = 'web'"), "f");
  auto refused = ctl_->PsqlAs("web", "old-pw", "web", "SELECT 1");
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.out.find("is not permitted to log in"), std::string::npos) << refused.out;

  ASSERT_TRUE(broker().Deprovision("web", false));
  EXPECT_FALSE(exists(*ctl_, "database", "web"));
  EXPECT_FALSE(exists(*ctl_, "role", "web"));
}

}  // namespace
}  // namespace stavelin::broker
