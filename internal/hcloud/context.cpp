#include "internal/hcloud/context.h"

#include <condition_variable>
#include <mutex>

namespace stavelin::hcloud {

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point after(std::chrono::nanoseconds d) {
  const auto now = SteadyClock::now();
  if (d >= SteadyClock::time_point::max() - now) return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

}  // namespace

base::Error Canceled() {
  return base::Error{.message = "context canceled",
                     .code = std::make_error_code(std::errc::operation_canceled)};
}

base::Error DeadlineExceeded() {
  return base::Error{.message = "context deadline exceeded",
                     .code = std::make_error_code(std::errc::timed_out)};
}

Context Context::WithTimeout(std::chrono::nanoseconds d) { return Context{.deadline = after(d)}; }

Context Context::Sub(std::chrono::nanoseconds d) const {
  Context c = *this;
  c.deadline = std::min(deadline, after(d));
  return c;
}

base::Result<> Context::Check() const {
  if (stop.stop_requested()) return std::unexpected(Canceled());
  if (deadline != SteadyClock::time_point::max() && SteadyClock::now() >= deadline)
    return std::unexpected(DeadlineExceeded());
  return base::Ok();
}

std::chrono::milliseconds Context::Remaining() const {
  if (deadline == SteadyClock::time_point::max()) return std::chrono::milliseconds::max();
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
}

base::Result<> Context::Sleep(std::chrono::nanoseconds d) const {
  if (auto live = Check(); !live) return live;
  const auto wake = after(d);
  const auto until = std::min(wake, deadline);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv: only a stop request or the time wakes the wait.
  (void)cv.wait_until(lock, stop, until, [] { return false; });
  if (stop.stop_requested()) return std::unexpected(Canceled());
  if (until < wake) return std::unexpected(DeadlineExceeded());
  return base::Ok();
}

}  // namespace stavelin::hcloud
