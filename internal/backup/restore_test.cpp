#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "internal/backup/backup.h"
#include "internal/backup/backup_internal.h"
#include "internal/backup/test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/postgres.h"
#include "internal/testkit/testkit.h"

namespace stavelin::backup {
namespace {

using testkit::FakeBin;
using testkit::TempDir;

base::Time at(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// The shared PostgreSQL is a throwaway cluster of this machine; `docker exec stavelin-postgres`
// reaches it. The app shop has its role and database as the broker makes them, with one row
// "live", and a dump of an earlier state whose row reads "backup".
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A prepared transaction is the one hold on a database that ending sessions cannot lift.
    pg_.Setting("max_prepared_transactions=2");
    ASSERT_TRUE(pg_.Start().has_value());
    fakes_.Install("docker");
    fakes_.SetTable("docker", testing::OnlyPostgresTable());
    pgdocker_.emplace(fakes_, pg_);
    fakes_.UsePath();
    testkit::WriteFile(data_.Sub("config.json"), "{}\n");
    makeApp("shop", "backup");
    dump("shop");
    ASSERT_EQ(pg_.Psql("UPDATE t SET v = 'live'", "shop").exit.code, 0);
  }

  void makeApp(const std::string& app, const std::string& row) {
    ASSERT_EQ(pg_.Psql(fmt::format("CREATE ROLE \"{0}\" LOGIN; CREATE DATABASE \"{0}\" OWNER "
                                   "\"{0}\";",
                                   app))
                  .exit.code,
              0);
    ASSERT_EQ(pg_.Psql(fmt::format("SET ROLE \"{}\"; CREATE TABLE t(v text); INSERT INTO t "
                                   "VALUES ('{}');",
                                   app, row),
                       app)
                  .exit.code,
              0);
  }
  void dump(const std::string& db) {
    base::Command c;
    c.argv = {testkit::PostgresBinDir() + "/pg_dump"};
    for (const auto& a : pg_.ConnArgs()) c.argv.push_back(a);
    c.argv.insert(c.argv.end(), {"-U", "postgres", "-Fc", "-d", db});
    auto out = base::Run(c);
    ASSERT_TRUE(out.ok()) << out.err;
    testkit::WriteFile(data_.Sub("backups/postgres/" + db + ".dump"), out.out);
  }
  std::string row(const std::string& db) { return pg_.Query("SELECT v FROM t", db); }
  bool exists(const std::string& db) {
    return pg_.Query(fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", db)) == "1";
  }
  std::string owner(const std::string& db) {
    return pg_.Query(
        fmt::format("SELECT r.rolname FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba WHERE "
                    "d.datname = '{}'",
                    db));
  }
  std::string record() { return testkit::ReadFile(data_.Sub("backups/scratch.json")); }
  // A session that sits in a query on db until it is ended.
  std::unique_ptr<testkit::Process> connect(const std::string& db) {
    std::vector<std::string> argv = {testkit::PostgresBinDir() + "/psql"};
    for (const auto& a : pg_.ConnArgs()) argv.push_back(a);
    argv.insert(argv.end(), {"-U", "postgres", "-d", db, "-c", "SELECT pg_sleep(600)"});
    auto p = std::make_unique<testkit::Process>(argv);
    EXPECT_TRUE(testkit::WaitFor([&] {
      return pg_.Query(fmt::format(
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' AND query LIKE "
                 "'%pg_sleep%' AND pid <> pg_backend_pid()",
                 db)) == "1";
    }));
    return p;
  }
  Backuper backuper() {
    Backuper b(data_.Path());
    b.Now = [this] { return now_; };
    return b;
  }

  testkit::Postgres pg_;
  FakeBin fakes_;
  std::optional<testkit::PostgresDocker> pgdocker_;
  TempDir data_;
  base::Time now_ = at("2026-12-16T10:20:30Z");
};

TEST_F(RestoreTest, RestoreReviewSwapWithConnectedClientsThenDrop) {
  Backuper b = backuper();
  std::ostringstream w;
  auto scratch = b.RestoreToScratch(w, "shop");
  ASSERT_TRUE(scratch.has_value()) << scratch.error().message << "\n" << w.str();
  EXPECT_EQ(*scratch, "shop_restored");
  EXPECT_NE(w.str().find("restore: shop restored into scratch database \"shop_restored\" — review "
                         "it, then swap manually if right\n"),
            std::string::npos)
      << w.str();
  EXPECT_EQ(row("shop_restored"), "backup");
  EXPECT_EQ(row("shop"), "live");
  EXPECT_EQ(owner("shop_restored"), "shop");
  EXPECT_EQ(record(), R"({"dbs":{"shop_restored":"2026-12-16T10:20:30Z"}})");
  EXPECT_EQ(b.ScratchDBs().value(), std::vector<std::string>{"shop_restored"});
  EXPECT_EQ(b.Databases().value(), std::vector<std::string>{"shop"});

  auto again = b.RestoreToScratch(w, "shop");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(
      again.error().message,
      "scratch database \"shop_restored\" already exists — drop it first (or rename it away)");

  // The app and someone reviewing the copy are both connected while the swap runs.
  auto app_session = connect("shop");
  auto review_session = connect("shop_restored");
  now_ = at("2026-12-17T08:09:10Z");
  std::ostringstream sw;
  ASSERT_TRUE(b.SwapRestored(sw, "shop").has_value()) << sw.str();
  EXPECT_EQ(sw.str(),
            "restore: shop is now live; previous data kept as \"shop_old_20261217-080910\" (drop "
            "it when satisfied)\n");
  EXPECT_EQ(row("shop"), "backup");
  EXPECT_EQ(row("shop_old_20261217-080910"), "live");
  EXPECT_FALSE(exists("shop_restored"));
  EXPECT_NE(app_session->Wait(), -1);
  EXPECT_NE(review_session->Wait(), -1);
  EXPECT_EQ(record(), R"({"dbs":{"shop_old_20261217-080910":"2026-12-17T08:09:10Z"}})");
  EXPECT_EQ(b.ScratchDBs().value(), std::vector<std::string>{"shop_old_20261217-080910"});

  auto none = b.SwapRestored(sw, "shop");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            "no scratch database \"shop_restored\" — restore first (backup restore shop)");

