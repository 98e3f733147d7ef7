#include "internal/backup/backup.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <sstream>

#include "internal/backup/backup_internal.h"
#include "internal/backup/test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/testkit/postgres.h"
#include "internal/testkit/testkit.h"

namespace stavelin::backup {
namespace {

using testkit::FakeBin;
using testkit::TempDir;

void setReserved(const std::string& data, const std::map<std::string, std::string>& pairs) {
  ASSERT_TRUE(secrets::Set(data, std::string(secrets::kReservedSet), pairs).has_value());
}

// Webhook is a loopback alert receiver stored as the reserved NOTIFY_WEBHOOK.
struct Webhook {
  testkit::HttpStub stub;
  explicit Webhook(const std::string& data) {
    stub.Handle("POST", "/hook",
                [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    setReserved(data, {{"NOTIFY_WEBHOOK", stub.URL() + "/hook"}});
  }
  // Alerts as "title: body" (the posted text is the title, a blank line and the body).
  [[nodiscard]] std::vector<std::string> Alerts() const {
    std::vector<std::string> out;
    for (const auto& c : stub.Calls()) {
      auto t = c.headers.find("title");
      const std::string title = t == c.headers.end() ? "" : t->second;
      EXPECT_TRUE(c.body.starts_with(title + "\n\n")) << c.body;
      out.push_back(title + ": " + c.body.substr(std::min(c.body.size(), title.size() + 2)));
    }
    return out;
  }
};

// restic prints times in its zone, which is set to UTC wherever the image comes from, so that a
// reader of a listing can show them in its own.
TEST(ResticRunnerTest, MountsAndVariablesByName) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> mounts;
    std::vector<std::string> args;
    std::vector<std::string> want_argv;
    std::vector<std::string> want_env;
  };
  const std::string img = kResticImage;
  std::vector<Case> cases = {
      {"local folder repository is mounted at its own path",
       {{"RESTIC_REPOSITORY", "/srv/restic"}, {"RESTIC_PASSWORD", "p w=1"}},
       {},
       {"snapshots"},
       {"docker",   "run",
        "--rm",     "-i",
        "--label",  "stavelin.run=backup",
        "-v",       "/d:/data:ro",
        "-v",       "/srv/restic:/srv/restic",
        "-v",       "/d/backups/restic-cache:/cache",
        "-e",       "RESTIC_REPOSITORY",
        "-e",       "RESTIC_PASSWORD",
        "-e",       "TZ",
        img,        "--cache-dir=/cache",
        "snapshots"},
       {"RESTIC_REPOSITORY=/srv/restic", "RESTIC_PASSWORD=p w=1", "TZ=UTC"}},
      {"s3 repository: no mount; list order, empty values left out",
       {{"B2_ACCOUNT_ID", ""},
        {"AWS_SECRET_ACCESS_KEY", "sec"},
        {"RESTIC_PASSWORD", "pw"},
        {"RESTIC_REPOSITORY", "s3:h/b"},
        {"AWS_ACCESS_KEY_ID", "ak"}},
       {"/tmp/v"},
       {"snapshots"},
       {"docker",   "run",
        "--rm",     "-i",
        "--label",  "stavelin.run=backup",
        "-v",       "/d:/data:ro",
        "-v",       "/tmp/v:/tmp/v",
        "-v",       "/d/backups/restic-cache:/cache",
        "-e",       "RESTIC_REPOSITORY",
        "-e",       "RESTIC_PASSWORD",
        "-e",       "AWS_ACCESS_KEY_ID",
        "-e",       "AWS_SECRET_ACCESS_KEY",
        "-e",       "TZ",
        img,        "--cache-dir=/cache",
        "snapshots"},
       {"RESTIC_REPOSITORY=s3:h/b", "RESTIC_PASSWORD=pw", "AWS_ACCESS_KEY_ID=ak",
        "AWS_SECRET_ACCESS_KEY=sec", "TZ=UTC"}},
      // The integrity check reads the repository itself, never what earlier runs cached.
      {"check without the cache of the runs",
       {{"RESTIC_REPOSITORY", "s3:h/b"}, {"RESTIC_PASSWORD", "pw"}},
       {},
       {"check"},
       {"docker", "run", "--rm", "-i", "--label", "stavelin.run=backup", "-v", "/d:/data:ro", "-e",
        "RESTIC_REPOSITORY", "-e", "RESTIC_PASSWORD", "-e", "TZ", img, "check"},
       {"RESTIC_REPOSITORY=s3:h/b", "RESTIC_PASSWORD=pw", "TZ=UTC"}},
  };
  Backuper b("/d");
  std::ostringstream w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = b.restic(c.env, c.mounts, w, c.args);
    EXPECT_EQ(cmd.argv, c.want_argv);
    EXPECT_EQ(cmd.extra_env, c.want_env);
    EXPECT_EQ(cmd.stdout_writer, &w);
  }
}

// The containers mount the data directory, and docker takes a relative source for a volume's
// name: the handle makes a relative directory absolute, whoever made it.
TEST(ResticRunnerTest, ARelativeDataDirectoryIsMountedByItsAbsolutePath) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  Backuper b("data/../data");
  EXPECT_EQ(b.DataDir, std::string(cwd) + "/data");
  std::ostringstream w;
  auto cmd =
      b.restic({{"RESTIC_REPOSITORY", "s3:h/b"}, {"RESTIC_PASSWORD", "pw"}}, {}, w, {"snapshots"});
  ASSERT_GT(cmd.argv.size(), 7u);
  EXPECT_EQ(cmd.argv[7], std::string(cwd) + "/data:/data:ro");
}

