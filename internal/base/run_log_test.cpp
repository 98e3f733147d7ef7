#include "internal/base/run_log.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace stavelin::base
