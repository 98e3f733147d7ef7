#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace stavelin::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, LargestUnitFirstWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},       {1ns, "1ns"},   {1100ns, "1.1\u00b5s"}, {2200us, "2.2ms"},
      {1500ms, "1.5s"},  {3min, "3m0s"}, {90s, "1m30s"},         {2h, "2h0m0s"},
      {3723s, "1h2m3s"}, {-5s, "-5s"},   {250ms, "250ms"},       {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(RFC3339Test, UTCTrimsFractionalZeros) {
  auto t = ParseRFC3339("2026-08-02T08:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2026-08-02T08:00:00Z");
  EXPECT_EQ(FormatRFC3339(*t + 500ms), "2026-08-02T08:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(*t + 123456789ns), "2026-08-02T08:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Seconds(*t + 500ms), "2026-08-02T08:00:00Z");
}

TEST(RFC3339Test, ParsesOffsetsAndRejectsJunk) {
  auto a = ParseRFC3339("2026-08-02T10:00:00+02:00");
  auto b = ParseRFC3339("2026-08-02T08:00:00.000Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  for (const char* bad : {"", "2026-08-02", "2026-08-02T08:00:00", "2026-13-02T08:00:00Z",
                          "2026-08-02T08:00:00Zjunk", "2026-08-02T08:00:00.Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).has_value());
  }
}

TEST(RFC3339Test, RefusesImpossibleDatesAndTimesOutOfRange) {
  const char* refused[] = {
      "2026-04-31T00:00:00Z",      "2026-02-29T00:00:00Z", "2026-02-30T00:00:00Z",
      "2026-01-01T24:00:00Z",      "2026-01-01T00:00:60Z", "2026-01-01T00:00:00+24:00",
      "2026-01-01T00:00:00-00:60", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",      "0000-01-01T00:00:00Z",
  };
  for (const char* s : refused) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(ParseRFC3339(s).has_value());
  }
  auto leap = ParseRFC3339("2024-02-29T12:00:00Z");
  ASSERT_TRUE(leap);
  EXPECT_EQ(FormatRFC3339(*leap), "2024-02-29T12:00:00Z");
  auto far = ParseRFC3339("2262-01-01T00:00:00Z");
  ASSERT_TRUE(far);
  EXPECT_EQ(FormatRFC3339(*far), "2262-01-01T00:00:00Z");
  auto early = ParseRFC3339("1700-03-01T00:00:00.25-01:30");
  ASSERT_TRUE(early);
  EXPECT_EQ(FormatRFC3339(*early), "1700-03-01T01:30:00.25Z");
  auto range = ParseRFC3339("2300-01-01T00:00:00Z");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message,
            "parsing time 2300-01-01T00:00:00Z: year 2300 is out of the range this system can hold "
            "(1678-2262)");
}

TEST(RFC3339Test, LocalCarriesOffset) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto t = ParseRFC3339("2026-08-02T08:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339Local(*t), "2026-08-02T10:00:00+02:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339Local(*t), "2026-08-02T08:00:00Z");
}

}  // namespace
}  // namespace stavelin::base