  std::ostringstream dw;
  ASSERT_TRUE(b.DropDB(dw, "shop_old_20261217-080910").has_value()) << dw.str();
  EXPECT_EQ(dw.str(), "dropped database \"shop_old_20261217-080910\"\n");
  EXPECT_FALSE(exists("shop_old_20261217-080910"));
  EXPECT_EQ(record(), R"({"dbs":{}})");
}

TEST_F(RestoreTest, SwapIsWholeOrNothingWhenTheSecondRenameFails) {
  Backuper b = backuper();
  std::ostringstream w;
  ASSERT_TRUE(b.RestoreToScratch(w, "shop").has_value()) << w.str();
  // A prepared transaction in the copy outlives every session, so renaming it fails after the
  // live database has already been renamed inside the swap.
  ASSERT_EQ(
      pg_.Psql("BEGIN; INSERT INTO t VALUES ('held'); PREPARE TRANSACTION 'hold';", "shop_restored")
          .exit.code,
      0);
  const std::string before = record();
  auto r = b.SwapRestored(w, "shop");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("swapping: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("shop_restored"), std::string::npos) << r.error().message;
  EXPECT_EQ(row("shop"), "live");
  EXPECT_TRUE(exists("shop_restored"));
  EXPECT_EQ(pg_.Query("SELECT count(*) FROM pg_database WHERE datname LIKE 'shop\\_old\\_%'"), "0");
  EXPECT_EQ(record(), before);
  ASSERT_EQ(pg_.Psql("ROLLBACK PREPARED 'hold';", "shop_restored").exit.code, 0);
}

TEST_F(RestoreTest, FailedRestoresLeaveNoScratchCopy) {
  Backuper b = backuper();
  testkit::WriteFile(data_.Sub("backups/postgres/broken.dump"), "not an archive");
  makeApp("broken", "x");
  testkit::WriteFile(data_.Sub("backups/postgres/ghost.dump"), "never made");
  struct Case {
    std::string app, want;
    bool reaches_postgres;
  };
  for (const auto& c : std::vector<Case>{
           {"blog", "no dump for \"blog\" (backup must have run with this database present)",
            false},
           {"ghost", "creating scratch database: ERROR:  role \"ghost\" does not exist", true},
           {"broken", "pg_restore: exit status 1", true},
       }) {
    SCOPED_TRACE(c.app);
    const size_t execs = pgdocker_->Execs().size();
    std::ostringstream w;
    auto r = b.RestoreToScratch(w, c.app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(pgdocker_->Execs().size() > execs, c.reaches_postgres);
    EXPECT_FALSE(exists(c.app + "_restored"));
  }
  EXPECT_FALSE(base::Exists(data_.Sub("backups/scratch.json")));

  // Without the PostgreSQL container nothing is tried, and the listings are empty.
  fakes_.SetTable(
      "docker",
      {{"rules",
        {{{"match", "^container inspect "}, {"exit", 1}, {"stderr", "Error: No such object\n"}}}}});
  std::ostringstream w;
  auto r = b.RestoreToScratch(w, "shop");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no postgres container on the services node");
  EXPECT_EQ(b.ScratchDBs().value(), std::vector<std::string>{});
  EXPECT_EQ(b.Databases().value(), std::vector<std::string>{});
}

TEST_F(RestoreTest, HostileNamesNeverReachSQL) {
  Backuper b = backuper();
  const size_t execs = pgdocker_->Execs().size();
  for (const std::string app :
       {"shop\"; DROP DATABASE shop; --", "Shop", "a/b", "x'y", "", "-x", "shop_restored"}) {
    SCOPED_TRACE(app);
    std::ostringstream w;
    auto restored = b.RestoreToScratch(w, app);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().message, "invalid app name " + base::Quote(app));
    auto swapped = b.SwapRestored(w, app);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().message, "invalid app name " + base::Quote(app));
  }
  // The longest app name whose retired copy still fits PostgreSQL's name limit restores.
  const std::string long_app(44, 'a');
  std::ostringstream w;
  auto too_long = b.RestoreToScratch(w, long_app);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message,
            fmt::format("app name \"{}\" is too long to restore beside its live database (43 "
                        "characters at most)",
                        long_app));

