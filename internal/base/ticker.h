#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace stavelin::base {

// RunEvery calls pass at once and then on every tick of a fixed-rate ticker, until stop is
// requested (a stop also ends the wait between passes). A pass that outlasts the period leaves
// one tick waiting, which starts the next pass at once; the other missed ticks are dropped.
inline void RunEvery(std::stop_token stop, std::chrono::milliseconds period,
                     const std::function<void()>& pass) {
  using steady = std::chrono::steady_clock;
  auto next = steady::now() + period;
  pass();
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      // Nothing notifies cv, so the wait ends at the tick or at the stop, which is tested next.
      (void)cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    pass();
    auto now = steady::now();
    next += period;
    if (next <= now) next += ((now - next) / period) * period;
  }
}

}  // namespace stavelin::base