TEST(MirrorTest, DestinationSchemeAndEscapedCredentials) {
  struct Case {
    std::string endpoint, want;
  };
  for (const auto& c : std::vector<Case>{
           {"s3.example.com", "https://k%40y:s%3Ac%2Fr%25t@s3.example.com"},
           {"https://s3.example.com:9000", "https://k%40y:s%3Ac%2Fr%25t@s3.example.com:9000"},
           {"http://10.1.2.3:3900", "http://k%40y:s%3Ac%2Fr%25t@10.1.2.3:3900"},
       }) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(mirrorDestination(c.endpoint, "k@y", "s:c/r%t"), c.want);
  }
}

TEST(MirrorTest, CredentialsReachTheContainerByName) {
  TempDir data;
  FakeBin fakes;
  fakes.Install("docker");
  fakes.SetTable("docker",
                 {{"record_env", {"MC_HOST_src", "MC_HOST_dst"}},
                  {"rules", {{{"match", "^container inspect stavelin-garage$"}, {"exit", 0}}}}});
  fakes.UsePath();
  setReserved(data.Path(), {{"S3_MIRROR_ENDPOINT", "http://mirror:9000"},
                            {"S3_MIRROR_ACCESS_KEY", "mk"},
                            {"S3_MIRROR_SECRET_KEY", "m/s@"},
                            {"GARAGE_BACKUP_KEY_ID", "GK1"},
                            {"GARAGE_BACKUP_SECRET_KEY", "g:s"}});
  Backuper b(data.Path());
  std::ostringstream w;
  ASSERT_TRUE(b.mirrorGarage(w).has_value()) << w.str();
  auto calls = fakes.Calls("docker");
  ASSERT_EQ(calls.size(), 2u);
  const auto& run = calls[1];
  // The client records the container's id, which the next run looks for if this one is cut off.
  ASSERT_GE(run.argv.size(), 16u);
  EXPECT_EQ(run.argv[1], "--cidfile");
  EXPECT_TRUE(run.argv[2].starts_with(data.Sub("backups/run-containers/"))) << run.argv[2];
  EXPECT_FALSE(base::Exists(run.argv[2])) << "the container ended, its record went with it";
  std::vector<std::string> head(run.argv.begin() + 3, run.argv.begin() + 16);
  EXPECT_EQ(head, (std::vector<std::string>{"--rm", "--label", "stavelin.run=backup", "--network",
                                            "stavelin-net", "--entrypoint", "sh", "-e",
                                            "MC_HOST_src", "-e", "MC_HOST_dst", kMcImage, "-c"}));
  EXPECT_EQ(run.argv.back(), mirrorScript());
  EXPECT_EQ(run.env.at("MC_HOST_src"), "http://GK1:g%3As@stavelin-garage:3900");
  EXPECT_EQ(run.env.at("MC_HOST_dst"), "http://mk:m%2Fs%40@mirror:9000");
  EXPECT_NE(w.str().find("backup: garage object data mirrored"), std::string::npos);
}

TEST(RunTest, UnconfiguredFailsBeforeAnyDumpAndAlerts) {
  TempDir data;
  FakeBin fakes;
  fakes.Install("docker");
  fakes.UsePath();
  Webhook hook(data.Path());
  setReserved(data.Path(), {{"RESTIC_REPOSITORY", "/srv/restic"}});
  Backuper b(data.Path());
  std::ostringstream w;
  auto r = b.Run(w);
  ASSERT_FALSE(r.has_value());
  const std::string msg =
      "backup not configured: stavelin config set resticRepository <repo> and resticPassword <pw>";
  EXPECT_EQ(r.error().message, msg);
  EXPECT_TRUE(fakes.Calls("docker").empty());
  EXPECT_EQ(hook.Alerts(), std::vector<std::string>{"stavelin backup FAILED: " + msg});
}

TEST(RunTest, DiskAlertsAfterAGoodRunFromEightyFivePercent) {
  struct Case {
    int used;
    bool alert;
  };
  for (const auto& c : std::vector<Case>{{84, false}, {85, true}, {100, true}, {-1, false}}) {
    SCOPED_TRACE(c.used);
    TempDir data;
    FakeBin fakes;
    fakes.Install("docker");
    // No PostgreSQL container; every restic call succeeds.
    fakes.SetTable("docker", {{"rules",
                               {{{"match", "^container inspect "},
                                 {"exit", 1},
                                 {"stderr", "Error: No such object\n"}}}}});
    fakes.UsePath();
    Webhook hook(data.Path());
    setReserved(data.Path(), {{"RESTIC_REPOSITORY", "s3:h/b"}, {"RESTIC_PASSWORD", "pw"}});
    Backuper b(data.Path());
    b.UsedPercent = [&](const std::string& path) {
      EXPECT_EQ(path, data.Path());
      return c.used;
    };
    std::ostringstream w;
    ASSERT_TRUE(b.Run(w).has_value()) << w.str();
    std::vector<std::string> want;
    if (c.alert) {
      want.push_back(fmt::format(
          "stavelin disk pressure: the control node's data volume is {}% full", c.used));
    }
    EXPECT_EQ(hook.Alerts(), want);
  }
}

