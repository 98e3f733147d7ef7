#include <ctime>
#include <limits>

#include "internal/base/strings.h"
#include "internal/cron/cron_internal.h"

namespace stavelin::cron {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// localOffset is the local zone's offset east of UTC, in seconds, at the moment secs.
int localOffset(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

// Wall is the part of a wall clock that a schedule looks at.
struct Wall {
  int minute, hour, day, month, weekday;
};

// wallOf reads the clock at UTC seconds plus an offset with integer arithmetic only (days to a
// civil date after H. Hinnant), so the minute-by-minute search costs no library call per step.
Wall wallOf(int64_t secs, int offset) {
  int64_t local = secs + offset;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Wall w{};
  w.hour = static_cast<int>(rem / 3600);
  w.minute = static_cast<int>((rem / 60) % 60);
  w.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  int64_t z = days + 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  w.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  w.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return w;
}

bool matches(const Field& f, int v) {
  if (f.Wildcard) return true;
  if (f.Step > 0) return v % f.Step == 0;
  return v == f.Value;
}

// leadingInt consumes leading digits; false on overflow of 63 bits.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// leadingFraction consumes leading digits as a fraction f/scale, ignoring digits past what 63
// bits hold.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > ((uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > (uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return kNanosPerSecond;
  if (u == "m") return 60 * kNanosPerSecond;
  if (u == "h") return 3600 * kNanosPerSecond;
  return 0;
}

}  // namespace

base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string orig(text);
  const auto invalid = [&] { return base::Failf("time: invalid duration {}", base::Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return base::Failf("time: missing unit in duration {}", base::Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return base::Failf("time: unknown unit {} in duration {}", base::Quote(u), base::Quote(orig));
    }
    if (v > (uint64_t{1} << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return invalid();
    }
    d += v;
    if (d > (uint64_t{1} << 63)) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > (uint64_t{1} << 63) - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

base::Result<Field> parseField(std::string_view text, int smallest, int largest) {
  if (text == "*") return Field{.Wildcard = true};
  if (text.starts_with("*/")) {
    long long n = 0;
    if (!base::ParseInt(text.substr(2), n) || n <= 0 || n > largest) {
      return base::Failf("invalid step {}", base::Quote(text));
    }
    return Field{.Step = static_cast<int>(n)};
  }
  long long n = 0;
  if (!base::ParseInt(text, n) || n < smallest || n > largest) {
    return base::Failf("value out of range {}-{}", smallest, largest);
  }
  return Field{.Value = static_cast<int>(n)};
}

base::Result<ZonedTime> nextAfter(std::string_view schedule, const ZonedTime& t) {
  constexpr std::string_view kEvery = "@every ";
  if (schedule.starts_with(kEvery)) {
    std::string_view rest = schedule.substr(kEvery.size());
    auto d = parseDuration(base::TrimSpace(rest));
    if (!d || d->count() <= 0) {
      return base::Failf("invalid @every duration {}", base::Quote(rest));
    }
    // With the fraction of a second dropped, a shorter interval could give t itself, or a
    // moment before it: the job would be due at every pass.
    if (*d < std::chrono::seconds(1)) {
      return base::Failf("invalid @every duration {}: the interval must be at least 1s",
                         base::Quote(rest));
    }
    int64_t ns = 0;
    if (__builtin_add_overflow(t.At.time_since_epoch().count(), d->count(), &ns)) {
      // Wrapped round, the next run would lie in the past, and so be due at every pass.
      return base::Failf(
          "invalid @every duration {}: the next run would lie past the latest time this system can "
          "hold (2262-04-11)",
          base::Quote(rest));
    }
    ZonedTime next = t;
    next.At = base::Time(std::chrono::nanoseconds(floorDiv(ns, kNanosPerSecond) * kNanosPerSecond));
    return next;
  }

  std::vector<std::string> parts = base::Fields(schedule);
  if (parts.size() != 5) {
    return base::Failf("schedule must be \"@every <duration>\" or 5 cron fields, got {}",
                       base::Quote(schedule));
  }
  static constexpr int kBounds[5][2] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};
  Field fields[5];
  for (int i = 0; i < 5; ++i) {
    auto f = parseField(parts[i], kBounds[i][0], kBounds[i][1]);
    if (!f) {
      return base::Failf("field {} ({}): {}", i + 1, base::Quote(parts[i]), f.error().message);
    }
    fields[i] = *f;
  }

  const int64_t start_ns = t.At.time_since_epoch().count();
  const int64_t minute_ns = 60 * kNanosPerSecond;
  // Near the last moment a time can hold (in the year 2262) the search ends there.
  int64_t end_ns = 0;
  if (__builtin_add_overflow(start_ns, int64_t{367} * 24 * 3600 * kNanosPerSecond, &end_ns)) {
    end_ns = std::numeric_limits<int64_t>::max();
  }
  // Zone offsets change only at quarter hours of UTC, so the local offset is looked up again at
  // each quarter hour instead of at every step.
  int offset = t.Local ? 0 : t.OffsetSeconds;
  int64_t refresh_at = 0;
  bool fresh = false;
  // Each candidate is checked against the end before it is made, so none lies past the last
  // moment a time can hold.
  for (int64_t c = floorDiv(start_ns, minute_ns) * minute_ns; c < end_ns - minute_ns;) {
    c += minute_ns;
    int64_t secs = c / kNanosPerSecond;
    if (t.Local && (!fresh || secs >= refresh_at)) {
      offset = localOffset(secs);
      refresh_at = (floorDiv(secs, 900) + 1) * 900;
      fresh = true;
    }
    Wall w = wallOf(secs, offset);
    if (matches(fields[0], w.minute) && matches(fields[1], w.hour) && matches(fields[2], w.day) &&
        matches(fields[3], w.month) && matches(fields[4], w.weekday)) {
      ZonedTime next = t;
      next.At = base::Time(std::chrono::nanoseconds(c));
      return next;
    }
  }
  return base::Failf("no fire time within a year for {}", base::Quote(schedule));
}

std::string formatZoned(const ZonedTime& t) {
  if (t.Local) return base::FormatRFC3339Local(t.At);
  std::string text =
      base::FormatRFC3339(t.At + std::chrono::seconds(t.OffsetSeconds));  // the wall clock, "Z"
  text.pop_back();
  int off = t.OffsetSeconds;
  if (off == 0) return text + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return text + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

base::Result<ZonedTime> parseZoned(std::string_view text) {
  auto at = base::ParseRFC3339(text);
  if (!at) return std::unexpected(at.error());
  // "Z" is an offset of 0; otherwise ParseRFC3339 has checked that the text ends in [+-]hh:mm.
  int offset = 0;
  char last = text.back();
  if (last != 'Z' && last != 'z') {
    std::string_view zone = text.substr(text.size() - 6);
    offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 +
             ((zone[4] - '0') * 10 + (zone[5] - '0')) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  int64_t secs = floorDiv(at->time_since_epoch().count(), kNanosPerSecond);
  if (localOffset(secs) == offset) return InLocal(*at);
  return ZonedTime{.At = *at, .Local = false, .OffsetSeconds = offset};
}

}  // namespace stavelin::cron
