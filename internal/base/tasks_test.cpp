#include "internal/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace stavelin::base {
namespace {

using namespace std::chrono_literals;

// A task that runs until its stop is asked for.
std::function<void(std::stop_token)> untilStopped(std::atomic<int>& ended) {
  return [&ended](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    ++ended;
  };
}

TEST(OwnedTasksTest, StopEndsEveryTaskAndWaitsForThem) {
  std::atomic<int> ended{0};
  {
    OwnedTasks tasks;
    for (int i = 0; i < 4; ++i) tasks.Start(untilStopped(ended));
    EXPECT_FALSE(tasks.WaitIdle(10ms));
    tasks.Stop();
    EXPECT_EQ(ended.load(), 4);
    EXPECT_TRUE(tasks.WaitIdle(0ms));
    // Usable again after a stop; the destructor stops what runs then.
    tasks.Start(untilStopped(ended));
  }
  EXPECT_EQ(ended.load(), 5);
}

// What a task holds (a lock, a claim) is gone by the time it counts as ended, and the threads
// of ended tasks are taken back as new ones start.
TEST(OwnedTasksTest, WhatATaskHoldsIsReleasedBeforeItCountsAsEnded) {
  OwnedTasks tasks;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto held = std::make_shared<int>(round);
    std::weak_ptr<int> watch = held;
    tasks.Start([held = std::move(held)](std::stop_token) { (void)*held; });
    ASSERT_TRUE(tasks.WaitIdle(10s));
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace stavelin::base