// A run where it would find no room to write (backups/, restic's cache, a repository in a
// folder) fails before it starts anything, with the figures and the alert.
TEST(RunTest, ARunWithoutRoomToWriteFailsBeforeItStarts) {
  struct Case {
    std::string name;
    bool folder_repository;
    std::string short_of;  // the place with 10 MiB free; "" when every place has room
  };
  const std::vector<Case> cases = {
      {"backups folder", false, "backups"},
      {"restic's cache", false, "backups/restic-cache"},
      {"folder repository", true, "repo"},
      {"room everywhere", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, repo_dir;
    FakeBin fakes;
    fakes.Install("docker");
    fakes.SetTable(
        "docker",
        {{"rules",
          {{{"match", "^inspect "}, {"exit", 1}, {"stderr", "Error: No such object\n"}}}}});
    fakes.UsePath();
    Webhook hook(data.Path());
    // The repository's folder is not made yet: the room of the folder it will be made in counts.
    const std::string repo = repo_dir.Sub("backups/restic");
    setReserved(data.Path(), {{"RESTIC_REPOSITORY", c.folder_repository ? repo : "s3:h/b"},
                              {"RESTIC_PASSWORD", "pw"}});
    Backuper b(data.Path());
    const std::string short_place =
        c.short_of == "repo" ? repo_dir.Path() : data.Path() + "/" + c.short_of;
    std::vector<std::string> asked;
    b.FreeBytes = [&](const std::string& path) -> int64_t {
      asked.push_back(path);
      return !c.short_of.empty() && path == short_place ? int64_t{10} << 20 : int64_t{1} << 40;
    };
    std::ostringstream w;
    auto r = b.Run(w);
    std::vector<std::string> places{data.Sub("backups"), data.Sub("backups/restic-cache")};
    if (c.folder_repository) places.push_back(repo_dir.Path());
    if (c.short_of.empty()) {
      EXPECT_TRUE(r.has_value()) << w.str();
      EXPECT_EQ(asked, places);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string want = fmt::format(
        "not enough free space for a backup run: 10 MiB free on the file system of {}, 64 MiB "
        "needed (dumps, the run log, its records and restic's cache)",
        short_place);
    EXPECT_EQ(r.error().message, want);
    EXPECT_EQ(hook.Alerts(), std::vector<std::string>{"stavelin backup FAILED: " + want});
    for (const auto& call : fakes.Calls("docker")) {
      EXPECT_EQ(call.Line().find("restic"), std::string::npos) << call.Line();
    }
  }
}

// restic retries a write that found no room with a back-off of many minutes (releases since
// 0.17 do so for a quarter of an hour per write, as into its cache on a full data disk); the
// run stops it at its first such line and fails with it, far inside the step's own limit.
TEST(RunTest, ResticRetryingAWriteWithoutRoomIsStoppedAtOnce) {
  TempDir data;
  FakeBin fakes;
  fakes.Install("docker");
  fakes.SetTable(
      "docker",
      {{"rules", {{{"match", "^inspect "}, {"exit", 1}, {"stderr", "Error: No such object\n"}}}}});
  const std::string bin = fakes.BinDir();
  ASSERT_TRUE(base::Rename(bin + "/docker", bin + "/docker.next").has_value());
  const std::string pid_file = fakes.StateDir() + "/restic.pid";
  const std::string retry =
      "Load(<data/3c88192929>, 0, 0) returned error, retrying after 917.507365ms: Copy: write "
      "/cache/8319f755b2/data/3c/tmp-3818159037: no space left on device";
  // restic's stand-in says what it retries and then waits, as restic's back-off does.
  testkit::WriteFile(bin + "/docker",
                     "#!/bin/sh\ncase \" $* \" in\n  *\" restic/restic:0.19.1 \"*\" backup \"*)\n"
                     "    echo $$ > " +
                         pid_file + "\n    echo 'open repository'\n    echo '" + retry +
                         "'\n    exec sleep 600 ;;\nesac\nexec " + bin + "/docker.next \"$@\"\n",
                     0755);
  fakes.UsePath();
  Webhook hook(data.Path());
  setReserved(data.Path(), {{"RESTIC_REPOSITORY", "s3:h/b"}, {"RESTIC_PASSWORD", "pw"}});
  Backuper b(data.Path());
  b.Limits.stop = std::chrono::seconds(10);
  // Far below production's hours, yet a step that this test sees end at its deadline has failed.
  b.Limits.restic = std::chrono::seconds(120);
  std::ostringstream w;
  const auto start = std::chrono::steady_clock::now();
  auto r = b.Run(w);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_FALSE(r.has_value());
  const std::string want = "restic backup: stopped, as the disk is full: " + retry;
  EXPECT_EQ(r.error().message, want);
  EXPECT_EQ(hook.Alerts(), std::vector<std::string>{"stavelin backup FAILED: " + want});
  // Ended, not left to wait out its back-off.
  EXPECT_NE(::kill(std::stoi(testkit::ReadFile(pid_file)), 0), 0);
  EXPECT_NE(w.str().find(retry + "\n"), std::string::npos) << w.str();
}

TEST(RunTest, DataNodeFillLevelIsAPercentageOrNone) {
  struct Case {
    std::string out;
    int want;
  };
  for (const auto& c : std::vector<Case>{{" 37%\n", 37},
                                         {"100%", 100},
                                         {"  0%", 0},
                                         {"37", -1},
                                         {"-", -1},
                                         {"101%", -1},
                                         {"-5%", -1},
                                         // Cut to an int, this figure was 37.
                                         {"4294967333%", -1}}) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(dfPercent(c.out), c.want);
  }
}

// A services host that ssh cannot reach (its status 255), or a pg_dump that does not answer,
// fails the run in time: the alert goes out, no dump counts as done, and the run lock is free
// for the next run.
TEST(RunTest, AServicesHostThatDoesNotAnswerFailsTheRun) {
  struct Case {
    std::string name;
    bool data_node;
    nlohmann::json docker_rules;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"data node unreachable", true, nlohmann::json::array(),
       "looking for postgres: docker container inspect stavelin-postgres on root@db1.example: ssh: "
       "connect to host db1.example port 22: Connection refused"},
      {"pg_dump without an answer",
       false,
       {{{"match", "^container inspect stavelin-postgres$"}, {"exit", 0}},
        {{"match", "psql .*SELECT datname"}, {"stdout", "shop\n"}},
        {{"match", "pg_dump"}, {"stdout", "half"}, {"sleep_ms", 20000}}},
       "pg_dump shop: docker exec stavelin-postgres pg_dump -U postgres -Fc -d shop: no answer "
       "within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    FakeBin fakes;
    fakes.Install("docker");
    fakes.SetTable("docker", {{"rules", c.docker_rules}});
    fakes.Install("ssh");
    fakes.SetTable(
        "ssh", {{"default",
                 {{"exit", 255},
                  {"stderr", "ssh: connect to host db1.example port 22: Connection refused\n"}}}});
    fakes.UsePath();
    if (c.data_node) {
      ASSERT_TRUE(
          state::AddNode(data.Path(), state::Node{.Name = "db1", .Address = "root@db1.example"}));
      testkit::WriteFile(data.Sub("config.json"), R"({"dataNode":"db1"})", 0600);
    }
    Webhook hook(data.Path());
    setReserved(data.Path(), {{"RESTIC_REPOSITORY", "s3:h/b"}, {"RESTIC_PASSWORD", "pw"}});
    Backuper b(data.Path());
    b.Limits.dump = std::chrono::milliseconds(300);
    std::ostringstream w;
    const auto start = std::chrono::steady_clock::now();
    auto r = b.Run(w);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(hook.Alerts(), std::vector<std::string>{"stavelin backup FAILED: " + c.want});
    EXPECT_EQ(w.str().find("skipping database dumps"), std::string::npos) << w.str();
    EXPECT_EQ(w.str().find("backup: done"), std::string::npos) << w.str();
    EXPECT_FALSE(base::Exists(data.Sub("backups/postgres/shop.dump")));
    EXPECT_TRUE(LockRuns(data.Path(), "next run").has_value());
  }
}

TEST(DumpTest, FailedDumpStopsTheLoopAndKeepsStaleDumps) {
  TempDir data;
  FakeBin fakes;
  fakes.Install("docker");
  fakes.SetTable("docker", {{"rules",
                             {{{"match", "^container inspect stavelin-postgres$"}, {"exit", 0}},
                              {{"match", "psql .*SELECT datname"}, {"stdout", "a\nb\nc\n"}},
                              {{"match", "pg_dump .* -d a$"}, {"stdout", "DUMP-A"}},
                              {{"match", "pg_dump .* -d b$"}, {"stdout", "half"}, {"exit", 1}}}}});
  fakes.UsePath();
  const std::string dir = data.Sub("backups/postgres");
  testkit::WriteFile(dir + "/gone.dump", "old");
  Backuper b(data.Path());
  std::ostringstream w;
  auto r = b.dumpPostgres(w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "pg_dump b: exit status 1");
  EXPECT_EQ(testkit::ReadFile(dir + "/a.dump"), "DUMP-A");
  EXPECT_FALSE(base::Exists(dir + "/b.dump"));
  EXPECT_FALSE(base::Exists(dir + "/c.dump"));
  EXPECT_TRUE(base::Exists(dir + "/gone.dump"));
}

TEST(DumpTest, AFailedDumpKeepsTheLastGoodOne) {
  TempDir data;
  FakeBin fakes;
  fakes.Install("docker");
  const std::string dir = data.Sub("backups/postgres");
  testkit::WriteFile(dir + "/a.dump", "GOOD-A");
  testkit::WriteFile(dir + "/b.dump", "GOOD-B");
  auto table = [](const std::string& b_rule_out, int b_exit) {
    return nlohmann::json{
        {"rules",
         {{{"match", "^container inspect stavelin-postgres$"}, {"exit", 0}},
          {{"match", "psql .*SELECT datname"}, {"stdout", "a\nb\n"}},
          {{"match", "pg_dump .* -d a$"}, {"stdout", "NEW-A"}},
          {{"match", "pg_dump .* -d b$"}, {"stdout", b_rule_out}, {"exit", b_exit}}}}};
  };
  fakes.SetTable("docker", table("half of a new b", 1));
  fakes.UsePath();
  Backuper b(data.Path());
  std::ostringstream w;
  auto failed = b.dumpPostgres(w);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "pg_dump b: exit status 1");
  EXPECT_EQ(testkit::ReadFile(dir + "/a.dump"), "NEW-A");
  EXPECT_EQ(testkit::ReadFile(dir + "/b.dump"), "GOOD-B");
  EXPECT_EQ(base::ListDir(dir).value(), (std::vector<std::string>{"a.dump", "b.dump"}));

  // The next good run replaces it.
  fakes.SetTable("docker", table("NEW-B", 0));
  ASSERT_TRUE(b.dumpPostgres(w).has_value()) << w.str();
  EXPECT_EQ(testkit::ReadFile(dir + "/b.dump"), "NEW-B");
  EXPECT_EQ(base::ListDir(dir).value(), (std::vector<std::string>{"a.dump", "b.dump"}));
}

