#include <gtest/gtest.h>
#include <signal.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/backup/test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/postgres.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

using nlohmann::json;

// docker is the fake engine with no PostgreSQL, except that the restic image runs this
// machine's restic on a folder repository.
class BackupTest : public CommandTest {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.SetTable("docker", {{"stateful", true}, {"rules", json::array()}});
    restic_.emplace(fakes_);
    fakes_.UsePath();
    ASSERT_TRUE(base::MkdirAll(data_, 0700));
    testkit::WriteFile(data_ + "/config.json", "{}\n", 0600);
  }
  std::string lastRunLog() { return testkit::ReadFile(data_ + "/backups/last-run.log"); }

  testkit::FakeBin fakes_;
  std::optional<backup::testing::ResticDocker> restic_;
};

TEST_F(BackupTest, Grammar) {
  CheckUsageCases({
      {{"backup"}, 1, "error: usage: stavelin backup <now|snapshots|verify> [-data dir]\n"},
      {{"backup", "frob"},
       1,
       "error: unknown backup subcommand \"frob\" "
       "(now|snapshots|verify|restore|swap|drop-db|prune|verify-pitr)\n"},
      {{"backup", "now", "-force"},
       2,
       "flag provided but not defined: -force\nUsage of backup now:\n"},
      {{"backup", "restore"}, 1, "error: usage: stavelin backup restore [-data dir] <app>\n"},
      {{"backup", "restore", "shop", "blog"},
       1,
       "error: usage: stavelin backup restore [-data dir] <app>\n"},
      {{"backup", "swap"}, 1, "error: usage: stavelin backup swap [-data dir] <app>\n"},
      {{"backup", "drop-db", "a", "b"},
       1,
       "error: usage: stavelin backup drop-db [-data dir] <name>\n"},
  });
}

// The checks of names sit in the operations, before any database is reached.
TEST_F(BackupTest, RestoreSwapAndDropRefuseNamesBeforeReachingPostgres) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"backup", "restore", "Shop"}, "error: invalid app name \"Shop\"\n"},
           {{"backup", "swap", "x'y"}, "error: invalid app name \"x'y\"\n"},
           {{"backup", "drop-db", "shop-restored"},
            "error: refusing to drop \"shop-restored\" — only <app>_restored and <app>_old_* "
            "databases can be dropped this way\n"},
           {{"backup", "restore", "shop"},
            "error: no dump for \"shop\" (backup must have run with this database present)\n"},
       }) {
    SCOPED_TRACE(c.words[1] + " " + c.words[2]);
    Ran r = Run(c.words);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, c.err);
  }
  for (const auto& call : fakes_.Calls("docker"))
    EXPECT_EQ(call.Line().find("exec"), std::string::npos);
}

// The shared PostgreSQL is a throwaway cluster of this machine, which `docker exec
// stavelin-postgres` reaches; docker has no other container.
class ScratchRecordTest : public CommandTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg_.Start().has_value());
    fakes_.Install("docker");
    fakes_.SetTable("docker", backup::testing::OnlyPostgresTable());
    pgdocker_.emplace(fakes_, pg_);
    fakes_.UsePath();
    ASSERT_TRUE(base::MkdirAll(data_, 0700));
    testkit::WriteFile(data_ + "/config.json", "{}\n", 0600);
  }
  // app makes the app with the role and database that provisioning gives it.
  void app(const std::string& name) {
    ASSERT_EQ(Run({"apps", "create", name}).status, 0);
    ASSERT_EQ(
        pg_.Psql(fmt::format("CREATE ROLE \"{0}\" LOGIN; CREATE DATABASE \"{0}\" OWNER \"{0}\";",
                             name))
            .exit.code,
        0);
  }
  bool exists(const std::string& db) {
    return pg_.Query(fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", db)) == "1";
  }

  testkit::Postgres pg_;
  testkit::FakeBin fakes_;
  std::optional<testkit::PostgresDocker> pgdocker_;
};