  // Live databases, names of apps that look like scratch copies, and anything with characters
  // outside the name rule are refused.
  for (const std::string name :
       {"shop", "shop-restored", "my-old-blog", "pitr_probe", "SHOP_restored", "shop_old_",
        "x\"_restored", "shop_restored\"; DROP DATABASE shop; --", "_restored", "a_b_restored"}) {
    SCOPED_TRACE(name);
    auto r = b.DropDB(w, name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              fmt::format("refusing to drop {} — only <app>_restored and <app>_old_* databases "
                          "can be dropped this way",
                          base::Quote(name)));
  }
  EXPECT_EQ(pgdocker_->Execs().size(), execs);
  EXPECT_TRUE(exists("shop"));
}

// Apps may be named like the scratch copies of the earlier form (my-old-blog, shop-restored):
// their live databases are never listed, pruned or dropped as scratch. Names of that form count
// as scratch only where the record holds them, from restores made before the current names.
TEST_F(RestoreTest, ScratchListingAndPruningSpareLiveLookAlikes) {
  for (const std::string app :
       {"my-old-blog", "shop-restored", "web-restored", "api-old-20261101-000000", "shop_restored",
        "blog_old_20261209-102030", "blog_old_x"}) {
    ASSERT_EQ(pg_.Psql(fmt::format("CREATE DATABASE \"{}\";", app)).exit.code, 0) << app;
  }
  ASSERT_EQ(pg_.Psql("CREATE DATABASE pitr_probe;").exit.code, 0);
  // web-restored was made by a restore of the earlier form; gone-restored no longer exists.
  testkit::WriteFile(data_.Sub("backups/scratch.json"),
                     R"({"dbs":{"blog_old_20261209-102030":"2026-12-09T10:20:30Z",)"
                     R"("web-restored":"2026-12-01T00:00:00Z",)"
                     R"("gone-restored":"2026-12-01T00:00:00Z"}})");
  Backuper b = backuper();
  EXPECT_EQ(b.ScratchDBs().value(),
            (std::vector<std::string>{"blog_old_20261209-102030", "blog_old_x", "shop_restored",
                                      "web-restored"}));
  EXPECT_EQ(b.Databases().value(),
            (std::vector<std::string>{"api-old-20261101-000000", "my-old-blog", "pitr_probe",
                                      "shop", "shop-restored"}));

  // Seven days after the swap of blog_old_20261209-102030 was recorded, and fifteen after
  // web-restored was; shop_restored and blog_old_x are seen for the first time.
  now_ = at("2026-12-16T10:20:30Z");
  std::ostringstream w;
  b.PruneScratch(w, std::chrono::days(7));
  EXPECT_EQ(w.str(),
            "dropped database \"blog_old_20261209-102030\"\n"
            "backup: pruned scratch database \"blog_old_20261209-102030\" (age 7d, kept by a "
            "swap, never dropped)\n"
            "dropped database \"web-restored\"\n"
            "backup: pruned scratch database \"web-restored\" (age 15d, never swapped or "
            "dropped)\n");
  EXPECT_EQ(record(), R"({"dbs":{"blog_old_x":"2026-12-16T10:20:30Z",)"
                      R"("shop_restored":"2026-12-16T10:20:30Z"}})");
  for (const std::string live :
       {"my-old-blog", "shop-restored", "api-old-20261101-000000", "pitr_probe", "shop"}) {
    EXPECT_TRUE(exists(live)) << live;
  }

  // A day short of seven days nothing goes; at seven days since the first sighting both do.
  now_ = at("2026-12-22T10:20:30Z");
  std::ostringstream early;
  b.PruneScratch(early, std::chrono::days(7));
  EXPECT_EQ(early.str(), "");
  now_ = at("2026-12-23T10:20:30Z");
  std::ostringstream late;
  b.PruneScratch(late, std::chrono::days(7));
  EXPECT_NE(late.str().find("pruned scratch database \"blog_old_x\" (age 7d"), std::string::npos)
      << late.str();
  EXPECT_NE(late.str().find("pruned scratch database \"shop_restored\" (age 7d"),
            std::string::npos);
  EXPECT_EQ(record(), R"({"dbs":{}})");
  EXPECT_EQ(b.ScratchDBs().value(), std::vector<std::string>{});
}

