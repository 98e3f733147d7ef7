#include "internal/base/run_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/testkit/testkit.h"

namespace stavelin::base {
namespace {

// Start makes the folder and empties an earlier run's log; Continue goes on after what is there
// and makes a missing log private; a copy, when asked for, gets every line too.
TEST(RunLogTest, StartEmptiesContinueAppends) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("runs/last.log");
  std::string copied;
  {
    auto first = RunLog::Start(path, 0700, [&](std::string_view s) { copied += s; });
    ASSERT_TRUE(first) << first.error().message;
    first->W() << "one\n";
  }
  EXPECT_EQ(testkit::ReadFile(path), "one\n");
  EXPECT_EQ(copied, "one\n");
  EXPECT_EQ(testkit::ModeOf(dir.Sub("runs")), 0700u);
  {
    auto again = RunLog::Start(path, 0700);
    ASSERT_TRUE(again) << again.error().message;
    again->W() << "two\n";
    auto more = RunLog::Continue(path, 0700);
    ASSERT_TRUE(more) << more.error().message;
    more->W() << "three\n";
    more->Close();
  }
  EXPECT_EQ(testkit::ReadFile(path), "two\nthree\n");

  auto fresh = RunLog::Continue(dir.Sub("other/new.log"), 0755);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(testkit::ModeOf(dir.Sub("other/new.log")), 0600u);
  EXPECT_EQ(fresh->Path(), dir.Sub("other/new.log"));

  auto refused = RunLog::Start(dir.Sub("runs"), 0700);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "open " + dir.Sub("runs") + ": is a directory");
}

// A run log is opened as a state file is written: through a link that leads to a file, and
// never through a link to nowhere, which would make a file where the link points (outside the
// data directory) and leave the readers of the log looking at nothing.
TEST(RunLogTest, LogsFollowWorkingLinksAndRefuseLinksToNowhere) {
  testkit::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Sub("runs"), 0700));
  ASSERT_TRUE(MkdirAll(dir.Sub("elsewhere"), 0700));
  const std::string kept = dir.Sub("elsewhere/kept.log");
  testkit::WriteFile(kept, "earlier\n", 0600);
  ASSERT_EQ(::symlink(kept.c_str(), dir.Sub("runs/linked.log").c_str()), 0);
  {
    auto log = RunLog::Start(dir.Sub("runs/linked.log"), 0700);
    ASSERT_TRUE(log) << log.error().message;
    log->W() << "one\n";
    auto more = RunLog::Continue(dir.Sub("runs/linked.log"), 0700);
    ASSERT_TRUE(more) << more.error().message;
    more->W() << "two\n";
  }
  EXPECT_EQ(testkit::ReadFile(kept), "one\ntwo\n");

  const std::string gone = dir.Sub("elsewhere/gone.log");  // its folder is there, it is not
  const std::string link = dir.Sub("runs/dangling.log");
  ASSERT_EQ(::symlink(gone.c_str(), link.c_str()), 0);
  const std::string why = "write " + link + ": symbolic link to " + gone + ", which is missing";
  auto started = RunLog::Start(link, 0700);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, why);
  auto continued = RunLog::Continue(link, 0700);
  ASSERT_FALSE(continued);
  EXPECT_EQ(continued.error().message, why);
  EXPECT_FALSE(Exists(gone));
}

}  // namespace
}  // namespace stavelin::base
