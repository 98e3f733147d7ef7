#include "internal/hcloud/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace stavelin::hcloud {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, SleepEndsWithTheContext) {
  // The zero context never ends.
  EXPECT_TRUE(Context{}.Sleep(milliseconds(1)));
  EXPECT_TRUE(Context{}.Check());

  // A deadline shorter than the sleep ends it with the deadline's error.
  auto ctx = Context::WithTimeout(milliseconds(20));
  auto slept = ctx.Sleep(std::chrono::hours(1));
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message, "context deadline exceeded");
  EXPECT_EQ(slept.error().code, std::errc::timed_out);
  ASSERT_FALSE(ctx.Check());
  EXPECT_EQ(ctx.Check().error().message, "context deadline exceeded");

  // A stop request from another task ends a sleep of an hour (whether it comes before the
  // sleep begins or during it).
  std::stop_source source;
  Context stoppable{.stop = source.get_token()};
  std::jthread stopper([&] { source.request_stop(); });
  slept = stoppable.Sleep(std::chrono::hours(1));
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message, "context canceled");
  EXPECT_EQ(slept.error().code, std::errc::operation_canceled);
}

TEST(ContextTest, SubKeepsTheSoonerDeadlineAndTheStop) {
  std::stop_source source;
  const Context parent{.stop = source.get_token(),
                       .deadline = std::chrono::steady_clock::now() + milliseconds(50)};
  EXPECT_EQ(parent.Sub(std::chrono::hours(1)).deadline, parent.deadline);
  EXPECT_LT(parent.Sub(milliseconds(1)).deadline, parent.deadline);
  EXPECT_EQ(Context{}.Remaining(), milliseconds::max());
  EXPECT_EQ(Context{}.Sub(std::chrono::hours(1)).Remaining() <= std::chrono::hours(1), true);
  const Context child = parent.Sub(std::chrono::hours(1));
  source.request_stop();
  ASSERT_FALSE(child.Check());
  EXPECT_EQ(child.Check().error().message, "context canceled");
}

}  // namespace
}  // namespace stavelin::hcloud
