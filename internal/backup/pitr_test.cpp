/*
 * Tests the WAL archive table parser on hand-built tables and the point-in-time drill against a
 * fake docker binary. The fake answers each call from a JSON rule table and records the calls in
 * order, with their stdin and chosen environment values. Each drill test reads those records:
 * `lines` gives every call as text, and `find` locates the first call containing some text from a
 * given index on. Order checks are made by comparing the indexes `find` returns. `reset` installs
 * a fresh fake before each case, so counted rules start over.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "internal/backup/backup.h"
#include "internal/backup/backup_internal.h"
#include "internal/backup/test_support.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::backup {
namespace {

using nlohmann::json;
using testkit::FakeBin;
using testkit::TempDir;

// wal-g wal-show's table: a header and one row per timeline; the segment count is the 8th
// column.
std::string walShow(int first, int second) {
  // Widths match wal-g's table. The two counts are padded to 14 characters, so the parser must
  // trim them before parsing.
  return fmt::format(
      "+-----+------------+-----------------+--------------------------+--------------------------"
      "+---------------+----------------+--------+---------------+\n"
      "| TLI | PARENT TLI | SWITCHPOINT LSN | START SEGMENT            | END SEGMENT              "
      "| SEGMENT RANGE | SEGMENTS COUNT | STATUS | BACKUPS COUNT |\n"
      "+-----+------------+-----------------+--------------------------+--------------------------"
      "+---------------+----------------+--------+---------------+\n"
      "|   1 |          0 |             0/0 | 000000010000000000000001 | 000000010000000000000005 "
      "|             5 | {:14} |     OK |             1 |\n"
      "|   2 |          1 |       0/5000000 | 000000020000000000000005 | 00000002000000000000000B "
      "|             7 | {:14} |     OK |             0 |\n"
      "+-----+------------+-----------------+--------------------------+--------------------------"
      "+---------------+----------------+--------+---------------+\n",
      first, second);
}

TEST(WalShowTest, SumsTheSegmentCountsOfEveryTimeline) {
  struct Case {
    std::string name, table;
    long long want;
  };
  // Traces: 5+7=12. A lower-case or 22-character start segment skips its row. Nine pieces are too
  // few columns. "n/a" skips the first row, while the second, despite its leading spaces, gives 4.
  // The -3 row is skipped, leaving 7. 9223372036854775800+9 overflows and is clamped to
  // 9223372036854775807.
  for (const auto& c : std::vector<Case>{
           {"two timelines", walShow(5, 7), 12},
           {"empty archive", "", 0},
           {"header only", walShow(5, 7).substr(0, walShow(5, 7).find("|   1")), 0},
           {"start segment in lower case",
            "| 1 | 0 | 0/0 | 00000001000000000000000a | x | 1 | 9 | OK | 1 |\n", 0},
           {"start segment too short",
            "| 1 | 0 | 0/0 | 0000000100000000000001 | x | 1 | 9 | OK | 1 |\n", 0},
           {"too few columns", "| 1 | 0 | 0/0 | 000000010000000000000001 | x | 1 | 9 |\n", 0},
           {"count that is not a number",
            "| 1 | 0 | 0/0 | 000000010000000000000001 | x | 1 | n/a | OK | 1 |\n"
            "  | 2 | 1 | 0/5 | 000000020000000000000005 | x | 1 | 4 | OK | 0 |\n",
            4},
           {"negative count", walShow(-3, 7), 7},
           // The sum stops at the largest number instead of wrapping round to a negative one.
           {"counts past the largest number",
            "| 1 | 0 | 0/0 | 000000010000000000000001 | x | 1 | 9223372036854775800 | OK | 1 |\n"
            "| 2 | 1 | 0/5 | 000000020000000000000005 | x | 1 | 9 | OK | 0 |\n",
            9223372036854775807},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walShowSegments(c.table), c.want);
  }
}

// What the fake returns for the to_char query. The drill must echo it in its output and in the
// recovery settings.
constexpr const char* kTarget = "2026-12-16 10:00:00.123456+00";

// The drill against a fake docker that answers every step from rules; each case makes one step
// go wrong and checks that the drill ends with that step's message and still removes what it
// made: the scratch container first, then the probe database.
class PitrDrillTest : public ::testing::Test {
 protected:
  // Gives the data directory a config file, then installs the first fake docker.
  void SetUp() override {
    testkit::WriteFile(data_.Sub("config.json"), "{}\n");
    reset();
  }
  // reset starts afresh with a docker that has answered nothing yet (the rules' counts too).
  void reset() {
    // The old fake is dropped before a new one installs itself on PATH.
    fakes_.reset();
    fakes_ = std::make_unique<FakeBin>();
    fakes_->Install("docker");
    fakes_->UsePath();
  }

  // rules builds the table: overrides first, then the answers of a drill that passes.
  json rules(const json& overrides, int archived_after = 1) {
    json r = overrides;
    auto add = [&](json rule) { r.push_back(std::move(rule)); };
    add({{"match", "^container inspect stavelin-postgres$"}, {"exit", 0}});
    add({{"match", "^container inspect -f .* stavelin-pitr-verify$"}, {"exit", 1}});
    // The first archived_after wal-show calls report 12 segments and later ones report 14. The
    // baseline call uses up one, so with 1 the first poll sees 14−12=2 and passes. With 100, every
    // poll within three tries sees 12 and the drill fails.
    add({{"match", "^exec stavelin-postgres wal-g wal-show$"},
         {"stdout", walShow(5, 7)},
         {"times", archived_after}});
    add({{"match", "^exec stavelin-postgres wal-g wal-show$"}, {"stdout", walShow(5, 9)}});
    add({{"match", "to_char\\(clock_timestamp"}, {"stdout", std::string(kTarget) + "\n"}});
    // Two "still recovering" answers before "f", so a drill that read the probe too early would be
    // caught.
    add({{"match", "^exec stavelin-pitr-verify psql .*pg_is_in_recovery"},
         {"stdout", "t\n"},
         {"times", 2}});
    add({{"match", "^exec stavelin-pitr-verify psql .*pg_is_in_recovery"}, {"stdout", "f\n"}});
    add({{"match", "^exec stavelin-pitr-verify psql .*string_agg"}, {"stdout", "A\n"}});
    // Matches both the leftover removal at the start and the clean-up at the end.
    add({{"match", "^rm -f "}, {"exit", 0}});
    return r;
  }
  // Stdin is recorded to check the recovery settings. Only the two named environment values are
  // recorded, to check what reaches docker outside its arguments.
  void table(const json& overrides, int archived_after = 1) {
    fakes_->SetTable("docker", {{"rules", rules(overrides, archived_after)},
                                {"record_stdin", true},
                                {"record_env", {"WALG_FILE_PREFIX", "AWS_SECRET_ACCESS_KEY"}}});
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& c : fakes_->Calls("docker")) out.push_back(c.Line());
    return out;
  }
  // index of the first call containing text after position from, or -1.
  int find(const std::string& text, int from = 0) {
    auto l = lines();
    for (int i = from; i < static_cast<int>(l.size()); ++i) {
      if (l[i].find(text) != std::string::npos) return i;
    }
    return -1;
  }
  Backuper backuper() {
    // Zero pauses keep failing cases fast. Three archive tries and four recovery tries fit the
    // default rules, which pass on the first poll and the third look respectively.
    Backuper b(data_.Path());
    b.Waits = DrillWaits{.target_pause = std::chrono::milliseconds(0),
                         .archive_tries = 3,
                         .archive_pause = std::chrono::milliseconds(0),
                         .recovery_tries = 4,
                         .recovery_pause = std::chrono::milliseconds(0)};
    return b;
  }

  std::unique_ptr<FakeBin> fakes_;
  TempDir data_;
};

TEST_F(PitrDrillTest, PassesOnlyOnceRecoveryHasFinished) {
  table(json::array());
  Backuper b = backuper();
  std::ostringstream w;
  auto r = b.VerifyPITR(w);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << w.str();
  // The first line is written by the base backup step.
  EXPECT_EQ(w.str(), fmt::format("backup: wal-g base backup\n"
                                 "pitr: recovery target {0}\n"
                                 "pitr: WAL archived, restoring into scratch container\n"
                                 "pitr: restored to {0} — row A present, row B absent\n"
                                 "pitr: OK\n",
                                 kTarget));
  // The probe is read only after the server has left recovery, never while it replays.
  const int second_look = find("pg_is_in_recovery", find("pg_is_in_recovery") + 1);
  const int done = find("pg_is_in_recovery", second_look + 1);
  ASSERT_GT(done, second_look);
  EXPECT_GT(find("string_agg"), done);

  // The scratch container: the wal-g settings by name, the folder archive mounted.
  auto calls = fakes_->Calls("docker");
  const auto& run = calls[find("run -d --name stavelin-pitr-verify")];
  // The last seven arguments hold: the entrypoint's value, the archive setting by name with no
  // value, the folder mount, the image and its command.
  const std::vector<std::string> tail(run.argv.end() - 7, run.argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"sleep", "-e", "WALG_FILE_PREFIX", "-v",
                                            data_.Path() + "/backups/walg:/walbackups",
                                            "stavelin-postgres:walg", "infinity"}));
  // The value reaches docker through its environment, not through the arguments.
  EXPECT_EQ(run.env.at("WALG_FILE_PREFIX"), "/walbackups");
  const auto& conf = calls[find("bash -c")];
  EXPECT_EQ(conf.stdin_text, fmt::format("restore_command = 'wal-g wal-fetch %f %p'\n"
                                         "recovery_target_time = '{}'\n"
                                         "recovery_target_action = 'promote'\n",
                                         kTarget));
  // Clean-up: the container, then the probe database.
  const int rm = find("rm -f stavelin-pitr-verify", find("string_agg"));
  ASSERT_GE(rm, 0);
  EXPECT_GT(find("DROP DATABASE IF EXISTS pitr_probe", rm), rm);
}

TEST_F(PitrDrillTest, EveryWayOutRemovesWhatItMade) {
  struct Case {
    std::string name;
    json overrides;
    int archived_after = 1;
    std::string want;  // the error's message, or its beginning when it ends with "..."
    bool container;    // the scratch container had been started
    bool probe;        // the probe database had been made
  };
  // Each case fails one step. The flags follow from where the step sits: wal-g and the base backup
  // fail before the probe exists, and the archive wait fails before any container. A failed `run`
  // still counts as started, since the call was made.
  const std::vector<Case> cases = {
      {"no wal-g",
       {{{"match", "wal-g --version"}, {"exit", 126}}},
       1,
       "postgres container has no wal-g — reprovision postgres to enable PITR",
       false,
       false},
      {"base backup fails",
       {{{"match", "wal-g backup-push"}, {"exit", 1}}},
       1,
       "wal-g backup-push: exit status 1",
       false,
       false},
      {"archive never grows", json::array(), 100, "WAL segments were not archived within ...",
       false, true},
      {"scratch container does not start",
       {{{"match", "^run -d --name stavelin-pitr-verify"},
         {"exit", 125},
         {"stderr", "Unable to find image\n"}}},
       1,
       "starting scratch container: Unable to find image",
       true,
       true},
      {"backup fetch fails",
       {{{"match", "backup-fetch"}, {"exit", 1}}},
       1,
       "wal-g backup-fetch: exit status 1",
       true,
       true},
      {"server stays in recovery",
       {{{"match", "pg_is_in_recovery"}, {"stdout", "t\n"}}},
       1,
       "scratch postgres did not finish recovery within ...",
       true,
       true},
      {"both rows came back",
       {{{"match", "string_agg"}, {"stdout", "A,B\n"}}},
       1,
       fmt::format("PITR FAILED: expected only row A at {}, got \"A,B\"", kTarget),
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    table(c.overrides, c.archived_after);
    Backuper b = backuper();
    std::ostringstream w;
    auto r = b.VerifyPITR(w);
    ASSERT_FALSE(r.has_value()) << w.str();
    testing::ExpectMessage(r.error().message, c.want);
    // Only the case that got as far as reading the probe may have read it.
    EXPECT_EQ(find("string_agg") >= 0, c.name == "both rows came back");
    const int made = find("CREATE DATABASE pitr_probe");
    EXPECT_EQ(made >= 0, c.probe);
    const int started = find("run -d --name stavelin-pitr-verify");
    EXPECT_EQ(started >= 0, c.container);
    const int removed = started >= 0 ? find("rm -f stavelin-pitr-verify", started) : -1;
    EXPECT_EQ(removed >= 0, c.container);
    const int dropped = made >= 0 ? find("DROP DATABASE IF EXISTS pitr_probe", made) : -1;
    EXPECT_EQ(dropped >= 0, c.probe);
    // When both were made, the container must go before the database.
    if (c.container && c.probe) {
      EXPECT_GT(dropped, removed);
    }
  }
}

TEST_F(PitrDrillTest, ObjectStoreArchiveMountsNothingAndKeepsSecretsOffTheCommandLine) {
  // An object-store archive held in the reserved secret set, with no WALG_FILE_PREFIX, so the
  // drill must mount no folder.
  ASSERT_TRUE(secrets::Set(data_.Path(), std::string(secrets::kReservedSet),
                           {{"WALG_S3_PREFIX", "s3://wal/pg"},
                            {"AWS_ENDPOINT", "http://s3.local:3900"},
                            {"AWS_ACCESS_KEY_ID", "GKwal"},
                            {"AWS_SECRET_ACCESS_KEY", "very-secret"}})
                  .has_value());
  table(json::array());
  Backuper b = backuper();
  std::ostringstream w;
  ASSERT_TRUE(b.VerifyPITR(w).has_value()) << w.str();
  auto calls = fakes_->Calls("docker");
  const auto& run = calls[find("run -d --name stavelin-pitr-verify")];
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < run.argv.size(); ++i) {
    if (run.argv[i] == "-e") names.push_back(run.argv[i + 1]);
    EXPECT_NE(run.argv[i], "-v");
  }
  // The names include AWS_S3_FORCE_PATH_STYLE, which the resolved wal-g settings add to the four
  // that were stored.
  EXPECT_EQ(names, (std::vector<std::string>{"AWS_ACCESS_KEY_ID", "AWS_ENDPOINT",
                                             "AWS_S3_FORCE_PATH_STYLE", "AWS_SECRET_ACCESS_KEY",
                                             "WALG_S3_PREFIX"}));
  EXPECT_EQ(run.env.at("AWS_SECRET_ACCESS_KEY"), "very-secret");
  // The secret reaches docker only through its environment, never in any recorded command line.
  for (const auto& l : lines()) EXPECT_EQ(l.find("very-secret"), std::string::npos) << l;
}

// The lock is taken again in the same process through a second open file, so it conflicts. The
// note's pid is this process, which the holder search leaves out, so the note is shown as written.
// Nothing runs, so nothing is written to w.
TEST(PitrLockTest, ADrillWaitsForNoOneAndSaysWhoHoldsTheLock) {
  TempDir data;
  auto held = LockRuns(data.Path(), "backup run");
  ASSERT_TRUE(held.has_value());
  Backuper b(data.Path());
  std::ostringstream w;
  auto r = b.VerifyPITR(w);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with(
      "pitr drill: another backup operation is already running (backup run, pid "))
      << r.error().message;
  EXPECT_EQ(w.str(), "");
}

}  // namespace
}  // namespace stavelin::backup
