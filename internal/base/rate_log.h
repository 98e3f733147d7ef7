#pragma once

// A flood of one kind of event logged as a few counted lines.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/base/log.h"

namespace stavelin::base {

// RateLog logs the first event of its kind at once and then at most one line an interval,
// which counts the events since the line before. A count left when the interval ends is
// logged then, without waiting for another event, and one left when the RateLog goes is
// logged as it goes: every event is counted in some line.
class RateLog {
 public:
  // Text makes the line for a count of events; it is kept until its line is written, so it
  // holds copies of what it names.
  using Text = std::function<std::string(size_t count)>;

  explicit RateLog(std::chrono::milliseconds interval = std::chrono::minutes(1))
      : interval_(interval) {}
  ~RateLog() {
    // The timer is stopped before the pending count is logged, so that it cannot log twice.
    if (timer_.joinable()) {
      timer_.request_stop();
      timer_.join();
    }
    std::lock_guard lock(mu_);
    flushLocked();
  }
  RateLog(const RateLog&) = delete;
  RateLog& operator=(const RateLog&) = delete;

  void Note(Text text) {
    std::lock_guard lock(mu_);
    ++unlogged_;
    latest_ = std::move(text);
    if (!logged_ || Clock::now() - *logged_ >= interval_) {
      flushLocked();
      return;
    }
    if (!timer_.joinable()) {
      timer_ = std::jthread([this](std::stop_token stop) { runTimer(stop); });
    }
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void flushLocked() {
    if (unlogged_ == 0) return;
    LogLine(latest_(unlogged_));
    logged_ = Clock::now();
    unlogged_ = 0;
    latest_ = nullptr;
  }

  // runTimer logs a pending count once the interval since the last line has passed.
  void runTimer(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (unlogged_ == 0) {
        cv_.wait(lock, stop, [&] { return unlogged_ > 0; });
        continue;
      }
      auto due = *logged_ + interval_;
      if (cv_.wait_until(lock, stop, due, [&] { return unlogged_ == 0; })) continue;
      if (stop.stop_requested()) return;
      flushLocked();
    }
  }

  const std::chrono::milliseconds interval_;
  // Guards logged_, unlogged_ and latest_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> logged_;
  size_t unlogged_ = 0;
  Text latest_;
  std::jthread timer_;
};

}  // namespace stavelin::base
