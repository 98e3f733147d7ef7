#include <gtest/gtest.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

class JobsTest : public CommandTest {
 protected:
  void SetUp() override { ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0); }
};

TEST_F(JobsTest, Grammar) {
  const std::string add_usage =
      "error: usage: stavelin jobs add [-data dir] <app> <name> --schedule \"*/15 * * * *\" --cmd "
      "\"...\"\n";
  CheckUsageCases({
      {{"jobs"}, 1, "error: usage: stavelin jobs <list|add|remove|log> [-data dir] <app> [name]\n"},
      {{"jobs", "list"}, 1, "error: usage: stavelin jobs list [-data dir] <app>\n"},
      // Flags after the names are positional words.
      {{"jobs", "add", "shop", "nightly", "--schedule", "@daily", "--cmd", "x"}, 1, add_usage},
      {{"jobs", "remove", "shop"},
       1,
       "error: usage: stavelin jobs remove [-data dir] <app> <name>\n"},
      {{"jobs", "log", "shop"}, 1, "error: usage: stavelin jobs log [-data dir] <app> <name>\n"},
      {{"jobs", "list", "Shop"}, 1, "error: invalid app name \"Shop\"\n"},
      {{"jobs", "log", "../x", "y"}, 1, "error: invalid app name \"../x\"\n"},
      {{"jobs", "run", "shop"}, 1, "error: unknown jobs subcommand \"run\"\n"},
  });
}

TEST_F(JobsTest, AddListLogRemove) {
  Ran none = Run({"jobs", "list", "shop"});
  EXPECT_EQ(none.status, 0) << none;
  EXPECT_EQ(none.out,
            "no jobs — add one with: stavelin jobs add <app> <name> --schedule ... --cmd ...\n");

  Ran added =
      Run({"jobs", "add", "--schedule", "@every 30m", "--cmd", "echo hi", "shop", "nightly"});
  ASSERT_EQ(added.status, 0) << added;
  EXPECT_EQ(added.out,
            "added job \"nightly\" to \"shop\" — runs in the app container, last run at "
            "data/jobs/shop/nightly.log\n");
  ASSERT_EQ(
      Run({"jobs", "add", "--schedule", "*/15 * * * *", "--cmd", "rake x", "shop", "sweep"}).status,
      0);
  EXPECT_EQ(Run({"jobs", "list", "shop"}).out,
            "nightly\t@every 30m\techo hi\nsweep\t*/15 * * * *\trake x\n");

  struct Case {
    std::vector<std::string> words;
    std::string err;
  } refused[] = {
      {{"--schedule", "@every 1h", "--cmd", "x", "shop", "nightly"},
       "error: a job named \"nightly\" already exists\n"},
      {{"--schedule", "@daily", "--cmd", "x", "shop", "other"},
       "error: invalid schedule: schedule must be \"@every <duration>\" or 5 cron fields, got "
       "\"@daily\"\n"},
      {{"--schedule", "@every 1h", "shop", "other"}, "error: job needs a name and a command\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::vector<std::string> words{"jobs", "add"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Ran r = Run(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(Run({"jobs", "list", "shop"}).out,
            "nightly\t@every 30m\techo hi\nsweep\t*/15 * * * *\trake x\n");

  Ran never = Run({"jobs", "log", "shop", "nightly"});
  EXPECT_EQ(never.status, 1);
  EXPECT_EQ(never.err, "error: no log for job \"nightly\" (never ran?): open " + data_ +
                           "/jobs/shop/nightly.log: no such file or directory\n");
  testkit::WriteFile(data_ + "/jobs/shop/nightly.log",
                     "# nightly — 2026-12-16 10:00:00 UTC — exit 0\n# echo hi\n\nhi", 0600);
  Ran log = Run({"jobs", "log", "shop", "nightly"});
  EXPECT_EQ(log.status, 0) << log;
  EXPECT_EQ(log.out, "# nightly — 2026-12-16 10:00:00 UTC — exit 0\n# echo hi\n\nhi");
  // The job name is part of the log's path.
  Ran outside = Run({"jobs", "log", "shop", "../../secrets"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err, "error: invalid job name \"../../secrets\"\n");

  Ran removed = Run({"jobs", "remove", "shop", "nightly"});
  EXPECT_EQ(removed.status, 0) << removed;
  EXPECT_EQ(removed.out, "removed job \"nightly\" from \"shop\"\n");
  Ran again = Run({"jobs", "remove", "shop", "nightly"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: no job named \"nightly\"\n");
  EXPECT_EQ(Run({"jobs", "list", "shop"}).out, "sweep\t*/15 * * * *\trake x\n");
}

}  // namespace
}  // namespace stavelin::clitest