TEST(DumpTest, NamesThatCannotBeDumpFilesAreLeftOut) {
  TempDir data;
  FakeBin fakes;
  fakes.Install("docker");
  fakes.SetTable("docker", {{"rules",
                             {{{"match", "^container inspect stavelin-postgres$"}, {"exit", 0}},
                              {{"match", "psql .*SELECT datname"},
                               {"stdout", "../../config\nhost=evil dbname=x\nshop\n"}},
                              {{"match", "pg_dump"}, {"stdout", "D"}}}}});
  fakes.UsePath();
  Backuper b(data.Path());
  std::ostringstream w;
  ASSERT_TRUE(b.dumpPostgres(w).has_value()) << w.str();
  EXPECT_EQ(base::ListDir(data.Sub("backups/postgres")).value(),
            std::vector<std::string>{"shop.dump"});
  EXPECT_NE(w.str().find("database \"../../config\" not dumped"), std::string::npos) << w.str();
  EXPECT_FALSE(base::Exists(data.Path() + "/../config.dump"));
}

// The whole road against this machine's restic and a throwaway PostgreSQL cluster.
class ResticRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("restic")) GTEST_SKIP() << "restic is not installed";
    ASSERT_TRUE(pg_.Start().has_value());
    ASSERT_EQ(pg_.Psql("CREATE DATABASE shop; CREATE DATABASE blog;").exit.code, 0);
    ASSERT_EQ(pg_.Psql("CREATE TABLE t(v text); INSERT INTO t VALUES ('kept');", "shop").exit.code,
              0);
    fakes_.Install("docker");
    fakes_.SetTable("docker", testing::OnlyPostgresTable());
    pgdocker_.emplace(fakes_, pg_);
    restic_.emplace(fakes_);
    fakes_.UsePath();
    repo_ = repo_dir_.Sub("repo");
    testkit::WriteFile(data_.Sub("config.json"), "{}\n");
    testkit::WriteFile(data_.Sub("services/garage/data/blob"), "object data");
    testkit::WriteFile(data_.Sub("backups/postgres/dropped.dump"), "stale");
  }

  void configure(const std::string& password) {
    setReserved(data_.Path(), {{"RESTIC_REPOSITORY", repo_}, {"RESTIC_PASSWORD", password}});
  }
  // restic on the repository directly, as an administrator would.
  base::Outcome direct(std::vector<std::string> args, const std::string& password = "pw") {
    base::Command c;
    c.argv = {"restic", "-r", repo_, "--no-cache"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.extra_env = {"RESTIC_PASSWORD=" + password};
    c.combined = true;
    return base::Run(c);
  }
  int snapshotCount(const std::string& tag) {
    auto out = direct({"snapshots", "--json", "--tag", tag});
    EXPECT_TRUE(out.ok()) << out.out;
    int n = 0;
    for (size_t p = out.out.find("\"id\""); p != std::string::npos;
         p = out.out.find("\"id\"", p + 1))
      ++n;
    return n;
  }
  bool initCalled() {
    for (const auto& c : restic_->Calls()) {
      if (c.back() == "init") return true;
    }
    return false;
  }

  // A failure case: how the repository is spoiled, and how the error begins.
  struct FailureCase {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };

  testkit::Postgres pg_;
  FakeBin fakes_;
  std::optional<testkit::PostgresDocker> pgdocker_;
  std::optional<testing::ResticDocker> restic_;
  TempDir data_, repo_dir_;
  std::string repo_;
};