// A copy restored under the earlier name, before the current names, is still swapped live.
TEST_F(RestoreTest, SwapTakesACopyOfTheEarlierNameThatTheRecordHolds) {
  ASSERT_EQ(pg_.Psql("CREATE DATABASE \"shop-restored\" OWNER shop;").exit.code, 0);
  ASSERT_EQ(pg_.Psql("CREATE TABLE t(v text); INSERT INTO t VALUES ('earlier');", "shop-restored")
                .exit.code,
            0);
  Backuper b = backuper();
  std::ostringstream w;
  // Unrecorded, it is an app's live database and stays out of the swap.
  auto r = b.SwapRestored(w, "shop");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "no scratch database \"shop_restored\" — restore first (backup restore shop)");

  testkit::WriteFile(data_.Sub("backups/scratch.json"),
                     R"({"dbs":{"shop-restored":"2026-12-15T00:00:00Z"}})");
  ASSERT_TRUE(b.SwapRestored(w, "shop").has_value()) << w.str();
  EXPECT_EQ(row("shop"), "earlier");
  EXPECT_EQ(row("shop_old_20261216-102030"), "live");
  EXPECT_FALSE(exists("shop-restored"));
  EXPECT_EQ(record(), R"({"dbs":{"shop_old_20261216-102030":"2026-12-16T10:20:30Z"}})");
}