// A copy of the earlier form that the record holds goes with its app's role when the app is
// deleted, and its note with it: the data a later app of the copy's name keeps when it is deleted
// in turn is never pruned as that copy.
TEST_F(ScratchRecordTest, DeletingAnAppForgetsTheNotesOfTheDatabasesItsRoleOwned) {
  app("x");
  ASSERT_EQ(pg_.Psql("CREATE DATABASE \"x-restored\" OWNER x;").exit.code, 0);
  testkit::WriteFile(data_ + "/backups/scratch.json",
                     R"({"dbs":{"x-restored":"2025-06-01T00:00:00Z"}})");
  Ran deleted = Run({"apps", "delete", "x"});
  ASSERT_EQ(deleted.status, 0) << deleted;
  EXPECT_FALSE(exists("x-restored"));
  EXPECT_EQ(testkit::ReadFile(data_ + "/backups/scratch.json"), R"({"dbs":{}})");

  app("x-restored");
  ASSERT_EQ(Run({"apps", "delete", "--keep-data", "x-restored"}).status, 0);
  Ran pruned = Run({"backup", "prune"});
  EXPECT_EQ(pruned.status, 0) << pruned;
  EXPECT_EQ(pruned.out, "") << pruned;
  EXPECT_TRUE(exists("x-restored"));
}

TEST_F(BackupTest, RestoreStateNeedsForceOverALiveDataDirectory) {
  ASSERT_EQ(Run({"config", "set", "resticRepository", dir_.Sub("repo")}).status, 0);
  ASSERT_EQ(Run({"config", "set", "resticPassword", "-"}, "pw\n").status, 0);
  testkit::WriteFile(data_ + "/keys/alice.pub", "ssh-ed25519 AAAA alice\n");
  ASSERT_EQ(Run({"backup", "now"}).status, 0);
  ASSERT_TRUE(base::RemoveFile(data_ + "/keys/alice.pub").has_value());

  Ran refused = Run({"backup", "restore-state"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: " + data_ +
                             " already has a config.json — refusing to restore over a live "
                             "stavelin (pass --force for a real rebuild)\n");
  EXPECT_FALSE(base::Exists(data_ + "/keys/alice.pub"));

  Ran forced = Run({"backup", "restore-state", "-force"});
  EXPECT_EQ(forced.status, 0) << forced;
  EXPECT_TRUE(forced.out.ends_with("restore-state: latest snapshot restored over " + data_ +
                                   " — restart the daemon, then stavelin doctor\n"))
      << forced.out;
  EXPECT_EQ(testkit::ReadFile(data_ + "/keys/alice.pub"), "ssh-ed25519 AAAA alice\n");
}

TEST_F(BackupTest, NowWritesTheSameLinesToTheTerminalAndTheLog) {
  Ran unconfigured = Run({"backup", "now"});
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_EQ(unconfigured.err,
            "error: backup not configured: stavelin config set resticRepository <repo> and "
            "resticPassword <pw>\n");
  EXPECT_EQ(lastRunLog(), unconfigured.out);

  ASSERT_EQ(Run({"config", "set", "resticRepository", dir_.Sub("repo")}).status, 0);
  ASSERT_EQ(Run({"config", "set", "resticPassword", "-"}, "pw\n").status, 0);
  Ran first = Run({"backup", "now"});
  ASSERT_EQ(first.status, 0) << first;
  EXPECT_TRUE(first.out.ends_with("backup: done\n")) << first.out;
  EXPECT_EQ(lastRunLog(), first.out);
  EXPECT_TRUE(base::Exists(dir_.Sub("repo/config")));

  // A second run starts the log afresh.
  Ran second = Run({"backup", "now"});
  ASSERT_EQ(second.status, 0) << second;
  EXPECT_EQ(lastRunLog(), second.out);

  // A relative data directory is resolved first: the container mounts the absolute path.
  Ran listed = Stavelin({"backup", "snapshots", "-data", "data"}, std::nullopt, dir_.Path());
  EXPECT_EQ(listed.status, 0) << listed;
  // The second run of the day replaced the first snapshot.
  EXPECT_NE(listed.out.find("\n1 snapshots\n"), std::string::npos) << listed.out;
  bool mounted = false;
  for (const auto& call : restic_->Calls()) {
    for (const auto& a : call) mounted = mounted || a == data_ + ":/data:ro";
  }
  EXPECT_TRUE(mounted);
}

// `backup now` on a full disk: the command runs in a mount namespace of its own where one
// place of the data directory lies on a tmpfs that is full (a file or a folder of it mounted
// over that place). A run whose log, whose record of the repository, or whose restic cache
// cannot be written fails with that reason; such a run used to end with exit 0, a snapshot,
// and an empty log and record.
TEST_F(BackupTest, NowOnAFullDiskFailsWithTheReason) {
  ASSERT_EQ(Run({"config", "set", "resticRepository", dir_.Sub("repo")}).status, 0);
  ASSERT_EQ(Run({"config", "set", "resticPassword", "-"}, "pw\n").status, 0);
  ASSERT_TRUE(base::MkdirAll(data_ + "/backups/restic-cache", 0700));
  const auto onFullDisk = [&](const std::string& place, bool folder) {
    const std::string disk = dir_.Sub("full-disk");
    EXPECT_TRUE(base::MkdirAll(disk, 0700));
    const std::string script = R"(disk=$1 place=$2 kind=$3; shift 3
mount --make-rprivate / && mount -t tmpfs -o size=64k tmpfs "$disk" || exit 125
head -c 65536 /dev/zero > "$disk/fill" 2>/dev/null
if [ "$kind" = folder ]; then mkdir "$disk/place"; else : > "$disk/place"; : >> "$place"; fi
mount --bind "$disk/place" "$place" || exit 125
exec "$@")";
    auto o = base::Run(base::Command{
        .argv = {"unshare", "-m", "sh", "-c", script, "sh", disk, place, folder ? "folder" : "file",
                 testkit::StavelinBin(), "backup", "now", "-data", data_},
        .timeout = std::chrono::seconds(120)});
    return Ran{.status = o.exit.code, .out = o.out, .err = o.err};
  };
  struct Case {
    std::string place;
    bool folder;
    std::string err;
  };
  const std::string room = ", 64 MiB needed (dumps, the run log, its records and restic's cache)\n";
  const std::vector<Case> cases = {
      {"backups/last-run.log", false,
       "error: the run log cannot be written: write " + data_ +
           "/backups/last-run.log: no space left on device\n"},
      {"backups/restic-repositories", false,
       "error: recording the repository: write " + data_ +
           "/backups/restic-repositories: no space left on device\n"},
      {"backups/restic-cache", true,
       "error: not enough free space for a backup run: 0 MiB free on the file system of " + data_ +
           "/backups/restic-cache" + room},
      {"backups", true,
       "error: not enough free space for a backup run: 0 MiB free on the file system of " + data_ +
           "/backups" + room},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    Ran r = onFullDisk(data_ + "/" + c.place, c.folder);
    ASSERT_NE(r.status, 125) << "cannot mount a tmpfs here: " << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("backup: done"), std::string::npos) << r.out;
  }
  Ran fine = Run({"backup", "now"});
  EXPECT_EQ(fine.status, 0) << fine;
  EXPECT_TRUE(fine.out.ends_with("backup: done\n")) << fine.out;
  EXPECT_EQ(lastRunLog(), fine.out);
}