TEST_F(ResticRoadTest, FirstRunInitialisesSecondBacksUpAndRetentionKeepsOtherTags) {
  configure("pw");
  Backuper b(data_.Path());
  std::ostringstream first;
  ASSERT_TRUE(b.Run(first).has_value()) << first.str();
  EXPECT_TRUE(initCalled());
  EXPECT_NE(first.str().find("backup: dumped database shop\n"), std::string::npos);
  EXPECT_NE(first.str().find("backup: removed stale dump for deleted database dropped\n"),
            std::string::npos);
  EXPECT_NE(first.str().find("backup: postgres has no wal-g, skipping base backup"),
            std::string::npos);
  EXPECT_TRUE(first.str().ends_with("backup: done\n")) << first.str();
  EXPECT_FALSE(base::Exists(data_.Sub("backups/postgres/dropped.dump")));

  // The snapshot holds the data directory under /data, dumps included, the object store not.
  auto files = direct({"ls", "latest"});
  ASSERT_TRUE(files.ok()) << files.out;
  EXPECT_NE(files.out.find("/data/config.json\n"), std::string::npos) << files.out;
  EXPECT_NE(files.out.find("/data/backups/postgres/shop.dump\n"), std::string::npos);
  EXPECT_EQ(files.out.find("/data/services/garage/data"), std::string::npos);
  // The dump is a real archive of the database.
  auto dumped = direct({"dump", "latest", "/data/backups/postgres/shop.dump"});
  EXPECT_TRUE(dumped.out.starts_with("PGDMP")) << dumped.out.substr(0, 200);

  // A snapshot of another tag lives in a group of its own; the second run of the same day
  // replaces the first snapshot of its own group only.
  auto other = direct({"backup", "--tag", "other", data_.Sub("config.json")});
  (void)other;  // its content does not matter, only its tag
  ASSERT_EQ(snapshotCount("other"), 1);
  // A repository made by this run holds nothing to forget; one that a run has used is not
  // looked for first. Each start of restic derives the key again.
  ASSERT_EQ(restic_->Calls().size(), 3u);  // snapshots, init, backup
  std::ostringstream second;
  ASSERT_TRUE(b.Run(second).has_value()) << second.str();
  EXPECT_EQ(restic_->Calls().size(), 5u);  // backup, forget
  EXPECT_EQ(snapshotCount("stavelin"), 1);
  EXPECT_EQ(snapshotCount("other"), 1);

  // The secrets never stood on docker's command line.
  for (const auto& call : restic_->Calls()) {
    for (const auto& a : call) EXPECT_EQ(a.find("pw"), std::string::npos) << a;
  }
}

