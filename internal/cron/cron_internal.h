#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/cron/cron.h"

// Package-internal: the schedule reader, exposed to the tests.
namespace stavelin::cron {

// ZonedTime is a moment together with the zone its wall clock is read in: the daemon's local
// zone, or a fixed offset east of UTC (a last start stored while another offset was in force).
struct ZonedTime {
  base::Time At{};
  bool Local = true;
  int OffsetSeconds = 0;  // only when not Local

  bool operator==(const ZonedTime&) const = default;
};

// InLocal is the moment read on the local zone's clock.
[[nodiscard]] inline ZonedTime InLocal(base::Time t) { return ZonedTime{.At = t}; }

// formatZoned writes RFC 3339 with trimmed fractions and the zone's offset at that moment
// ("Z" for an offset of 0).
[[nodiscard]] std::string formatZoned(const ZonedTime& t);
// parseZoned reads RFC 3339; the time is local again when its offset is the one the local zone
// had at that moment, else it keeps a fixed zone of that offset.
[[nodiscard]] base::Result<ZonedTime> parseZoned(std::string_view text);

// parseDuration reads a duration in the grammar of Go's time.ParseDuration ("1h30m", "1.5h",
// "90s", "-5m", "0").
[[nodiscard]] base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// One cron field: a wildcard, a step (every multiple of Step) or a value; Step 0 and Value -1
// mean the part is not used.
struct Field {
  bool Wildcard = false;
  int Step = 0;
  int Value = -1;

  bool operator==(const Field&) const = default;
};

// parseField reads "*", "*/N" (0 < N <= largest) or a number from smallest to largest.
[[nodiscard]] base::Result<Field> parseField(std::string_view text, int smallest, int largest);

// nextAfter is the first moment after t at which the schedule fires, read on t's own zone.
[[nodiscard]] base::Result<ZonedTime> nextAfter(std::string_view schedule, const ZonedTime& t);

}  // namespace stavelin::cron
