// Backing services and backups on a real Docker engine: PostgreSQL and Redis provisioned by the
// real executable, reached from a container on the app's network, WAL archiving, and backup
// runs into a restic folder repository. scripts/with-dockerd.sh starts the engine and
// scripts/service-images.sh makes the images the daemon runs (PostgreSQL 15 with a wal-g
// stand-in, Redis 7 and restic from Debian); nothing is pulled. Traffic goes only to the
// containers the run makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "cmd/stavelin/testing/engine_test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/secrets/reserved.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kApp = "shop";
constexpr const char* kImage = "stavelin-postgres:walg";
// The ps watch: at most this many looks, this far apart, never longer than the limit.
constexpr int kPsMaxLooks = 20000;
constexpr auto kPsPause = 50ms;
constexpr auto kPsLimit = 600s;

using enginetest::Docker;
using enginetest::EnvVar;

json inspect(const std::string& name) {
  auto out = Docker({"inspect", name});
  if (!out.ok()) return json();
  auto parsed = json::parse(out.out, nullptr, false);
  return parsed.is_array() && !parsed.empty() ? parsed[0] : json();
}

std::string trimmed(const base::Outcome& o) { return std::string(base::TrimSpace(o.out)); }

// superSQL runs SQL as the superuser inside the shared server, tuples only.
base::Outcome superSQL(const std::string& db, const std::string& sql) {
  return Docker({"exec", "stavelin-postgres", "psql", "-U", "postgres", "-d", db, "-tAc", sql});
}

// processArgs is the argument list of every process on the host, its words joined by blanks as
// ps prints them, read from /proc: a look costs a few milliseconds of the processor, where
// starting ps for it cost some 80.
std::vector<std::string> processArgs() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string args = testkit::ReadFile(it->path().string() + "/cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    while (!args.empty() && args.back() == ' ') args.pop_back();
    if (!args.empty()) lines.push_back(std::move(args));
  }
  return lines;
}

// PsWatch looks at every process's argument list on the host, again and again, from its making
// until Stop, and keeps every distinct line it saw.
class PsWatch {
 public:
  PsWatch() {
    thread_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + kPsLimit;
      for (int i = 0; i < kPsMaxLooks && !stop_ && std::chrono::steady_clock::now() < deadline;
           ++i) {
        auto lines = processArgs();
        {
          std::lock_guard lock(mu_);
          for (auto& line : lines) lines_.insert(std::move(line));
          ++looks_;
        }
        std::this_thread::sleep_for(kPsPause);
      }
    });
  }
  ~PsWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Showing lists the lines that hold secret.
  [[nodiscard]] std::string Showing(const std::string& secret) {
    std::lock_guard lock(mu_);
    std::string found;
    for (const auto& line : lines_) {
      if (!secret.empty() && line.find(secret) != std::string::npos) found += line + "\n";
    }
    return found;
  }
  [[nodiscard]] int Looks() {
    std::lock_guard lock(mu_);
    return looks_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards lines_ and looks_
  std::set<std::string> lines_;
  int looks_ = 0;
  std::thread thread_;
};

// urlPart takes one group of a URL pattern from a value.
std::string urlPart(const std::string& url, const std::string& pattern, int group) {
  std::smatch m;
  if (!std::regex_match(url, m, std::regex(pattern))) return "";
  return m[group].str();
}

std::string match1(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)) || m.size() < 2) return "";
  return m[1].str();
}

constexpr const char* kClient = "stavelin-test-client";

const char* const kDatabaseURL = R"(postgres://shop:([0-9a-f]{48})@stavelin-postgres:5432/shop)";
const char* const kRedisURL = R"(redis://default:([0-9a-f]{48})@stavelin-redis-shop:6379/0)";

class ServicesEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(EnvVar("DOCKER_HOST").empty() || EnvVar("STAVELIN_TEST_SERVICE_IMAGES").empty())
        << "these tests need their own engine and the service images: run them under "
           "scripts/with-dockerd.sh scripts/service-images.sh";
    useEngine();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Docker({"image", "inspect", kImage}).ok()) << "no " << kImage;
    clean();
    data_ = dir_.Sub("data");
    ASSERT_TRUE(base::MkdirAll(data_, 0700));
    state::Config cfg;
    cfg.APIPort = testkit::FreePort();
    cfg.BackupHour = -1;
    ASSERT_TRUE(state::SaveConfig(data_, cfg));
    auto created = stavelin({"apps", "create", "-data", data_, kApp});
    ASSERT_TRUE(created.ok()) << created.out;
  }
  void TearDown() override {
    if (engine_lock_.Held()) clean();
  }

  // useEngine points this case, and every program it starts, at an engine of its own. The cases
  // share fixed names on an engine (the one database server and its volume), so the engine tier
  // gives each running case one of the engines that scripts/with-dockerd.sh started (ctest's
  // resource "services", slot n being the n-th of STAVELIN_TEST_DOCKER_HOSTS); without that, the
  // case takes DOCKER_HOST's. A lock on the engine keeps two cases apart also when ctest hands
  // out nothing, as in a run by hand.
  void useEngine() {
    std::string host;
    ASSERT_NO_FATAL_FAILURE(
        enginetest::TakeEngine("services", EnvVar("DOCKER_HOST"), host, engine_lock_));
    ASSERT_EQ(::setenv("DOCKER_HOST", host.c_str(), 1), 0);
  }

  // clean removes what a run of these tests makes on the engine, also a failed run's: the
  // services (every managed container named stavelin-*), the drill and test containers, the
  // database volume and the app's network. The push-road tests run beside these on the same
  // engine, so their apps' containers and the shared network stavelin-net stay.
  static void clean() {
    auto names =
        Docker({"ps", "-a", "--filter", "label=stavelin.managed=true", "--format", "{{.Names}}"});
    std::vector<std::string> gone;
    for (auto& name : base::Fields(names.out)) {
      if (name.starts_with("stavelin-")) gone.push_back(std::move(name));
    }
    for (const char* name :
         {"stavelin-pitr-verify", "stavelin-pg-verify", "stavelin-test-session", kClient}) {
      gone.push_back(name);
    }
    for (const auto& id : gone) (void)Docker({"rm", "-f", "-v", id});  // absent ones are fine
    (void)Docker({"volume", "rm", "-f", "stavelin-postgres-data"});
    (void)Docker({"network", "rm", "app-net-shop"});
  }

  base::Outcome stavelin(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), testkit::StavelinBin());
    base::Command cmd{.argv = std::move(args), .combined = true, .timeout = 600s};
    if (!input.empty()) cmd.stdin_text = input;
    return base::Run(cmd);
  }

  std::map<std::string, std::string> appEnv() {
    auto got = secrets::Get(data_, kApp);
    return got ? *got : std::map<std::string, std::string>{};
  }

  // inNetwork runs a shell line in a container of the service image on a network: on the app's
  // network a client container kept for the test (an exec costs a fraction of a new
  // container), elsewhere a throwaway one. The values of env reach it by name only, never on a
  // command line.
  base::Outcome inNetwork(const std::string& network, const std::string& line,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& input = "") {
    std::vector<std::string> argv{"docker", "exec", "-i"};
    if (network == "app-net-shop") {
      if (trimmed(Docker({"inspect", "-f", "{{.State.Running}}", kClient})) != "true") {
        (void)Docker({"rm", "-f", kClient});  // a stopped one is made anew
        auto made = Docker({"run", "-d", "--name", kClient, "--network", network, "--entrypoint",
                            "sleep", kImage, "infinity"});
        if (!made.ok()) return made;
      }
    } else {
      argv = {"docker", "run", "--rm", "-i", "--network", network, "--entrypoint", "sh"};
    }
    std::vector<std::string> values;
    for (const auto& [k, v] : env) {
      argv.insert(argv.end(), {"-e", k});
      values.push_back(k + "=" + v);
    }
    if (argv[1] == "exec") {
      argv.insert(argv.end(), {kClient, "sh", "-c", line});
    } else {
      argv.insert(argv.end(), {kImage, "-c", line});
    }
    return base::Run(base::Command{
        .argv = argv, .extra_env = values, .stdin_text = input, .combined = true, .timeout = 120s});
  }
  // dropClient removes the client container, which would keep the app's network in use.
  static void dropClient() { (void)Docker({"rm", "-f", kClient}); }  // absent is fine
  // appSQL runs SQL as the app's role from a container on the app's network, over TCP with the
  // password of its DATABASE_URL.
  base::Outcome appSQL(const std::string& password, const std::string& sql,
                       const std::string& db = kApp) {
    return inNetwork(
        "app-net-shop",
        "psql -h stavelin-postgres -p 5432 -U shop -d " + db + " -v ON_ERROR_STOP=1 -qtA -f -",
        {{"PGPASSWORD", password}}, sql);
  }

  // provision runs `services add` for the app and checks its confirmation.
  void provision(const std::string& type, const std::string& keys) {
    auto added = stavelin({"services", "add", "-data", data_, kApp, type});
    ASSERT_TRUE(added.ok()) << added.out;
    EXPECT_EQ(added.out, fmt::format("provisioned {} for \"shop\" \u2014 set: {}\nredeploy to "
                                     "apply: git push stavelin main\n",
                                     type, keys));
  }

  // configureRestic points backups at a folder repository; the password goes in on standard
  // input.
  void configureRestic() {
    repo_ = dir_.Sub("restic-repo");
    auto repo = stavelin({"config", "set", "-data", data_, "resticRepository", repo_});
    ASSERT_TRUE(repo.ok()) << repo.out;
    auto pw = stavelin({"config", "set", "-data", data_, "resticPassword", "-"}, kResticPassword);
    ASSERT_TRUE(pw.ok()) << pw.out;
  }
  // hostRestic runs Debian's restic on the host against the repository.
  base::Outcome hostRestic(std::vector<std::string> args) {
    args.insert(args.begin(), {"restic", "-r", repo_, "--no-cache"});
    return base::Run(base::Command{.argv = std::move(args),
                                   .extra_env = {std::string("RESTIC_PASSWORD=") + kResticPassword},
                                   .timeout = 120s});
  }

  // appPassword is the password of the app's DATABASE_URL.
  std::string appPassword() { return urlPart(appEnv()["DATABASE_URL"], kDatabaseURL, 1); }

  // withControlPlaneState gives the data directory what a control node has besides the app:
  // its settings, a developer's key and the git server's host key, made by the daemon's first
  // start.
  void withControlPlaneState() {
    auto set = stavelin({"apps", "config", "-data", data_, kApp, "memoryMB", "256"});
    ASSERT_TRUE(set.ok()) << set.out;
    auto keygen = base::Run(base::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                                   "-C", "dev", "-f", dir_.Sub("id_dev")}});
    ASSERT_TRUE(keygen.ok()) << keygen.err;
    auto key = stavelin({"keys", "add", "-data", data_, "dev", dir_.Sub("id_dev.pub")});
    ASSERT_TRUE(key.ok()) << key.out;
    testkit::Process daemon({testkit::StavelinBin(), "daemon", "-addr",
                             fmt::format("127.0.0.1:{}", testkit::FreePort()), "-data", data_});
    ASSERT_TRUE(daemon.WaitForOutput("git server listening on", 60s)) << daemon.Output();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(60s), 0) << daemon.Output();
    ASSERT_TRUE(base::Exists(data_ + "/host_key"));
  }

  // backedUp provisions PostgreSQL with two items in the app's database, configures the
  // repository and runs one backup.
  void backedUp() {
    provision("postgres", "DATABASE_URL");
    auto filled = appSQL(appPassword(),
                         "CREATE TABLE items(name text); INSERT INTO items VALUES ('lamp'), "
                         "('desk');\n");
    ASSERT_TRUE(filled.ok()) << filled.out;
    configureRestic();
    auto run = stavelin({"backup", "now", "-data", data_});
    ASSERT_TRUE(run.ok()) << run.out;
  }

  // items lists the items table of a database as the app's role sees it.
  std::string items(const std::string& db = kApp) {
    auto got =
        appSQL(appPassword(), "SELECT string_agg(name, ',' ORDER BY name) FROM items;\n", db);
    return got.ok() ? trimmed(got) : "error: " + got.out;
  }

  // leftovers names the drill containers and folders still there.
  std::string leftovers() {
    std::string found;
    for (const char* name : {"stavelin-pg-verify", "stavelin-pitr-verify"}) {
      if (Docker({"inspect", name}).ok()) found += std::string(name) + "\n";
    }
    auto listed = base::ListDir(dir_.Path());
    if (listed) {
      for (const auto& n : *listed) {
        if (n.starts_with("stavelin-verify-")) found += n + "\n";
      }
    }
    return found;
  }

  // holdSession keeps a session of the app's role open in its database, as a running app
  // does, until the container stavelin-test-session goes.
  void holdSession() {
    // The password reaches the session by name; docker run takes it from its own environment.
    auto held = base::Run(base::Command{.argv = {"docker",
                                                 "run",
                                                 "-d",
                                                 "--name",
                                                 "stavelin-test-session",
                                                 "--network",
                                                 "app-net-shop",
                                                 "--entrypoint",
                                                 "psql",
                                                 "-e",
                                                 "PGPASSWORD",
                                                 kImage,
                                                 "-h",
                                                 "stavelin-postgres",
                                                 "-U",
                                                 "shop",
                                                 "-d",
                                                 kApp,
                                                 "-c",
                                                 "SELECT pg_sleep(300)"},
                                        .extra_env = {"PGPASSWORD=" + appPassword()},
                                        .timeout = 60s});
    ASSERT_TRUE(held.ok()) << held.out << held.err;
    ASSERT_TRUE(testkit::WaitFor(
        [] {
          return trimmed(superSQL("postgres",
                                  "SELECT count(*) FROM pg_stat_activity WHERE "
                                  "datname = 'shop' AND usename = 'shop'")) == "1";
        },
        60s));
  }

  static constexpr const char* kResticPassword = "correct horse battery staple";
  base::FileLock engine_lock_;  // held from useEngine until the case's clean-up is done
  testkit::TempDir dir_;
  std::string data_, repo_;
};