// A repository that earlier runs filled, each from a container with a host name of its own: the
// retention takes their snapshots with this system's, and from now on each run finds the snapshot
// of the run before as its parent and the cache that run left.
TEST_F(ResticRoadTest, RunsFindTheirParentSnapshotAndTheCacheOfTheRunBefore) {
  ASSERT_TRUE(direct({"init"}).ok());
  const std::string two_days_ago =
      base::FormatLocal(base::Now() - std::chrono::hours(48), "%Y-%m-%d %H:%M:%S");
  struct Earlier {
    std::string host, time;
  };
  for (const auto& e : std::vector<Earlier>{
           {"3f1c0a9b2d4e", two_days_ago}, {"77aa01bc9e3d", ""}, {"c0ffee15dead", ""}}) {
    std::vector<std::string> args = {"backup", "--tag", "stavelin", "--host", e.host};
    if (!e.time.empty()) args.insert(args.end(), {"--time", e.time});
    args.push_back(data_.Sub("config.json"));
    auto made = direct(args);
    ASSERT_TRUE(made.ok()) << made.out;
  }
  configure("pw");
  Backuper b(data_.Path());
  std::ostringstream first;
  ASSERT_TRUE(b.Run(first).has_value()) << first.str();

  // Grouped by tag alone, whatever the host: the earlier snapshots of today gave way to this
  // run's, the one of two days ago is kept as that day's.
  auto listed = direct({"snapshots", "--json", "--tag", "stavelin"});
  ASSERT_TRUE(listed.ok()) << listed.out;
  auto snaps = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(snaps.is_array()) << listed.out;
  std::vector<std::string> hosts;
  for (const auto& snap : snaps) hosts.push_back(snap.value("hostname", ""));
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"3f1c0a9b2d4e", "stavelin"}));
  std::string latest;
  for (const auto& snap : snaps) {
    if (snap.value("hostname", "") == "stavelin") latest = snap.value("short_id", "");
  }
  // The cache lies in the data directory and is no part of what the snapshot holds.
  EXPECT_TRUE(base::Exists(data_.Sub("backups/restic-cache/CACHEDIR.TAG")));
  auto files = direct({"ls", "latest", "--host", "stavelin"});
  ASSERT_TRUE(files.ok()) << files.out;
  EXPECT_NE(files.out.find("/data/backups/postgres/shop.dump\n"), std::string::npos) << files.out;
  EXPECT_EQ(files.out.find("restic-cache"), std::string::npos) << files.out;

  // The repository's own index is spoiled: the next run can only read the index from the cache.
  auto index = base::ListDir(repo_ + "/index");
  ASSERT_TRUE(index.has_value() && !index->empty());
  for (const auto& f : *index) testkit::WriteFile(repo_ + "/index/" + f, "spoiled", 0600);
  std::ostringstream second;
  ASSERT_TRUE(b.Run(second).has_value()) << second.str();
  EXPECT_NE(second.str().find("using parent snapshot " + latest), std::string::npos)
      << second.str();
}

TEST_F(ResticRoadTest, SnapshotFailuresOtherThanAMissingRepositoryNeverInit) {
  ASSERT_TRUE(direct({"init"}).ok());
  auto config_before = testkit::ReadFile(repo_ + "/config");

  std::vector<FailureCase> cases = {
      {"wrong password", [&] { configure("not-the-password"); },
       "restic snapshots: Fatal: wrong password or no key found (exit status 1); the repository "
       "was not initialised"},
      {"stale exclusive lock of a killed run",
       [&] {
         configure("pw");
         // key passwd holds the exclusive lock while it waits for the new password.
         int in[2];
         ASSERT_EQ(pipe(in), 0);
         pid_t pid = fork();
         if (pid == 0) {
           dup2(in[0], 0);
           setenv("RESTIC_PASSWORD", "pw", 1);
           execlp("restic", "restic", "-r", repo_.c_str(), "--no-cache", "key", "passwd", nullptr);
           _exit(127);
         }
         close(in[0]);
         // Killed only once its lock file is whole.
         EXPECT_TRUE(testkit::WaitFor([&] {
           auto l = base::ListDir(repo_ + "/locks");
           if (!l || l->empty()) return false;
           auto st = base::Stat(repo_ + "/locks/" + l->front());
           return st && st->size > 0 && !direct({"snapshots"}).ok();
         }));
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
         close(in[1]);
       },
       "restic snapshots: unable to create lock in backend: repository is already locked "
       "exclusively by PID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Backuper b(data_.Path());
    std::ostringstream w;
    auto r = b.Run(w);
    ASSERT_FALSE(r.has_value()) << w.str();
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
    EXPECT_FALSE(initCalled());
    EXPECT_EQ(testkit::ReadFile(repo_ + "/config"), config_before);
  }
}

TEST_F(ResticRoadTest, RepositoryThatWentMissingIsNotMadeAgain) {
  configure("pw");
  Backuper b(data_.Path());
  std::ostringstream w;
  ASSERT_TRUE(b.Run(w).has_value()) << w.str();
  // The disk that held it is gone: the folder is there, empty, as an unmounted mount point.
  ASSERT_TRUE(base::RemoveAll(repo_).has_value());
  ASSERT_TRUE(base::MkdirAll(repo_, 0700).has_value());
  std::ostringstream again;
  auto r = b.Run(again);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().message.starts_with("restic repository is missing although earlier runs used it"))
      << r.error().message;
  EXPECT_FALSE(base::Exists(repo_ + "/config"));
}