// A name of the earlier form that the record holds may since have become an app's database (the
// app that owned the copy was deleted, and an app took the copy's name), or a stored app may
// point at a copy by hand: such a database is an app's data, never scratch, whatever the record
// says. Nothing lists, drops, prunes or swaps it, and the record forgets it.
TEST_F(RestoreTest, AStoredAppsDatabaseIsNeverScratchWhateverTheRecordSays) {
  // x-restored is an app with a database of its own.
  makeApp("x-restored", "its own");
  testkit::WriteFile(data_.Sub("repos/x-restored.git/HEAD"), "ref: refs/heads/main\n");
  // reader shares the service of y-restored, whose app went with its data kept.
  makeApp("y-restored", "shared");
  testkit::WriteFile(data_.Sub("repos/reader.git/HEAD"), "ref: refs/heads/main\n");
  testkit::WriteFile(data_.Sub("apps/reader.json"),
                     R"({"serviceFrom":{"postgres":"y-restored"}})"
                     "\n",
                     0600);
  // shop was pointed at the data a swap kept.
  ASSERT_EQ(pg_.Psql("CREATE DATABASE \"shop_old_20261201-000000\" OWNER shop;").exit.code, 0);
  testkit::WriteFile(data_.Sub("repos/shop.git/HEAD"), "ref: refs/heads/main\n");
  ASSERT_TRUE(secrets::Set(data_.Path(), "shop",
                           {{"DATABASE_URL",
                             "postgres://shop:pw@stavelin-postgres:5432/shop_old_20261201-000000"
                             "?sslmode=disable"}}));
  testkit::WriteFile(
      data_.Sub("backups/scratch.json"),
      R"({"dbs":{"shop_old_20261201-000000":"2026-12-01T00:00:00Z",)"
      R"("x-restored":"2025-05-30T00:00:00Z","y-restored":"2025-05-30T00:00:00Z"}})");
  Backuper b = backuper();
  EXPECT_EQ(b.ScratchDBs().value(), std::vector<std::string>{});
  EXPECT_EQ(b.Databases().value(), (std::vector<std::string>{"shop", "shop_old_20261201-000000",
                                                             "x-restored", "y-restored"}));

  struct Case {
    std::string db, app;
  };
  const std::vector<Case> cases = {
      {"x-restored", "x-restored"}, {"y-restored", "reader"}, {"shop_old_20261201-000000", "shop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    std::ostringstream w;
    auto dropped = b.DropDB(w, c.db);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().message,
              fmt::format("refusing to drop \"{}\" — app \"{}\" uses it", c.db, c.app));
  }
  // The swap of x would find the copy of the earlier name that the record holds.
  std::ostringstream w;
  auto swapped = b.SwapRestored(w, "x");
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().message,
            "refusing to swap in \"x-restored\" — app \"x-restored\" uses it");

  std::ostringstream pw;
  b.PruneScratch(pw, std::chrono::days(7));
  EXPECT_EQ(pw.str(),
            "backup: not pruning \"shop_old_20261201-000000\" — app \"shop\" uses it\n"
            "backup: not pruning \"x-restored\" — app \"x-restored\" uses it\n"
            "backup: not pruning \"y-restored\" — app \"reader\" uses it\n");
  EXPECT_EQ(record(), R"({"dbs":{}})");
  EXPECT_EQ(row("x-restored"), "its own");
  EXPECT_EQ(row("y-restored"), "shared");
  EXPECT_TRUE(exists("shop_old_20261201-000000"));
  // Once the record no longer holds it, a name of the earlier form is no scratch copy at all.
  auto refused = b.DropDB(w, "y-restored");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("refusing to drop \"y-restored\" — only "))
      << refused.error().message;
}

// A record names a database only while the database is there: whatever road it went by, its note
// goes, so a later database of the name (a new app's) is never taken for the copy it meant.
TEST_F(RestoreTest, ARecordGoesWithItsDatabase) {
  Backuper b = backuper();
  std::ostringstream w;
  ASSERT_TRUE(b.RestoreToScratch(w, "shop").has_value()) << w.str();
  // A restore of the earlier form, and a note whose database went by hand.
  ASSERT_EQ(pg_.Psql("CREATE DATABASE \"shop-restored\" OWNER shop;").exit.code, 0);
  makeApp("blog", "blog");
  testkit::WriteFile(data_.Sub("backups/scratch.json"),
                     R"({"dbs":{"gone-restored":"2026-12-01T00:00:00Z",)"
                     R"("shop-restored":"2026-12-01T00:00:00Z",)"
                     R"("shop_restored":"2026-12-16T10:20:30Z"}})");

  // Deleting the app drops every database its role owns, and the record forgets them; what the
  // deletion left (blog's) stays.
  ASSERT_TRUE(TearDownServices(data_.Path(), "shop", false).has_value());
  EXPECT_FALSE(exists("shop_restored"));
  EXPECT_FALSE(exists("shop-restored"));
  EXPECT_TRUE(exists("blog"));
  EXPECT_EQ(record(), R"({"dbs":{}})");

  // So does the removal of an app's PostgreSQL.
  ASSERT_EQ(pg_.Psql("CREATE DATABASE blog_restored OWNER blog;").exit.code, 0);
  testkit::WriteFile(data_.Sub("backups/scratch.json"),
                     R"({"dbs":{"blog_restored":"2026-12-01T00:00:00Z"}})");
  auto broker = broker::NewBroker(data_.Path());
  ASSERT_TRUE(broker.has_value()) << broker.error().message;
  auto keys = RemoveService(*broker, "blog", "postgres");
  ASSERT_TRUE(keys.has_value()) << keys.error().message;
  EXPECT_EQ(*keys, std::vector<std::string>{"DATABASE_URL"});
  EXPECT_FALSE(exists("blog_restored"));
  EXPECT_EQ(record(), R"({"dbs":{}})");

  // A note of a database gone by another road is cleared by the next prune, also when no scratch
  // database is left to prune.
  testkit::WriteFile(data_.Sub("backups/scratch.json"),
                     R"({"dbs":{"gone-restored":"2026-12-01T00:00:00Z"}})");
  std::ostringstream pw;
  b.PruneScratch(pw, std::chrono::days(7));
  EXPECT_EQ(pw.str(), "");
  EXPECT_EQ(record(), R"({"dbs":{}})");
}