TEST_F(ServicesEngineTest, PostgresAndRedisServeTheAppNetwork) {
  PsWatch ps;
  provision("postgres", "DATABASE_URL");
  provision("redis", "REDIS_URL");
  auto env = appEnv();
  const std::string db_url = env["DATABASE_URL"], redis_url = env["REDIS_URL"];
  const std::string db_pw = urlPart(db_url, kDatabaseURL, 1);
  const std::string redis_pw = urlPart(redis_url, kRedisURL, 1);
  ASSERT_FALSE(db_pw.empty()) << db_url;
  ASSERT_FALSE(redis_pw.empty()) << redis_url;
  auto reserved = secrets::ReadReserved(data_);
  ASSERT_TRUE(reserved.has_value());
  const std::string admin_pw = reserved->PostgresAdminPassword;
  EXPECT_TRUE(std::regex_match(admin_pw, std::regex("[0-9a-f]{48}"))) << admin_pw;

  // The shared server: its image, labels, networks, volume, archive folder and log limits; no
  // published port on the control node.
  json pg = inspect("stavelin-postgres");
  ASSERT_TRUE(pg.is_object());
  EXPECT_EQ(pg["Config"]["Image"], kImage);
  EXPECT_EQ(pg["State"]["Running"], true);
  EXPECT_EQ(pg["Config"]["Labels"]["stavelin.managed"], "true");
  EXPECT_EQ(pg["Config"]["Labels"]["stavelin.service"], "postgres");
  EXPECT_EQ(pg["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(pg["HostConfig"]["LogConfig"]["Config"],
            json({{"max-file", "3"}, {"max-size", "10m"}}));
  EXPECT_TRUE(pg["HostConfig"]["PortBindings"].empty()) << pg["HostConfig"]["PortBindings"];
  std::set<std::string> pg_nets;
  for (const auto& [net, _] : pg["NetworkSettings"]["Networks"].items()) pg_nets.insert(net);
  EXPECT_EQ(pg_nets, std::set<std::string>({"app-net-shop", "stavelin-net"}));
  std::map<std::string, std::string> mounts;
  for (const auto& m : pg["Mounts"]) {
    mounts[m["Destination"]] = m["Type"] == "volume" ? m["Name"] : m["Source"];
  }
  EXPECT_EQ(mounts["/var/lib/postgresql/data"], "stavelin-postgres-data");
  EXPECT_EQ(mounts["/walbackups"], data_ + "/backups/walg");
  EXPECT_EQ(pg["Args"], json({"-c", "archive_mode=on", "-c", "archive_command=wal-g wal-push %p",
                              "-c", "archive_timeout=60"}));
  EXPECT_EQ(trimmed(superSQL("postgres", "SHOW archive_command")), "wal-g wal-push %p");
  EXPECT_EQ(trimmed(superSQL("postgres",
                             "SELECT rolconnlimit FROM pg_roles WHERE rolname = "
                             "'shop'")),
            "50");

  // The app's own Redis: only on the app's network, no port, as the redis user.
  json rd = inspect("stavelin-redis-shop");
  ASSERT_TRUE(rd.is_object());
  EXPECT_EQ(rd["Config"]["Image"], "redis:7-alpine");
  EXPECT_EQ(rd["State"]["Running"], true);
  EXPECT_EQ(rd["Config"]["Labels"]["stavelin.managed"], "true");
  EXPECT_EQ(rd["Config"]["Labels"]["stavelin.service"], "redis");
  EXPECT_EQ(rd["Config"]["Labels"]["stavelin.app"], "shop");
  EXPECT_EQ(rd["Config"]["User"], "redis");
  EXPECT_EQ(rd["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(rd["HostConfig"]["LogConfig"]["Config"],
            json({{"max-file", "3"}, {"max-size", "10m"}}));
  EXPECT_TRUE(rd["HostConfig"]["PortBindings"].empty());
  std::set<std::string> rd_nets;
  for (const auto& [net, _] : rd["NetworkSettings"]["Networks"].items()) rd_nets.insert(net);
  EXPECT_EQ(rd_nets, std::set<std::string>({"app-net-shop"}));

  // From a container on the app's network the settings work as they stand: the app's role
  // over TCP with its password, in its own database and no other.
  auto query = appSQL(db_pw,
                      "CREATE TABLE orders(id int); INSERT INTO orders VALUES (7);\n"
                      "SELECT current_user || '@' || current_database() || ':' || sum(id) FROM "
                      "orders;\n");
  EXPECT_EQ(trimmed(query), "shop@shop:7") << query.out;
  auto other_db = appSQL(db_pw, "SELECT 1;\n", "postgres");
  EXPECT_FALSE(other_db.ok());
  EXPECT_NE(other_db.out.find("permission denied for database \"postgres\""), std::string::npos)
      << other_db.out;
  auto wrong_pw = appSQL("not-" + db_pw, "SELECT 1;\n");
  EXPECT_NE(wrong_pw.out.find("password authentication failed for user \"shop\""),
            std::string::npos)
      << wrong_pw.out;

  const std::map<std::string, std::string> redis_env{{"REDISCLI_AUTH", redis_pw}};
  auto ping = inNetwork("app-net-shop", "redis-cli -h stavelin-redis-shop -p 6379 PING", redis_env);
  EXPECT_EQ(trimmed(ping), "PONG") << ping.out;
  auto set = inNetwork("app-net-shop",
                       "redis-cli -h stavelin-redis-shop SET k v >/dev/null && redis-cli -h "
                       "stavelin-redis-shop GET k",
                       redis_env);
  EXPECT_EQ(trimmed(set), "v") << set.out;
  auto no_auth = inNetwork("app-net-shop", "redis-cli -h stavelin-redis-shop PING");
  EXPECT_NE(no_auth.out.find("NOAUTH"), std::string::npos) << no_auth.out;
  // The app's Redis is not on the shared network. Its name is unknown there, so the engine's
  // resolver asks the machine's name servers, which wait out their time limits offline (40 s);
  // on the shared network the name would resolve and answer at once, so 5 s tell it apart.
  auto elsewhere =
      inNetwork("stavelin-net", "timeout 5 redis-cli -h stavelin-redis-shop PING", redis_env);
  EXPECT_NE(trimmed(elsewhere), "PONG") << elsewhere.out;

  // Asking again changes nothing, and the first settings keep working.
  auto again_pg = stavelin({"services", "add", "-data", data_, kApp, "postgres"});
  EXPECT_EQ(again_pg.exit.code, 1);
  EXPECT_EQ(again_pg.out, "error: postgres already provisioned for \"shop\"\n");
  auto again_redis = stavelin({"services", "add", "-data", data_, kApp, "redis"});
  EXPECT_EQ(again_redis.exit.code, 1);
  EXPECT_EQ(again_redis.out, "error: redis already provisioned for \"shop\"\n");
  EXPECT_EQ(appEnv()["DATABASE_URL"], db_url);
  auto still = appSQL(db_pw, "SELECT sum(id) FROM orders;\n");
  EXPECT_EQ(trimmed(still), "7") << still.out;

  // No password stood in any process's argument list on this machine while all this ran.
  ps.Stop();
  EXPECT_GT(ps.Looks(), 10);
  for (const auto& [what, secret] :
       std::map<std::string, std::string>{{"app database password", db_pw},
                                          {"redis password", redis_pw},
                                          {"postgres superuser password", admin_pw}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(ps.Showing(secret), "");
  }
}

TEST_F(ServicesEngineTest, WalSegmentsArriveInTheArchiveFolder) {
  provision("postgres", "DATABASE_URL");
  const std::string wal = data_ + "/backups/walg/wal_005";
  auto segments = [&] {
    std::vector<std::string> names;
    auto listed = base::ListDir(wal);
    if (!listed) return names;
    for (const auto& n : *listed) {
      if (std::regex_match(n, std::regex("[0-9A-F]{24}"))) names.push_back(n);
    }
    return names;
  };
  // Each switch closes a segment that holds a write, so the server hands it to the archive.
  for (int i = 0; i < 3; ++i) {
    auto switched =
        superSQL("postgres", fmt::format("CREATE TABLE IF NOT EXISTS t{0}(x int); SELECT "
                                         "pg_switch_wal()",
                                         i));
    ASSERT_TRUE(switched.ok()) << switched.out << switched.err;
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return segments().size() >= 3; }, 60s))
      << base::Join(segments(), " ");
  auto archiver = superSQL("postgres",
                           "SELECT archived_count > 0, failed_count FROM "
                           "pg_stat_archiver");
  EXPECT_EQ(trimmed(archiver), "t|0") << archiver.out;

  // The archive belongs to the server's user, who alone may read it: every segment holds every
  // change to every database.
  auto uid = Docker({"run", "--rm", "--entrypoint", "id", kImage, "-u", "postgres"});
  ASSERT_TRUE(uid.ok()) << uid.out << uid.err;
  const auto postgres_uid = static_cast<uid_t>(std::stoul(trimmed(uid)));
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/backups/walg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, postgres_uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& name : segments()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::stat((wal + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, postgres_uid);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_size, 16 << 20);
  }
}