// Before the first backup has made the repository there are simply no snapshots; every other
// failure keeps its reason, and a repository that earlier runs used is missed, not emptied.
TEST_F(ResticRoadTest, SnapshotsBeforeTheFirstBackupAreNoneAndOtherFailuresSayWhy) {
  configure("pw");
  Backuper b(data_.Path());
  std::ostringstream before;
  auto none = b.Snapshots(before);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(before.str(), "");

  std::ostringstream run;
  ASSERT_TRUE(b.Run(run).has_value()) << run.str();
  std::ostringstream listed;
  ASSERT_TRUE(b.Snapshots(listed).has_value()) << listed.str();
  EXPECT_NE(listed.str().find("1 snapshots"), std::string::npos) << listed.str();

  std::vector<FailureCase> cases = {
      {"wrong password", [&] { configure("not-the-password"); },
       "restic snapshots: Fatal: wrong password or no key found (exit status 1)"},
      {"known repository gone",
       [&] {
         configure("pw");
         ASSERT_TRUE(base::RemoveAll(repo_).has_value());
       },
       "restic repository is missing although earlier runs used it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::ostringstream w;
    auto r = b.Snapshots(w);
    ASSERT_FALSE(r.has_value()) << w.str();
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
  }
}

// The state a control-node rebuild needs, as a live data directory holds it.
void writeControlState(const std::string& data) {
  testkit::WriteFile(data + "/apps/shop.json", "{}\n");
  testkit::WriteFile(data + "/repos/shop.git/HEAD", "ref: refs/heads/main\n");
  testkit::WriteFile(data + "/keys/alice.pub", "ssh-ed25519 AAAA alice\n");
  testkit::WriteFile(data + "/host_key", "KEY\n", 0600);
  testkit::WriteFile(data + "/nodes.json", "[]\n");
}

// leftDrillFolders are the private folders that the drill's restores wrote into and that are
// still there (other tests' drills run beside the data directory too, so only these count).
std::vector<std::string> leftDrillFolders(const testing::ResticDocker& restic) {
  std::vector<std::string> out;
  for (const auto& call : restic.Calls()) {
    auto target = std::find(call.begin(), call.end(), "--target");
    if (target == call.end() || target + 1 == call.end() || target[1] == "/") continue;
    EXPECT_TRUE(base::BaseName(target[1]).starts_with("stavelin-verify-")) << target[1];
    if (base::Exists(target[1])) out.push_back(target[1]);
  }
  return out;
}

// The drill's docker: the fake engine for the throwaway server's container, whose programs run
// against the cluster (emptied of the backed-up databases first), and restic as before.
struct DrillDocker {
  FakeBin fakes;
  std::optional<testkit::PostgresDocker> pg;
  std::optional<testing::ResticDocker> restic;
  explicit DrillDocker(const testkit::Postgres& cluster) {
    fakes.Install("docker");
    fakes.SetTable("docker", {{"stateful", true}, {"rules", nlohmann::json::array()}});
    pg.emplace(fakes, cluster, "stavelin-pg-verify");
    restic.emplace(fakes);
    fakes.UsePath();
  }
};

TEST_F(ResticRoadTest, VerifyRestoresTheNewestSnapshotOfThisSystemAndItsDumps) {
  configure("pw");
  writeControlState(data_.Path());
  ASSERT_EQ(pg_.Psql("CREATE TABLE u(v int);", "shop").exit.code, 0);
  Backuper b(data_.Path());
  std::ostringstream run;
  ASSERT_TRUE(b.Run(run).has_value()) << run.str();
  // A newer snapshot of something else in the same repository is not this system's.
  ASSERT_TRUE(direct({"backup", "--tag", "other", repo_dir_.Path() + "/repo/config"}).ok());
  ASSERT_EQ(pg_.Psql("DROP DATABASE shop; DROP DATABASE blog;").exit.code, 0);

  DrillDocker drill(pg_);
  std::ostringstream w;
  auto r = b.Verify(w);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << w.str();
  const std::string out = w.str();
  EXPECT_TRUE(out.starts_with("verify: checking repository integrity\n")) << out;
  for (const std::string line :
       {"verify: restoring latest snapshot\n",
        "verify: note: data/domains.json not in snapshot (ok when unused)\n"
        "verify: note: data/certs not in snapshot (ok when unused)\n"
        "verify: note: data/node_key not in snapshot (ok when unused)\n"
        "verify: note: data/known_hosts not in snapshot (ok when unused)\n"
        "verify: note: data/audit.log not in snapshot (ok when unused)\n"
        "verify: control-plane state complete (config, secrets, env, apps, repos, keys)\n",
        "verify: restored database blog (0 user tables)\n"
        "verify: restored database shop (2 user tables)\n"
        "verify: OK\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  EXPECT_TRUE(out.ends_with("verify: OK\n"));
  EXPECT_EQ(pg_.Query("SELECT v FROM t", "shop"), "kept");
  EXPECT_TRUE(drill.fakes.DockerContainer("stavelin-pg-verify").is_null());
  EXPECT_EQ(leftDrillFolders(*drill.restic), std::vector<std::string>{});
  // The throwaway server had no network and its password stood on no command line.
  for (const auto& c : drill.fakes.Calls("docker")) {
    if (c.argv.size() < 3 || c.argv[0] != "run" || c.argv[3] != "stavelin-pg-verify") continue;
    EXPECT_NE(c.Line().find("--network none -e POSTGRES_PASSWORD postgres:17-alpine"),
              std::string::npos)
        << c.Line();
  }
}

// A database whose name begins with "-" is dumped like any other, and the drill restores it too:
// every tool is given the name where it cannot be taken for an option.
TEST_F(ResticRoadTest, VerifyRestoresADatabaseWhoseNameLooksLikeAnOption) {
  configure("pw");
  writeControlState(data_.Path());
  ASSERT_EQ(pg_.Psql(R"(CREATE DATABASE "-nightly";)").exit.code, 0);
  ASSERT_EQ(pg_.Psql("CREATE TABLE t(v int);", "-nightly").exit.code, 0);
  Backuper b(data_.Path());
  std::ostringstream run;
  ASSERT_TRUE(b.Run(run).has_value()) << run.str();
  EXPECT_NE(run.str().find("backup: dumped database -nightly\n"), std::string::npos) << run.str();
  ASSERT_EQ(
      pg_.Psql(R"(DROP DATABASE shop; DROP DATABASE blog; DROP DATABASE "-nightly";)").exit.code,
      0);

  DrillDocker drill(pg_);
  std::ostringstream w;
  auto r = b.Verify(w);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << w.str();
  EXPECT_NE(w.str().find("verify: restored database -nightly (1 user tables)\n"), std::string::npos)
      << w.str();
  EXPECT_EQ(pg_.Query("SELECT count(*) FROM t", "-nightly"), "0");
  EXPECT_TRUE(drill.fakes.DockerContainer("stavelin-pg-verify").is_null());
}

TEST_F(ResticRoadTest, VerifyFailuresLeaveNothingBehind) {
  configure("pw");
  writeControlState(data_.Path());
  Backuper b(data_.Path());
  std::ostringstream run;
  ASSERT_TRUE(b.Run(run).has_value()) << run.str();
  ASSERT_EQ(pg_.Psql("DROP DATABASE shop; DROP DATABASE blog;").exit.code, 0);

  struct Case {
    std::string name;
    std::function<void()> arrange;  // then a run without the PostgreSQL container
    std::string want;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"second dump does not restore",
       [&] { testkit::WriteFile(data_.Sub("backups/postgres/zz.dump"), "not an archive"); },
       "pg_restore zz: exit status 1: ...",
       {"verify: restored database shop (1 user tables)\n"}},
      {"snapshot without host_key",
       [&] { ASSERT_TRUE(base::RemoveFile(data_.Sub("host_key")).has_value()); },
       "snapshot is missing 1 control-plane state files — a control-node rebuild from it would "
       "fail",
       {"verify: MISSING from snapshot: data/host_key — a control-node rebuild needs it\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    fakes_.SetTable("docker", {{"rules",
                                {{{"match", "^container inspect "},
                                  {"exit", 1},
                                  {"stderr", "Error: No such object\n"}}}}});
    std::ostringstream again;
    ASSERT_TRUE(b.Run(again).has_value()) << again.str();
    DrillDocker drill(pg_);
    std::ostringstream w;
    auto r = b.Verify(w);
    ASSERT_FALSE(r.has_value()) << w.str();
    testing::ExpectMessage(r.error().message, c.want);
    for (const auto& line : c.lines) EXPECT_NE(w.str().find(line), std::string::npos) << w.str();
    EXPECT_EQ(w.str().find("verify: OK"), std::string::npos);
    EXPECT_TRUE(drill.fakes.DockerContainer("stavelin-pg-verify").is_null());
    EXPECT_EQ(leftDrillFolders(*drill.restic), std::vector<std::string>{});
  }
}

TEST_F(ResticRoadTest, VerifyOfASnapshotWithoutDumpsSkipsTheDatabases) {
  // No PostgreSQL container when the snapshot was taken, no dumps from earlier runs.
  fakes_.SetTable(
      "docker",
      {{"rules",
        {{{"match", "^container inspect "}, {"exit", 1}, {"stderr", "Error: No such object\n"}}}}});
  ASSERT_TRUE(base::RemoveFile(data_.Sub("backups/postgres/dropped.dump")).has_value());
  writeControlState(data_.Path());

  Backuper b(data_.Path());
  std::ostringstream unconfigured;
  auto none = b.Verify(unconfigured);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message.starts_with("backup not configured: ")) << none.error().message;
  EXPECT_TRUE(restic_->Calls().empty());

  configure("pw");
  std::ostringstream run;
  ASSERT_TRUE(b.Run(run).has_value()) << run.str();
  std::ostringstream w;
  ASSERT_TRUE(b.Verify(w).has_value()) << w.str();
  EXPECT_TRUE(w.str().ends_with(
      "verify: no database dumps in snapshot, skipping database restore drill\nverify: OK\n"))
      << w.str();
  EXPECT_EQ(w.str().find("MISSING"), std::string::npos);
  EXPECT_EQ(leftDrillFolders(*restic_), std::vector<std::string>{});
}

