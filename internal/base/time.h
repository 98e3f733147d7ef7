#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavelin::base {

// Clock is the wall clock; Time a point on it in nanoseconds, as records keep it.
using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// FormatDuration writes a duration in hours, minutes and seconds, or one smaller unit below a
// second: "0s", "1.5s", "3m0s", "2h0m0s", "250ms", "1µs".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// FormatRFC3339 writes the time in UTC ("2026-08-02T08:00:00.5Z"), fractional seconds with
// their trailing zeros trimmed and left out when zero.
[[nodiscard]] std::string FormatRFC3339(Time t);
// FormatRFC3339Local writes the time in the local zone with its offset
// ("2026-08-02T10:00:00+02:00"), fractions trimmed as above.
[[nodiscard]] std::string FormatRFC3339Local(Time t);
// FormatRFC3339Seconds is FormatRFC3339 without fractional seconds.
[[nodiscard]] std::string FormatRFC3339Seconds(Time t);

// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)".
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view s);

// FormatLocal formats with strftime in the local zone (for log stamps and dates in output).
[[nodiscard]] std::string FormatLocal(Time t, const char* strftime_format);
// FormatUTC is FormatLocal in UTC.
[[nodiscard]] std::string FormatUTC(Time t, const char* strftime_format);

// Now is the wall-clock time now.
[[nodiscard]] inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

}  // namespace stavelin::base