TEST_F(ServicesEngineTest, BackupRunsIntoAFolderRepository) {
  provision("postgres", "DATABASE_URL");
  const std::string db_pw = urlPart(appEnv()["DATABASE_URL"], kDatabaseURL, 1);
  auto filled = appSQL(
      db_pw, "CREATE TABLE items(name text); INSERT INTO items VALUES ('lamp'), ('desk');\n");
  ASSERT_TRUE(filled.ok()) << filled.out;
  configureRestic();
  // The object store's data is mirrored apart, never put into the snapshot.
  testkit::WriteFile(data_ + "/services/garage/data/blob", "object data\n", 0600);
  testkit::WriteFile(data_ + "/services/garage/meta/db", "metadata\n", 0600);

  auto first = stavelin({"backup", "now", "-data", data_});
  ASSERT_TRUE(first.ok()) << first.out;
  for (const char* line : {"backup: dumped database shop\n", "backup: wal-g base backup\n",
                           "created restic repository ",
                           "backup: no S3 mirror destination configured, skipping object-data "
                           "mirror\n",
                           "backup: done\n"}) {
    EXPECT_NE(first.out.find(line), std::string::npos) << line << "\n" << first.out;
  }
  EXPECT_EQ(testkit::ReadFile(data_ + "/backups/last-run.log"), first.out);
  // A dump in PostgreSQL's custom format, which the server's own pg_restore reads.
  const std::string dump = data_ + "/backups/postgres/shop.dump";
  EXPECT_EQ(testkit::ReadFile(dump).substr(0, 5), "PGDMP");
  auto listed = base::Run(base::Command{
      .argv = {"sh", "-c",
               "docker exec -i stavelin-postgres pg_restore -l < " + base::ShellQuote(dump)},
      .combined = true,
      .timeout = 60s});
  EXPECT_NE(listed.out.find("TABLE public items shop"), std::string::npos) << listed.out;
  auto bases = base::ListDir(data_ + "/backups/walg/basebackups_005");
  ASSERT_TRUE(bases.has_value());
  ASSERT_EQ(bases->size(), 1u);
  EXPECT_TRUE(std::regex_match((*bases)[0], std::regex("base_[0-9A-F]{24}"))) << (*bases)[0];

  // The repository, read by the host's own restic: one snapshot of the data directory as
  // /data, tagged, with the dump and the state files and without the object data.
  auto snaps = hostRestic({"snapshots", "--json"});
  ASSERT_TRUE(snaps.ok()) << snaps.out << snaps.err;
  json parsed = json::parse(snaps.out, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << snaps.out;
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["paths"], json({"/data"}));
  EXPECT_EQ(parsed[0]["tags"], json({"stavelin"}));
  auto files = hostRestic({"ls", "latest"});
  ASSERT_TRUE(files.ok()) << files.err;
  std::set<std::string> paths;
  for (const auto& line : base::Split(files.out, "\n")) paths.insert(line);
  for (const char* p : {"/data/config.json", "/data/secrets.key", "/data/repos/shop.git",
                        "/data/backups/postgres/shop.dump", "/data/services/garage/meta/db"}) {
    EXPECT_TRUE(paths.contains(p)) << p << "\n" << files.out;
  }
  EXPECT_FALSE(paths.contains("/data/services/garage/data/blob")) << files.out;
  EXPECT_FALSE(paths.contains("/data/services/garage/data")) << files.out;
  // restic's cache stays in the data directory for the next run, out of the snapshot.
  EXPECT_TRUE(base::Exists(data_ + "/backups/restic-cache/CACHEDIR.TAG"));
  EXPECT_FALSE(paths.contains("/data/backups/restic-cache")) << files.out;

  // A second run finds the repository and adds to it, reading only what changed since the first
  // snapshot, its parent; the retention keeps one snapshot a day, the newest.
  auto second = stavelin({"backup", "now", "-data", data_});
  ASSERT_TRUE(second.ok()) << second.out;
  EXPECT_NE(second.out.find("backup: done\n"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("using parent snapshot " + parsed[0]["short_id"].get<std::string>()),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("created restic repository"), std::string::npos) << second.out;
  auto after = hostRestic({"snapshots", "--json"});
  ASSERT_TRUE(after.ok()) << after.err;
  json kept_snaps = json::parse(after.out, nullptr, false);
  ASSERT_EQ(kept_snaps.size(), 1u) << after.out;
  EXPECT_NE(kept_snaps[0]["id"], parsed[0]["id"]);
  auto shown = stavelin({"backup", "snapshots", "-data", data_});
  ASSERT_TRUE(shown.ok()) << shown.out;
  EXPECT_NE(shown.out.find(kept_snaps[0]["short_id"].get<std::string>() + " "), std::string::npos)
      << shown.out;

  // A wrong password is a fault to report, never a reason for a new repository (a repository
  // that a run has used is not looked for first: its backup says what is wrong).
  auto wrong = stavelin({"config", "set", "-data", data_, "resticPassword", "-"}, "wrong\n");
  ASSERT_TRUE(wrong.ok()) << wrong.out;
  auto refused = stavelin({"backup", "now", "-data", data_});
  EXPECT_EQ(refused.exit.code, 1) << refused.out;
  EXPECT_NE(refused.out.find("error: restic backup: Fatal: wrong password or no key found"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("created restic repository"), std::string::npos) << refused.out;
  auto kept = hostRestic({"snapshots", "--json"});
  EXPECT_EQ(json::parse(kept.out, nullptr, false), kept_snaps) << kept.out << kept.err;
}

// A backup killed part-way, on the real engine with the real restic: kill -9 of `backup now`
// while its restic backup holds its lock on the repository (its container paused at that
// moment, so that each round catches the same one). The docker client the run started outlives
// it and holds the run lock while the container lives: a run right after the kill is refused
// and names what holds the lock, not the dead run's pid as if that run went on. Once the
// container has been stopped, or killed so that its lock on the repository stays behind, the
// next run succeeds; a lock of anyone else beside the stale one is never removed.
TEST_F(ServicesEngineTest, ABackupKilledPartWayLeavesNothingThatBreaksTheNext) {
  configureRestic();
  auto first = stavelin({"backup", "now", "-data", data_});
  ASSERT_TRUE(first.ok()) << first.out;
  // The locks on the repository (restic writes each under a temporary name first).
  const auto repoLocks = [&] {
    std::vector<std::string> locks;
    for (const auto& n : base::ListDir(repo_ + "/locks").value_or(std::vector<std::string>{})) {
      if (n.find("-tmp-") == std::string::npos) locks.push_back(n);
    }
    return locks;
  };
  const auto runLockFree = [&] {
    return base::FileLock::Lock(data_ + "/locks/backup.lock", 0ms).has_value();
  };

  for (const bool container_killed : {false, true}) {
    SCOPED_TRACE(container_killed ? "its container killed" : "its container stopped");
    // Data the repository has not seen keeps restic busy well past the moment its lock shows.
    auto bulk = base::Run(base::Command{
        .argv = {"sh", "-c",
                 "head -c 67108864 /dev/urandom > " + base::ShellQuote(data_) + "/bulk.bin"},
        .timeout = 120s});
    ASSERT_TRUE(bulk.ok()) << bulk.out;
    int killed_pid = 0;
    std::string cid;
    {
      testkit::Process run({testkit::StavelinBin(), "backup", "now", "-data", data_});
      ASSERT_TRUE(testkit::WaitFor(
          [&] {
            if (repoLocks().empty()) return false;
            cid = trimmed(
                Docker({"ps", "-q", "--no-trunc", "--filter", "label=stavelin.run=backup"}));
            return cid.size() == 64;
          },
          300s))
          << run.Output();
      ASSERT_TRUE(Docker({"pause", cid}).ok());
      ASSERT_FALSE(repoLocks().empty()) << "restic ended before it was caught\n" << run.Output();
      killed_pid = run.Pid();
      run.Signal(SIGKILL);
      EXPECT_EQ(run.Wait(), 128 + SIGKILL);
    }
    const std::string host = cid.substr(0, 12);

    auto refused = stavelin({"backup", "now", "-data", data_});
    EXPECT_EQ(refused.exit.code, 1) << refused.out;
    EXPECT_TRUE(std::regex_search(
        refused.out,
        std::regex(fmt::format(R"(^error: backup run: another backup operation is already )"
                               R"(running \(backup run since [^;]+; its process {} has ended, but )"
                               R"(docker \(pid [0-9]+\), which it started, still holds the lock )"
                               R"(while its container {} runs\)\n$)",
                               killed_pid, host))))
        << refused.out;

    if (container_killed) {
      ASSERT_TRUE(Docker({"kill", cid}).ok());
    } else {
      ASSERT_TRUE(Docker({"unpause", cid}).ok());
      ASSERT_TRUE(Docker({"stop", cid}).ok());
    }
    ASSERT_TRUE(testkit::WaitFor(runLockFree, 60s));
    // Killed, restic leaves its lock behind; stopped, it may too (as the container's first
    // process it takes no signal it has no handler for, and docker stop then kills it).
    const bool lock_left = !repoLocks().empty();
    if (container_killed) {
      ASSERT_TRUE(lock_left);
    }

    if (container_killed) {
      // Someone else's restic holds a lock beside the stale one: neither is removed, and the
      // run fails where it needs the repository to itself.
      auto other = base::Child::Start(
          base::Child::Options{.argv = {"restic", "-r", repo_, "--no-cache", "backup", "--stdin",
                                        "--stdin-filename", "held"},
                               .extra_env = {std::string("RESTIC_PASSWORD=") + kResticPassword},
                               .pipe_stdin = true,
                               .timeout = 300s});
      ASSERT_TRUE(other.has_value()) << other.error().message;
      ASSERT_TRUE(testkit::WaitFor([&] { return repoLocks().size() == 2; }, 60s));
      const auto both = repoLocks();
      auto beside = stavelin({"backup", "now", "-data", data_});
      EXPECT_EQ(beside.exit.code, 1) << beside.out;
      EXPECT_NE(beside.out.find("error: restic forget: "), std::string::npos) << beside.out;
      EXPECT_NE(beside.out.find("repository is already locked"), std::string::npos) << beside.out;
      EXPECT_EQ(repoLocks(), both);
      ASSERT_TRUE(base::WriteAll(other->StdinFd(), "held\n", "restic's input"));
      other->CloseStdin();
      auto ended = other->Wait();
      ASSERT_TRUE(ended.has_value());
      EXPECT_TRUE(ended->Success());
      ASSERT_EQ(repoLocks().size(), 1u);
    }

    auto next = stavelin({"backup", "now", "-data", data_});
    ASSERT_TRUE(next.ok()) << next.out;
    EXPECT_EQ(
        next.out.find("backup: removed the stale restic lock of an earlier run that is gone (" +
                      host + ")\n") != std::string::npos,
        lock_left)
        << next.out;
    EXPECT_TRUE(next.out.ends_with("backup: done\n")) << next.out;
    EXPECT_EQ(repoLocks(), std::vector<std::string>{});
    EXPECT_EQ(base::ListDir(data_ + "/backups/run-containers").value(), std::vector<std::string>{});
    EXPECT_EQ(trimmed(Docker({"ps", "-aq", "--filter", "label=stavelin.run=backup"})), "");
  }
}

TEST_F(ServicesEngineTest, VerifyDrillRestoresSnapshotAndDumps) {
  withControlPlaneState();
  backedUp();
  PsWatch ps;
  auto verified = stavelin({"backup", "verify", "-data", data_});
  ps.Stop();
  ASSERT_TRUE(verified.ok()) << verified.out;
  for (const char* line :
       {"verify: checking repository integrity\n", "verify: restoring latest snapshot\n",
        "verify: control-plane state complete (config, secrets, env, apps, repos, keys)\n",
        "verify: restored database shop (1 user tables)\n", "verify: OK\n"}) {
    EXPECT_NE(verified.out.find(line), std::string::npos) << line << "\n" << verified.out;
  }
  EXPECT_EQ(verified.out.find("MISSING"), std::string::npos) << verified.out;
  EXPECT_EQ(leftovers(), "");
  // The throwaway server's password never stood on a command line.
  EXPECT_EQ(ps.Showing("POSTGRES_PASSWORD="), "");

  // A snapshot without the git server's host key cannot rebuild a control node.
  ASSERT_TRUE(base::RemoveFile(data_ + "/host_key"));
  auto run = stavelin({"backup", "now", "-data", data_});
  ASSERT_TRUE(run.ok()) << run.out;
  auto refused = stavelin({"backup", "verify", "-data", data_});
  EXPECT_EQ(refused.exit.code, 1) << refused.out;
  EXPECT_NE(refused.out.find("verify: MISSING from snapshot: data/host_key"), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("error: snapshot is missing 1 control-plane state files"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(leftovers(), "");
}

TEST_F(ServicesEngineTest, RestoreIntoScratchThenSwap) {
  backedUp();
  // The live data moves on after the backup.
  auto changed = appSQL(appPassword(),
                        "DELETE FROM items WHERE name = 'lamp'; INSERT INTO items VALUES "
                        "('chair');\n");
  ASSERT_TRUE(changed.ok()) << changed.out;
  ASSERT_EQ(items(), "chair,desk");

  auto restored = stavelin({"backup", "restore", "-data", data_, kApp});
  ASSERT_TRUE(restored.ok()) << restored.out;
  const std::string scratch =
      match1(restored.out, R"re(restored into "([a-z0-9_-]+)" — review it)re");
  ASSERT_FALSE(scratch.empty()) << restored.out;
  // The copy holds the backed-up rows, belongs to the app's role, and nothing live changed.
  EXPECT_EQ(items(scratch), "desk,lamp");
  EXPECT_EQ(items(), "chair,desk");
  EXPECT_EQ(trimmed(superSQL("postgres",
                             "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE "
                             "datname = '" +
                                 scratch + "'")),
            "shop");
  auto twice = stavelin({"backup", "restore", "-data", data_, kApp});
  EXPECT_EQ(twice.exit.code, 1);
  EXPECT_NE(twice.out.find("already exists"), std::string::npos) << twice.out;

  // The swap ends the app's open sessions, so a connected app does not block it.
  holdSession();

  auto swapped = stavelin({"backup", "swap", "-data", data_, kApp});
  ASSERT_TRUE(swapped.ok()) << swapped.out;
  const std::string old = match1(
      swapped.out, R"re(previous data kept as "([a-z0-9_-]+)" \(drop it when satisfied\))re");
  ASSERT_FALSE(old.empty()) << swapped.out;
  // The app's own settings now reach the restored data; the former data is kept aside.
  EXPECT_EQ(items(), "desk,lamp");
  EXPECT_EQ(items(old), "chair,desk");
  EXPECT_EQ(trimmed(superSQL("postgres",
                             "SELECT count(*) FROM pg_database WHERE datname = '" + scratch + "'")),
            "0");
  (void)Docker({"rm", "-f", "stavelin-test-session"});

  auto dropped = stavelin({"backup", "drop-db", "-data", data_, old});
  ASSERT_TRUE(dropped.ok()) << dropped.out;
  EXPECT_EQ(trimmed(superSQL("postgres",
                             "SELECT count(*) FROM pg_database WHERE datname = '" + old + "'")),
            "0");
  auto live = stavelin({"backup", "drop-db", "-data", data_, kApp});
  EXPECT_EQ(live.exit.code, 1);
  EXPECT_NE(live.out.find("refusing to drop \"shop\""), std::string::npos) << live.out;
  EXPECT_EQ(items(), "desk,lamp");

  // With a swap's earlier data and a new scratch copy standing, both the app's role's, deleting
  // the app takes them with its live database and its role.
  for (const char* step : {"restore", "swap", "restore"}) {
    auto done = stavelin({"backup", step, "-data", data_, kApp});
    ASSERT_TRUE(done.ok()) << step << "\n" << done.out;
  }
  dropClient();
  auto deleted = stavelin({"apps", "delete", "-data", data_, kApp});
  ASSERT_TRUE(deleted.ok()) << deleted.out;
  EXPECT_EQ(trimmed(superSQL("postgres",
                             "SELECT (SELECT count(*) FROM pg_roles WHERE rolname = 'shop') || ',' "
                             "|| (SELECT count(*) FROM pg_database WHERE datname LIKE 'shop%')")),
            "0,0");
}

TEST_F(ServicesEngineTest, PointInTimeDrillPassesThreeTimesInARow) {
  provision("postgres", "DATABASE_URL");
  auto filled = appSQL(appPassword(),
                       "CREATE TABLE items(name text); INSERT INTO items VALUES "
                       "('lamp');\n");
  ASSERT_TRUE(filled.ok()) << filled.out;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(fmt::format("drill {}", run));
    auto drill = stavelin({"backup", "verify-pitr", "-data", data_});
    ASSERT_TRUE(drill.ok()) << drill.out;
    EXPECT_TRUE(std::regex_search(
        drill.out,
        std::regex(R"(pitr: restored to \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d\d — )"
                   R"(row A present, row B absent\npitr: OK\n)")))
        << drill.out;
    EXPECT_EQ(leftovers(), "");
    EXPECT_EQ(trimmed(superSQL("postgres",
                               "SELECT count(*) FROM pg_database WHERE datname = 'pitr_probe'")),
              "0");
  }
  // The live data is untouched, and the archive keeps the base backups of the drills.
  EXPECT_EQ(items(), "lamp");
  auto bases = base::ListDir(data_ + "/backups/walg/basebackups_005");
  ASSERT_TRUE(bases.has_value());
  EXPECT_EQ(bases->size(), 3u) << base::Join(*bases, " ");
}

TEST_F(ServicesEngineTest, DeletingTheAppDropsItsServices) {
  provision("postgres", "DATABASE_URL");
  provision("redis", "REDIS_URL");
  ASSERT_TRUE(appSQL(appPassword(), "CREATE TABLE items(name text);\n").ok());
  // A connected app does not keep its database from going.
  holdSession();

  dropClient();
  auto deleted = stavelin({"apps", "delete", "-data", data_, kApp});
  ASSERT_TRUE(deleted.ok()) << deleted.out;
  EXPECT_FALSE(Docker({"inspect", "stavelin-redis-shop"}).ok());
  EXPECT_FALSE(Docker({"network", "inspect", "app-net-shop"}).ok());
  EXPECT_EQ(trimmed(superSQL("postgres",
                             "SELECT (SELECT count(*) FROM pg_roles WHERE rolname = "
                             "'shop') || ',' || (SELECT count(*) FROM pg_database "
                             "WHERE datname = 'shop')")),
            "0,0");
  // The shared server stays for the other apps.
  EXPECT_EQ(inspect("stavelin-postgres")["State"]["Running"], true);
  (void)Docker({"rm", "-f", "stavelin-test-session"});

  // An app of the same name starts afresh.
  auto again = stavelin({"apps", "create", "-data", data_, kApp});
  ASSERT_TRUE(again.ok()) << again.out;
  provision("postgres", "DATABASE_URL");
  auto fresh = appSQL(appPassword(), "SELECT count(*) FROM pg_tables WHERE tablename = 'items';\n");
  EXPECT_EQ(trimmed(fresh), "0") << fresh.out;
}

TEST_F(ServicesEngineTest, DeletingWithKeepDataKeepsTheDatabase) {
  provision("postgres", "DATABASE_URL");
  provision("redis", "REDIS_URL");
  const std::string password = appPassword();
  ASSERT_TRUE(appSQL(password,
                     "CREATE TABLE items(name text); INSERT INTO items VALUES "
                     "('lamp');\n")
                  .ok());

  dropClient();
  auto deleted = stavelin({"apps", "delete", "-data", data_, "--keep-data", kApp});
  ASSERT_TRUE(deleted.ok()) << deleted.out;
  // Redis keeps no data of its own to keep: its container goes either way.
  EXPECT_FALSE(Docker({"inspect", "stavelin-redis-shop"}).ok());
  EXPECT_EQ(trimmed(superSQL("postgres",
                             "SELECT rolcanlogin FROM pg_roles WHERE rolname = "
                             "'shop'")),
            "f");
  EXPECT_EQ(trimmed(superSQL(kApp, "SELECT string_agg(name, ',') FROM items")), "lamp");
  // The kept role can no longer log in, not even with its old password.
  auto network = Docker({"network", "create", "app-net-shop"});
  ASSERT_TRUE(network.ok()) << network.err;
  ASSERT_TRUE(Docker({"network", "connect", "app-net-shop", "stavelin-postgres"}).ok());
  auto refused = appSQL(password, "SELECT 1;\n");
  EXPECT_NE(refused.out.find("role \"shop\" is not permitted to log in"), std::string::npos)
      << refused.out;

  // A new app of the same name does not get the kept database.
  auto again = stavelin({"apps", "create", "-data", data_, kApp});
  ASSERT_TRUE(again.ok()) << again.out;
  auto provisioned = stavelin({"services", "add", "-data", data_, kApp, "postgres"});
  EXPECT_EQ(provisioned.exit.code, 1);
  EXPECT_EQ(provisioned.out, "error: postgres already provisioned for \"shop\"\n");
}

}  // namespace
}  // namespace stavelin
