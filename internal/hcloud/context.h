#pragma once

#include <chrono>
#include <stop_token>

#include "internal/base/error.h"

namespace stavelin::hcloud {

// Context bounds a long cloud operation: it ends when its stop token is stopped or its deadline
// passes, whichever comes first. The zero value never ends. Every wait of this package and of
// the node operations built on it ends early when its context ends.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // WithTimeout is a fresh context that ends after d and is tied to nothing else.
  [[nodiscard]] static Context WithTimeout(std::chrono::nanoseconds d);
  // Sub is this context with its deadline cut to d from now when that is sooner.
  [[nodiscard]] Context Sub(std::chrono::nanoseconds d) const;

  // Check succeeds while the context runs; once it has ended it fails with "context canceled"
  // (stopped) or "context deadline exceeded" (the deadline has passed).
  [[nodiscard]] base::Result<> Check() const;
  // Remaining is the time left before the deadline (max() when there is none).
  [[nodiscard]] std::chrono::milliseconds Remaining() const;
  // Sleep waits d and fails with the context's error when the context ends first.
  [[nodiscard]] base::Result<> Sleep(std::chrono::nanoseconds d) const;
};

// The errors of an ended context; their codes are ECANCELED and ETIMEDOUT.
[[nodiscard]] base::Error Canceled();
[[nodiscard]] base::Error DeadlineExceeded();

}  // namespace stavelin::hcloud