TEST_F(ResticRoadTest, RestoreStateRefusesALiveDataDirectoryUnlessForced) {
  configure("pw");
  writeControlState(data_.Path());
  Backuper b(data_.Path());
  std::ostringstream run;
  ASSERT_TRUE(b.Run(run).has_value()) << run.str();
  // Snapshots of other tags, made later, are not candidates.
  ASSERT_TRUE(direct({"backup", "--tag", "other", repo_dir_.Path() + "/repo/config"}).ok());
  const size_t calls = restic_->Calls().size();

  testkit::WriteFile(data_.Sub("config.json"), "{\"appsDomain\":\"changed\"}\n");
  ASSERT_TRUE(base::RemoveFile(data_.Sub("host_key")).has_value());
  std::ostringstream w;
  auto refused = b.RestoreState(w, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            data_.Path() +
                " already has a config.json — refusing to restore over a live stavelin (pass "
                "--force for a real rebuild)");
  EXPECT_EQ(restic_->Calls().size(), calls);

  ASSERT_TRUE(b.RestoreState(w, true).has_value()) << w.str();
  EXPECT_EQ(testkit::ReadFile(data_.Sub("config.json")), "{}\n");
  EXPECT_EQ(testkit::ReadFile(data_.Sub("host_key")), "KEY\n");
  EXPECT_TRUE(w.str().ends_with("restore-state: latest snapshot restored over " + data_.Path() +
                                " — restart the daemon, then stavelin doctor\n"))
      << w.str();

  // A fresh data directory (no config.json) needs no force.
  TempDir fresh;
  setReserved(fresh.Path(), {{"RESTIC_REPOSITORY", repo_}, {"RESTIC_PASSWORD", "pw"}});
  Backuper rebuilt(fresh.Path());
  std::ostringstream rw;
  ASSERT_TRUE(rebuilt.RestoreState(rw, false).has_value()) << rw.str();
  EXPECT_EQ(testkit::ReadFile(fresh.Sub("apps/shop.json")), "{}\n");
  EXPECT_TRUE(base::Exists(fresh.Sub("backups/postgres/shop.dump")));
}

TEST(LockTest, OneRunAtATimeAcrossProcesses) {
  TempDir data;
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto held = LockRuns(data.Path(), "verify drill");
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  Backuper b(data.Path());
  std::ostringstream w;
  auto r = b.Run(w);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with(fmt::format(
      "backup run: another backup operation is already running (verify drill, pid {}, since ",
      pid)))
      << r.error().message;
  EXPECT_FALSE(LockRuns(data.Path(), "restore").has_value());

  ASSERT_EQ(write(release[1], "x", 1), 1);
  waitpid(pid, nullptr, 0);
  auto mine = LockRuns(data.Path(), "restore");
  EXPECT_TRUE(mine.has_value());
}

}  // namespace
}  // namespace stavelin::backup