// A copy that a swap under a clock running 400 days behind kept is not 400 days old: it ages
// from when this system first recorded it, and the swap came after the restore that the record
// dates. A note in the future (a clock that ran ahead) counts as now. The prune says what each
// copy was.
TEST_F(RestoreTest, AKeptCopyAgesFromItsRecordWhateverTheClockOfTheSwap) {
  makeApp("blog", "blog");
  ASSERT_EQ(pg_.Psql("CREATE DATABASE blog_restored OWNER blog;").exit.code, 0);
  testkit::WriteFile(data_.Sub("backups/scratch.json"),
                     R"({"dbs":{"blog_restored":"2027-12-16T10:20:30Z"}})");
  const base::Time restored_at = now_;
  Backuper b = backuper();
  std::ostringstream w;
  ASSERT_TRUE(b.RestoreToScratch(w, "shop").has_value()) << w.str();
  now_ = restored_at + std::chrono::minutes(5) - std::chrono::days(400);
  ASSERT_TRUE(b.SwapRestored(w, "shop").has_value()) << w.str();
  const std::string kept = "shop_old_20251111-102530";
  ASSERT_NE(w.str().find("previous data kept as \"" + kept + "\""), std::string::npos) << w.str();
  EXPECT_EQ(record(), R"({"dbs":{"blog_restored":"2027-12-16T10:20:30Z",)"
                      R"("shop_old_20251111-102530":"2026-12-16T10:20:30Z"}})");

  auto pruneAt = [&](std::chrono::hours after) {
    now_ = restored_at + after;
    std::ostringstream pw;
    b.PruneScratch(pw, std::chrono::days(7));
    return pw.str();
  };
  EXPECT_EQ(pruneAt(std::chrono::days(1)),
            "backup: the record of \"blog_restored\" (2027-12-16T10:20:30Z) lies after now "
            "(2026-12-17T10:20:30Z); counting from now\n");
  EXPECT_TRUE(exists(kept));
  EXPECT_EQ(record(), R"({"dbs":{"blog_restored":"2026-12-17T10:20:30Z",)"
                      R"("shop_old_20251111-102530":"2026-12-16T10:20:30Z"}})");
  EXPECT_EQ(pruneAt(std::chrono::days(7)),
            "dropped database \"shop_old_20251111-102530\"\n"
            "backup: pruned scratch database \"shop_old_20251111-102530\" (age 7d, kept by a "
            "swap, never dropped)\n");
  EXPECT_EQ(pruneAt(std::chrono::days(8)),
            "dropped database \"blog_restored\"\n"
            "backup: pruned scratch database \"blog_restored\" (age 7d, never swapped or "
            "dropped)\n");
  EXPECT_EQ(record(), R"({"dbs":{}})");
  EXPECT_EQ(row("shop"), "backup");
}