// The record of the repositories that runs used, as a link to a disk that is not mounted, is no
// empty record: taken for one, a repository that went missing with that disk would be made
// again, empty, in its place.
TEST_F(BackupTest, NowRefusesARecordOfRepositoriesItCannotRead) {
  ASSERT_EQ(Run({"config", "set", "resticRepository", dir_.Sub("repo")}).status, 0);
  ASSERT_EQ(Run({"config", "set", "resticPassword", "-"}, "pw\n").status, 0);
  ASSERT_TRUE(base::MkdirAll(data_ + "/backups", 0700));
  const std::string record = data_ + "/backups/restic-repositories";
  ASSERT_EQ(::symlink(dir_.Sub("unmounted/restic-repositories").c_str(), record.c_str()), 0);
  Ran r = Run({"backup", "now"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "error: reading the record of repositories: open " + record +
                       ": symbolic link to " + dir_.Sub("unmounted/restic-repositories") +
                       ", which is missing\n");
  EXPECT_FALSE(base::Exists(dir_.Sub("repo")));
  EXPECT_TRUE(restic_->Calls().empty());
}

TEST_F(BackupTest, PruneKeepsTheNewestBuildLogsAndAlwaysSucceeds) {
  // Without any docker at all.
  fakes_.SetTable("docker", {{"default", {{"exit", 1}, {"stderr", "Cannot connect\n"}}}});
  for (int i = 0; i < 27; ++i) {
    testkit::WriteFile(fmt::format("{}/builds/shop-{:012d}.log", data_, i), "log\n");
    ASSERT_TRUE(base::Exists(fmt::format("{}/builds/shop-{:012d}.log", data_, i)));
  }
  Ran r = Run({"backup", "prune", "extra"});
  EXPECT_EQ(r.status, 0) << r;
  auto left = base::ListDir(data_ + "/builds");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size(), 25u);
}

