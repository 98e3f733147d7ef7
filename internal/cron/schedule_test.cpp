#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/base/files.h"
#include "internal/cron/cron_internal.h"

namespace stavelin::cron {
namespace {

using namespace std::chrono_literals;

// Every test of the package reads wall clocks in Berlin, a zone whose clocks change twice a year.
const bool kBerlin = [] {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return true;
}();

ZonedTime at(std::string_view rfc3339) {
  auto t = parseZoned(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(ZonedTime{});
}

TEST(ScheduleTest, TimeZoneOfTheTestsHasDaylightSaving) {
  // The tables below read their times on Berlin's clock; without tzdata they would not test
  // the changes of the clocks at all.
  ASSERT_TRUE(base::Exists("/usr/share/zoneinfo/Europe/Berlin"));
  EXPECT_TRUE(at("2026-01-10T12:00:00+01:00").Local);
  EXPECT_TRUE(at("2026-07-10T12:00:00+02:00").Local);
}

TEST(ScheduleTest, NextFiringTime) {
  struct Case {
    std::string schedule;
    std::string after;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The first candidate is the minute after the reference's own minute.
      {"*/15 * * * *", "2026-06-01T10:07:30+02:00", "2026-06-01T10:15:00+02:00"},
      {"*/15 * * * *", "2026-06-01T10:15:00+02:00", "2026-06-01T10:30:00+02:00"},
      {"*/15 * * * *", "2026-06-01T10:59:59.9+02:00", "2026-06-01T11:00:00+02:00"},
      {"  0\t9 \n 1 * *  ", "2026-06-01T09:00:00+02:00", "2026-07-01T09:00:00+02:00"},
      // Intervals add to the reference and drop the fraction of a second.
      {"@every 90s", "2026-06-01T10:00:00.7+02:00", "2026-06-01T10:01:30+02:00"},
      {"@every 1.5h", "2026-06-01T10:00:00+02:00", "2026-06-01T11:30:00+02:00"},
      {"@every  1h30m ", "2026-06-01T10:00:00+02:00", "2026-06-01T11:30:00+02:00"},
      {"@every 1500ms", "2026-06-01T10:00:00.7+02:00", "2026-06-01T10:00:02+02:00"},
      // One second is the shortest interval.
      {"@every 1s", "2026-06-01T10:00:00.7+02:00", "2026-06-01T10:00:01+02:00"},
      {"@every 1000ms", "2026-06-01T10:00:00+02:00", "2026-06-01T10:00:01+02:00"},
      // Near the last moment a time can hold, the search ends there.
      {"* * * * *", "2262-04-11T23:00:00Z", "2262-04-11T23:01:00Z"},
      {"47 23 * * *", "2262-04-10T23:47:00Z", "2262-04-11T23:47:00Z"},
      // Day of the month and day of the week must both match.
      {"0 9 1 * 1", "2026-01-01T00:00:00+01:00", "2026-06-01T09:00:00+02:00"},
      {"0 9 1 * 1", "2026-06-01T09:00:00+02:00", "2027-02-01T09:00:00+01:00"},
      {"0 0 * * 0", "2026-06-01T12:00:00+02:00", "2026-06-07T00:00:00+02:00"},
      // Steps count multiples from 0, not from the field's smallest value.
      {"0 0 */2 * *", "2026-01-31T12:00:00+01:00", "2026-02-02T00:00:00+01:00"},
      {"0 0 1 */3 *", "2026-01-15T00:00:00+01:00", "2026-03-01T00:00:00+01:00"},
      {"0 0 * * */2", "2026-06-01T12:00:00+02:00", "2026-06-02T00:00:00+02:00"},
      {"0 0 * * */2", "2026-06-02T12:00:00+02:00", "2026-06-04T00:00:00+02:00"},
      {"05 +7 * * *", "2026-06-01T12:00:00+02:00", "2026-06-02T07:05:00+02:00"},
      // Spring forward in Berlin, 2026-03-29 02:00 -> 03:00: the skipped minutes never fire.
      {"30 2 * * *", "2026-03-28T12:00:00+01:00", "2026-03-30T02:30:00+02:00"},
      {"*/15 * * * *", "2026-03-29T01:50:00+01:00", "2026-03-29T03:00:00+02:00"},
      {"0 3 * * *", "2026-03-29T01:59:00+01:00", "2026-03-29T03:00:00+02:00"},
      // Fall back, 2026-10-25 03:00 -> 02:00: the first of the repeated minutes fires.
      {"30 2 * * *", "2026-10-25T00:00:00+02:00", "2026-10-25T02:30:00+02:00"},
      {"0 * * * *", "2026-10-25T02:10:00+02:00", "2026-10-25T02:00:00+01:00"},
      // A last start kept with another offset than Berlin's is read on a clock of that offset.
      {"0 12 * * *", "2026-06-01T10:00:00+01:00", "2026-06-01T12:00:00+01:00"},
      {"0 12 * * *", "2026-06-01T10:00:00Z", "2026-06-01T12:00:00Z"},
      // The search covers 367 days from the reference, the end excluded.
      {"0 0 29 2 *", "2027-02-27T00:00:30+01:00", "2028-02-29T00:00:00+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule + " after " + c.after);
    auto next = nextAfter(c.schedule, at(c.after));
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(formatZoned(*next), c.want);
    EXPECT_EQ(next->Local, at(c.after).Local);
  }
}

TEST(ScheduleTest, RefusedSchedules) {
  struct Case {
    std::string schedule;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"@every 0s", R"(invalid @every duration "0s")"},
      {"@every -5m", R"(invalid @every duration "-5m")"},
      {"@every soon", R"(invalid @every duration "soon")"},
      {"@every ", R"(invalid @every duration "")"},
      {"@every  5 ", R"(invalid @every duration " 5 ")"},
      // Under a second the interval, with the fraction of a second dropped, would be nothing:
      // the job would run at every pass.
      {"@every 999ms", R"(invalid @every duration "999ms": the interval must be at least 1s)"},
      {"@every 1ns", R"(invalid @every duration "1ns": the interval must be at least 1s)"},
      {"@every 22us", R"(invalid @every duration "22us": the interval must be at least 1s)"},
      {"@every .64ms", R"(invalid @every duration ".64ms": the interval must be at least 1s)"},
      {"@every 1\u00b5s", "invalid @every duration \"1\u00b5s\": the interval must be at least 1s"},
      {"@every 0.5s", R"(invalid @every duration "0.5s": the interval must be at least 1s)"},
      // A next run past the last moment a time can hold would wrap round into the past.
      {"@every 2562047h",
       R"(invalid @every duration "2562047h": the next run would lie past the latest time this system can hold (2262-04-11))"},
      {"@every 2562047h47m16.854775807s",
       R"(invalid @every duration "2562047h47m16.854775807s": the next run would lie past the latest time this system can hold (2262-04-11))"},
      {"@every", R"(schedule must be "@every <duration>" or 5 cron fields, got "@every")"},
      {"*/15 * * *", R"(schedule must be "@every <duration>" or 5 cron fields, got "*/15 * * *")"},
      {"0 0 * * * *",
       R"(schedule must be "@every <duration>" or 5 cron fields, got "0 0 * * * *")"},
      {"", R"(schedule must be "@every <duration>" or 5 cron fields, got "")"},
      {"60 * * * *", R"(field 1 ("60"): value out of range 0-59)"},
      {"*/0 * * * *", R"(field 1 ("*/0"): invalid step "*/0")"},
      {"*/60 * * * *", R"(field 1 ("*/60"): invalid step "*/60")"},
      {"*/x * * * *", R"(field 1 ("*/x"): invalid step "*/x")"},
      {"1-5 * * * *", R"(field 1 ("1-5"): value out of range 0-59)"},
      {"1,2 * * * *", R"(field 1 ("1,2"): value out of range 0-59)"},
      {"0 24 * * *", R"(field 2 ("24"): value out of range 0-23)"},
      {"0 0 0 * *", R"(field 3 ("0"): value out of range 1-31)"},
      {"0 0 1 13 *", R"(field 4 ("13"): value out of range 1-12)"},
      {"0 0 * * MON", R"(field 5 ("MON"): value out of range 0-6)"},
      {"0 0 * * 7", R"(field 5 ("7"): value out of range 0-6)"},
      {"x 24 * * *", R"(field 1 ("x"): value out of range 0-59)"},
      {"0 0 31 2 *", R"(no fire time within a year for "0 0 31 2 *")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    auto next = nextAfter(c.schedule, at("2026-06-01T10:00:00+02:00"));
    ASSERT_FALSE(next.has_value()) << formatZoned(*next);
    EXPECT_EQ(next.error().message, c.want);
  }
  struct Late {
    std::string schedule;
    std::string after;
    std::string want;
  };
  const std::vector<Late> late = {
      {"@every 1h", "2262-04-11T23:00:00Z",
       R"(invalid @every duration "1h": the next run would lie past the latest time this system can hold (2262-04-11))"},
      {"0 0 1 1 *", "2262-04-11T23:00:00Z", R"(no fire time within a year for "0 0 1 1 *")"},
      {"* * * * *", "2262-04-11T23:47:00Z", R"(no fire time within a year for "* * * * *")"},
  };
  for (const Late& c : late) {
    SCOPED_TRACE(c.schedule + " after " + c.after);
    auto next = nextAfter(c.schedule, at(c.after));
    ASSERT_FALSE(next.has_value()) << formatZoned(*next);
    EXPECT_EQ(next.error().message, c.want);
  }
  // 29 February lies 367 days and one minute ahead: just out of reach.
  auto far = nextAfter("0 0 29 2 *", at("2027-02-27T00:00:00+01:00"));
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message, R"(no fire time within a year for "0 0 29 2 *")");
}

TEST(ScheduleTest, Fields) {
  struct Case {
    std::string text;
    int smallest, largest;
    std::optional<Field> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {"*", 0, 59, Field{.Wildcard = true}},
      {"*/15", 0, 59, Field{.Step = 15}},
      {"*/07", 0, 59, Field{.Step = 7}},
      {"*/59", 0, 59, Field{.Step = 59}},
      {"*/60", 0, 59, std::nullopt},
      {"*/-1", 0, 59, std::nullopt},
      {"0", 0, 59, Field{.Value = 0}},
      {"007", 0, 59, Field{.Value = 7}},
      {"+3", 1, 12, Field{.Value = 3}},
      {"0", 1, 12, std::nullopt},
      {"-0", 0, 6, Field{.Value = 0}},
      {"99999999999999999999", 0, 59, std::nullopt},
      {"", 0, 59, std::nullopt},
      {"**", 0, 59, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parseField(c.text, c.smallest, c.largest);
    ASSERT_EQ(f.has_value(), c.want.has_value());
    if (f) {
      EXPECT_EQ(*f, *c.want);
    }
  }
}

TEST(ScheduleTest, Durations) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {"30m", 30min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"90s", 90s},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"2ns", 2ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h0.5m1s", 3631s},
      {"+5m", 5min},
      {"-5m", -5min},
      {"0", 0ns},
      {"-0", 0ns},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1", std::nullopt},
      {"1x", std::nullopt},
      {"h", std::nullopt},
      {"1h ", std::nullopt},
      {"5 m", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parseDuration(c.text);
    ASSERT_EQ(d.has_value(), c.want.has_value()) << (d ? "" : d.error().message);
    if (d) {
      EXPECT_EQ(d->count(), c.want->count());
    }
  }
  EXPECT_EQ(parseDuration("1x").error().message, R"(time: unknown unit "x" in duration "1x")");
  EXPECT_EQ(parseDuration("1").error().message, R"(time: missing unit in duration "1")");
}

TEST(ScheduleTest, ZonedTimesRoundTrip) {
  struct Case {
    std::string text;
    bool local;
  };
  const std::vector<Case> cases = {
      {"2026-06-01T10:00:00+02:00", true},           {"2026-01-01T10:00:00.5+01:00", true},
      {"2026-06-01T10:00:00.123456789+02:00", true}, {"2026-06-01T10:00:00+01:00", false},
      {"2026-06-01T10:00:00-05:30", false},          {"2026-06-01T10:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseZoned(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Local, c.local);
    EXPECT_EQ(formatZoned(*t), c.text);
  }
  EXPECT_FALSE(parseZoned("yesterday").has_value());
}

}  // namespace
}  // namespace stavelin::cron