// The record alone tells copies of the earlier form from apps' databases: one that cannot be
// read stops every step that needs it with an error that names the file, before any database is
// dropped, pruned or swapped. Nothing writes over it either, which would lose what it holds: its
// bytes are left as they are for the administrator to mend.
TEST_F(RestoreTest, AnUnreadableRecordStopsWhatNeedsItAndIsLeftAsItIs) {
  Backuper b = backuper();
  std::ostringstream made;
  ASSERT_TRUE(b.RestoreToScratch(made, "shop").has_value()) << made.str();
  const std::string path = data_.Sub("backups/scratch.json");
  // standing is what stands at the record's place: its bytes, or that it is a folder.
  auto standing = [&] {
    return base::IsDir(path) ? std::string("(folder)") : testkit::ReadFile(path);
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON",
       [&] { testkit::WriteFile(path, R"({"dbs":{"shop_restored":"2026-12-16T10:2)", 0600); },
       path + ": parse error at line 1, column "},
      {"a wrong type", [&] { testkit::WriteFile(path, R"({"dbs":["shop_restored"]})", 0600); },
       path + ": json: cannot unmarshal "},
      {"a folder", [&] { ASSERT_TRUE(base::MkdirAll(path, 0700).has_value()); },
       "read " + path + ": "},
  };
  auto failsNamingIt = [&](const std::string& step, const auto& r, const std::string& want) {
    SCOPED_TRACE(step);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(path).has_value());
    c.damage();
    const std::string damaged = standing();
    failsNamingIt("scratch listing", b.ScratchDBs(), c.error);
    failsNamingIt("live listing", b.Databases(), c.error);
    std::ostringstream w;
    failsNamingIt("drop", b.DropDB(w, "shop_restored"), c.error);
    failsNamingIt("swap", b.SwapRestored(w, "shop"), c.error);
    failsNamingIt("forgetting gone databases", b.ForgetGoneScratch(), c.error);
    EXPECT_EQ(w.str(), "");
    // The prune never fails; it says what stopped it. Even at an age of nothing, no copy goes.
    std::ostringstream pw;
    b.PruneScratch(pw, std::chrono::seconds(0));
    EXPECT_TRUE(pw.str().starts_with("backup: scratch databases not pruned: " + c.error))
        << pw.str();
    // An app's deletion reports the record that still names its databases.
    makeApp("blog", "blog");
    failsNamingIt(
        "deletion", TearDownServices(data_.Path(), "blog", false),
        "services removed, but the scratch record still names their databases: " + c.error);
    EXPECT_FALSE(exists("blog"));
    // What notes a copy, or forgets one, leaves the record as it is.
    b.RecordScratch("blog_restored");
    b.ForgetScratch("shop_restored");

    EXPECT_EQ(standing(), damaged);
    EXPECT_TRUE(exists("shop_restored"));
    EXPECT_EQ(row("shop_restored"), "backup");
    EXPECT_EQ(row("shop"), "live");
  }
}

TEST(ScratchAgeTest, FromTheRecordOrTheFirstSighting) {
  const base::Time now = at("2026-12-16T00:00:00Z");
  scratchState st;
  st.DBs["shop_restored"] = at("2026-12-10T00:00:00Z");
  st.DBs["shop_old_20261215-000000"] = at("2026-11-01T00:00:00Z");
  st.DBs["blog_restored"] = at("2027-01-01T00:00:00Z");
  struct Case {
    std::string name;
    std::chrono::hours want;
  };
  for (const auto& c : std::vector<Case>{
           {"shop_restored", std::chrono::hours(6 * 24)},
           // The record, not the stamp the swap's clock wrote.
           {"shop_old_20261215-000000", std::chrono::hours(45 * 24)},
           // Unrecorded: from now on, whatever its stamp says.
           {"web-old-20261201-120000", std::chrono::hours(0)},
           {"web_old_20991301-000000", std::chrono::hours(0)},
           // A note in the future counts as now.
           {"blog_restored", std::chrono::hours(0)},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scratchAge(st, c.name, now), c.want);
  }
  EXPECT_EQ(st.DBs.at("web-old-20261201-120000"), now);
  EXPECT_EQ(st.DBs.at("blog_restored"), now);
}

TEST(ScratchRecordTest, UrlDatabase) {
  struct Case {
    std::string url, want;
  };
  for (const auto& c : std::vector<Case>{
           {"postgres://shop:pw@stavelin-postgres:5432/shop", "shop"},
           {"postgresql://u:p@10.0.0.2:5433/shop_old_20261201-000000?sslmode=require",
            "shop_old_20261201-000000"},
           {"postgres://u:p@h/my%2Dblog#x", "my-blog"},
           {"postgres://u:p@h:5432", ""},
           {"shop", ""},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlDatabase(c.url), c.want);
  }
}

}  // namespace
}  // namespace stavelin::backup