// A run killed with kill -9 in the middle of its restic backup leaves nothing that breaks the
// next one. The docker client it leaves behind holds the run lock while it lives, so no run
// starts beside it; once the client is gone, the next run stops the container that outlived it,
// or, when that container was killed too and its lock on the repository stayed, clears the lock
// of the run that is gone before it fails the run.
TEST_F(BackupTest, ARunKilledInItsResticBackupLeavesNothingThatBreaksTheNext) {
  using namespace std::chrono_literals;
  const std::string repo = dir_.Sub("repo");
  ASSERT_EQ(Run({"config", "set", "resticRepository", repo}).status, 0);
  ASSERT_EQ(Run({"config", "set", "resticPassword", "-"}, "pw\n").status, 0);
  ASSERT_EQ(Run({"backup", "now"}).status, 0);
  const auto locks = [&] {
    auto out = base::Run(
        base::Command{.argv = {"restic", "-r", repo, "--no-cache", "--no-lock", "list", "locks"},
                      .extra_env = {"RESTIC_PASSWORD=pw"}});
    EXPECT_TRUE(out.ok()) << out.out << out.err;
    return base::Fields(out.out).size();
  };
  const auto runLockFree = [&] {
    return base::FileLock::Lock(data_ + "/locks/backup.lock", 0ms).has_value();
  };

  for (const bool container_killed : {false, true}) {
    SCOPED_TRACE(container_killed ? "its container killed too" : "its container runs on");
    restic_->Hold();
    int killed_pid = 0;
    {
      testkit::Process killed({testkit::StavelinBin(), "backup", "now", "-data", data_});
      ASSERT_TRUE(testkit::WaitFor([&] { return restic_->Holding() && locks() > 0; }, 60s))
          << killed.Output();
      killed_pid = killed.Pid();
      killed.Signal(SIGKILL);
      EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
    }
    // The run that took the lock is gone: the refusal names what holds the lock now, the
    // docker client that run started and the container it waits on, not the dead run's pid as
    // if that run went on.
    Ran refused = Run({"backup", "now"});
    EXPECT_EQ(refused.status, 1) << refused;
    const auto left = restic_->Containers();
    ASSERT_EQ(left.size(), 1u);
    const std::string id = left.begin()->first;
    EXPECT_TRUE(refused.err.starts_with(
        "error: backup run: another backup operation is already running (backup run since "))
        << refused.err;
    EXPECT_TRUE(refused.err.ends_with(
        fmt::format("; its process {} has ended, but docker (pid {}), which it started, still "
                    "holds the lock while its container {} runs)\n",
                    killed_pid, restic_->ClientPid(), id.substr(0, 12))))
        << refused.err;

    // The client goes, as a killed docker client does; its container may go on without it.
    ASSERT_EQ(::kill(restic_->ClientPid(), SIGKILL), 0);
    ASSERT_TRUE(testkit::WaitFor(runLockFree, 10s));
    ASSERT_EQ(restic_->Containers(), left);
    if (container_killed) {
      ASSERT_EQ(::kill(left.begin()->second, SIGKILL), 0);
    }
    restic_->Release();

    Ran next = Run({"backup", "now"});
    ASSERT_EQ(next.status, 0) << next;
    EXPECT_NE(next.out.find(container_killed
                                ? "backup: removed the stale restic lock of an earlier run that "
                                  "is gone (" +
                                      id.substr(0, 12) + ")"
                                : "backup: a container of an earlier run still runs (" +
                                      id.substr(0, 12) + "); stopping it"),
              std::string::npos)
        << next.out;
    EXPECT_TRUE(next.out.ends_with("backup: done\n")) << next.out;
    EXPECT_EQ(locks(), 0u);
    EXPECT_TRUE(restic_->Containers().empty());
    EXPECT_EQ(base::ListDir(data_ + "/backups/run-containers").value(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace stavelin::clitest
