#include "internal/base/time.h"

#include <fmt/format.h>

#include <ctime>

namespace stavelin::base {

namespace {

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// daysFromCivil counts the days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

namespace {

// fmtFrac writes the fraction of v/10^prec (a dot and its digits, trailing zeros removed,
// nothing when it is zero); it returns the integer part.
uint64_t fmtFrac(std::string& buf, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf = "." + digits + buf;
  return v;
}

std::string trimmedFraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string s = fmt::format("{:09d}", nanos);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}

struct SecondsAndNanos {
  std::time_t secs;
  int64_t nanos;
};

SecondsAndNanos splitTime(Time t) {
  auto since = t.time_since_epoch().count();
  int64_t secs = since / 1'000'000'000;
  int64_t nanos = since % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  return {static_cast<std::time_t>(secs), nanos};
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t whole = fmtFrac(frac, u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    uint64_t secs = fmtFrac(frac, u, 9);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatUTC(Time t, const char* f) {
  SecondsAndNanos s = splitTime(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

std::string FormatLocal(Time t, const char* f) {
  SecondsAndNanos s = splitTime(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

std::string FormatRFC3339(Time t) {
  SecondsAndNanos s = splitTime(t);
  return FormatUTC(t, "%Y-%m-%dT%H:%M:%S") + trimmedFraction(s.nanos) + "Z";
}

std::string FormatRFC3339Seconds(Time t) { return FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string FormatRFC3339Local(Time t) {
  SecondsAndNanos s = splitTime(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  out += trimmedFraction(s.nanos);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

Result<Time> ParseRFC3339(std::string_view s) {
  const auto bad = [&]() { return Failf("parsing time {}: not an RFC 3339 time", s); };
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) ||
      s[13] != ':' || !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  // The calendar is checked field by field: a day past the month's end (February 30, April 31)
  // would otherwise roll over into the next month and read as another, valid-looking time.
  if (M < 1 || M > 12 || D < 1 || D > daysIn(Y, M) || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  const int64_t secs = daysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + sec - offset;
  // A time is held as nanoseconds since 1970 in 64 bits, which spans the years 1678 to 2262;
  // a text outside that span is refused rather than wrapped around into a wrong time.
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return Failf("parsing time {}: year {} is out of the range this system can hold (1678-2262)", s,
                 Y);
  }
  return Time(std::chrono::nanoseconds(ns));
}

}  // namespace stavelin::base
