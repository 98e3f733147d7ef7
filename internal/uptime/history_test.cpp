#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "internal/base/files.h"
#include "internal/testkit/testkit.h"
#include "internal/uptime/uptime_internal.h"

namespace stavelin::uptime {
namespace {

base::Time at(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time{});
}

std::string lineOf(std::string_view ts, std::string_view app, bool ok, int64_t ms) {
  return fmt::format(R"({{"ts":"{}","app":"{}","ok":{},"ms":{}}})", ts, app, ok ? "true" : "false",
                     ms) +
         "\n";
}

// summariesAt and historyOf are the summary and the history of a file that can be read.
std::vector<AppSummary> summariesAt(const std::string& data_dir, int days, base::Time now) {
  auto got = summaryAt(data_dir, days, now);
  EXPECT_TRUE(got) << got.error().message;
  return got.value_or(std::vector<AppSummary>{});
}
History historyOf(const std::string& path, int days, base::Time now) {
  auto got = readHistory(path, days, now);
  EXPECT_TRUE(got) << got.error().message;
  return got.value_or(History{});
}

TEST(HistoryTest, RecordAppendsOneLinePerAppOfThePass) {
  testkit::TempDir dir;
  recordAt(dir.Path(), {}, at("2026-06-01T10:00:00Z"));
  EXPECT_FALSE(base::Exists(dir.Sub("uptime")));

  recordAt(dir.Path(),
           {{"web", ProbeResult{.OK = true, .Status = 200, .Ms = 40}},
            {"api", ProbeResult{.OK = false, .Status = 0, .Ms = 5000, .Error = "timeout"}}},
           at("2026-06-01T10:00:00.5Z"));
  recordAt(dir.Path(), {{"web", ProbeResult{.OK = true, .Ms = 41}}}, at("2026-06-01T10:01:00Z"));
  EXPECT_EQ(testkit::ReadFile(historyPath(dir.Path())),
            lineOf("2026-06-01T10:00:00.5Z", "api", false, 5000) +
                lineOf("2026-06-01T10:00:00.5Z", "web", true, 40) +
                lineOf("2026-06-01T10:01:00Z", "web", true, 41));
  EXPECT_EQ(testkit::ModeOf(dir.Sub("uptime")), 0700u);
  EXPECT_EQ(testkit::ModeOf(historyPath(dir.Path())), 0600u);
}

TEST(HistoryTest, SummaryTotalsAndDayBuckets) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Sub("uptime"), 0700).has_value());
  testkit::WriteFile(historyPath(dir.Path()),
                     // Outside the 30-day window: not counted at all.
                     lineOf("2026-05-01T11:59:00Z", "web", false, 9999) +
                         // Inside the window but before the oldest bucket's day: totals only.
                         lineOf("2026-05-02T13:00:00Z", "web", true, 100) +
                         "garbage that is not a record\n" + R"({"ts": 5, "app": "web"})" + "\n" +
                         lineOf("2026-05-31T23:59:00Z", "web", true, 200) +
                         lineOf("2026-05-31T23:59:00Z", "zeta", true, 10) +
                         lineOf("2026-06-01T00:01:00Z", "web", false, 201) +
                         lineOf("2026-06-01T00:01:00Z", "alpha", true, 7),
                     0600);
  auto summaries = summariesAt(dir.Path(), 30, at("2026-06-01T12:00:00Z"));
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].App, "alpha");
  EXPECT_EQ(summaries[2].App, "zeta");

  const AppSummary& web = summaries[1];
  EXPECT_EQ(web.App, "web");
  EXPECT_EQ(web.Probes, 3);
  EXPECT_DOUBLE_EQ(web.Uptime, 2.0 / 3.0 * 100);
  EXPECT_EQ(web.AvgMs, 167);  // (100 + 200 + 201) / 3, fraction dropped
  EXPECT_FALSE(web.Up);
  EXPECT_EQ(web.Since, "2026-05-02");
  ASSERT_EQ(web.Days.size(), 30u);
  EXPECT_EQ(web.Days.front(), (DayBucket{.Day = "2026-05-03", .Uptime = 0, .Probes = 0}));
  EXPECT_EQ(web.Days[28], (DayBucket{.Day = "2026-05-31", .Uptime = 100, .Probes = 1}));
  EXPECT_EQ(web.Days[29], (DayBucket{.Day = "2026-06-01", .Uptime = 0, .Probes = 1}));
  EXPECT_EQ(summaries[0].Days.size(), 30u);

  EXPECT_EQ(base::json::Write(base::json::ToJSON(summaries[0].Days.back())),
            R"({"day":"2026-06-01","uptime":100,"probes":1})");
}

// Records taken while the clock ran a year ahead count as taken now: in today's figures at
// once, and out of the 24-hour figures a day after the clock was right again, instead of for
// the year until it catches up with them. The rewrite that dates them now is said once.
TEST(HistoryTest, RecordsInTheFutureCountAsTakenNow) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Sub("uptime"), 0700).has_value());
  const std::string path = historyPath(dir.Path());
  testkit::WriteFile(path,
                     lineOf("2026-06-01T09:00:00Z", "web", true, 10) +
                         lineOf("2027-06-01T09:00:00Z", "web", false, 30) +
                         lineOf("2027-06-01T09:01:00Z", "web", false, 50),
                     0600);
  const base::Time now = at("2026-06-01T10:00:00Z");
  auto day = summariesAt(dir.Path(), 1, now);
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].Probes, 3);
  ASSERT_EQ(day[0].Days.size(), 1u);
  EXPECT_EQ(day[0].Days[0].Day, "2026-06-01");
  EXPECT_EQ(day[0].Days[0].Probes, 3);

  std::vector<std::string> logged;
  auto log = [&](std::string_view l) { logged.emplace_back(l); };
  const std::map<std::string, ProbeResult> pass = {{"web", ProbeResult{.OK = true, .Ms = 20}}};
  recordAt(dir.Path(), pass, now, log);
  recordAt(dir.Path(), pass, now + std::chrono::minutes(1), log);
  EXPECT_EQ(logged, std::vector<std::string>{
                        "uptime: 2 records of the history were dated after now (the latest "
                        "2027-06-01T09:01:00Z); they count as taken now"});
  EXPECT_EQ(testkit::ReadFile(path), lineOf("2026-06-01T09:00:00Z", "web", true, 10) +
                                         lineOf("2026-06-01T10:00:00Z", "web", false, 30) +
                                         lineOf("2026-06-01T10:00:00Z", "web", false, 50) +
                                         lineOf("2026-06-01T10:00:00Z", "web", true, 20) +
                                         lineOf("2026-06-01T10:01:00Z", "web", true, 20));
  EXPECT_EQ(testkit::ModeOf(path), 0600u);

  // A day later only the probes of that day count.
  auto next = summariesAt(dir.Path(), 1, at("2026-06-02T10:00:30Z"));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].Probes, 1);
  EXPECT_TRUE(next[0].Up);
}

TEST(HistoryTest, UptimeIsTheQuotientTimesAHundred) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Sub("uptime"), 0700).has_value());
  testkit::WriteFile(historyPath(dir.Path()),
                     lineOf("2026-06-01T10:00:00Z", "web", true, 100) +
                         lineOf("2026-06-01T10:01:00Z", "web", false, 200) +
                         lineOf("2026-06-01T10:02:00Z", "web", false, 201),
                     0600);
  auto summaries = summariesAt(dir.Path(), 1, at("2026-06-01T12:00:00Z"));
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(
      base::json::Write(base::json::ToJSON(summaries[0])),
      R"({"app":"web","probes":3,"uptime":33.33333333333333,"avgMs":167,"up":false,)"
      R"("since":"2026-06-01","days":[{"day":"2026-06-01","uptime":33.33333333333333,"probes":3}]})");
  EXPECT_TRUE(summariesAt(dir.Path(), 1, at("2026-06-03T12:00:00Z")).empty());
}

TEST(HistoryTest, MeanLatencyOfTimesPastWhatTheirSumHolds) {
  // A damaged or hand-made history can hold any figure; the sum of the times must not wrap
  // round into a negative mean.
  testkit::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Sub("uptime"), 0700).has_value());
  const int64_t big = std::numeric_limits<int64_t>::max();
  testkit::WriteFile(historyPath(dir.Path()),
                     lineOf("2026-06-01T10:00:00Z", "web", true, big) +
                         lineOf("2026-06-01T10:01:00Z", "web", true, big - 2) +
                         lineOf("2026-06-01T10:00:00Z", "api", true, -big) +
                         lineOf("2026-06-01T10:01:00Z", "api", true, -big),
                     0600);
  auto summaries = summariesAt(dir.Path(), 1, at("2026-06-01T12:00:00Z"));
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].App, "api");
  EXPECT_EQ(summaries[0].AvgMs, -big);
  EXPECT_EQ(summaries[1].AvgMs, big - 1);
}

// fillHistory writes old records (40 days before now) of exactly size bytes.
void fillHistory(const std::string& path, size_t size) {
  const std::string empty = lineOf("2026-04-01T00:00:00Z", "", true, 1);
  std::string text;
  while (text.size() < size) {
    size_t want = std::min<size_t>(60000, size - text.size());
    if (size - text.size() - want != 0 && size - text.size() - want < empty.size())
      want -= empty.size();
    ASSERT_GE(want, empty.size());
    text += lineOf("2026-04-01T00:00:00Z", std::string(want - empty.size(), 'a'), true, 1);
  }
  ASSERT_EQ(text.size(), size);
  testkit::WriteFile(path, text, 0600);
}

TEST(HistoryTest, CompactionAtTheSizeLimit) {
  const base::Time now = at("2026-05-11T00:00:00Z");
  const std::map<std::string, ProbeResult> pass = {{"web", ProbeResult{.OK = true, .Ms = 40}}};
  const std::string appended = lineOf("2026-05-11T00:00:00Z", "web", true, 40);
  const std::string recent = lineOf("2026-05-01T00:00:00Z", "api", false, 3);
  struct Case {
    int64_t size_after_append;
    bool compacted;
  };
  for (const Case& c : std::vector<Case>{
           {kMaxHistorySize - 1, false}, {kMaxHistorySize, true}, {kMaxHistorySize + 100, true}}) {
    SCOPED_TRACE(c.size_after_append);
    testkit::TempDir dir;
    ASSERT_TRUE(base::MkdirAll(dir.Sub("uptime"), 0700).has_value());
    const std::string path = historyPath(dir.Path());
    fillHistory(path, c.size_after_append - appended.size() - recent.size());
    ASSERT_TRUE(base::AppendFile(path, recent, 0600).has_value());
    const std::string before = testkit::ReadFile(path);
    recordAt(dir.Path(), pass, now);
    if (c.compacted) {
      EXPECT_EQ(testkit::ReadFile(path), recent + appended);
    } else {
      EXPECT_EQ(testkit::ReadFile(path), before + appended);
      EXPECT_EQ(base::Stat(path)->size, c.size_after_append);
    }
  }
}

// A compaction that cannot be written whole (a full disk, here a cap on the size of files)
// reports it and leaves every record where it was, for the next pass to compact.
TEST(HistoryTest, ACompactionThatCannotBeWrittenKeepsTheHistory) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Sub("uptime"), 0700).has_value());
  const std::string path = historyPath(dir.Path());
  const base::Time now = at("2026-05-11T00:00:00Z");
  fillHistory(path, kMaxHistorySize);
  std::string recent;
  for (int i = 0; i < 100; ++i) recent += lineOf("2026-05-10T00:00:00Z", "web", true, i);
  ASSERT_TRUE(base::AppendFile(path, recent, 0600).has_value());
  const std::string before = testkit::ReadFile(path);

  base::Result<> compacted;
  {
    testkit::FileSizeLimit limit(recent.size() / 2);
    compacted = compactIfNeeded(path, now);
  }
  ASSERT_FALSE(compacted);
  EXPECT_EQ(compacted.error().code, std::errc::file_too_large) << compacted.error().message;
  EXPECT_TRUE(testkit::ReadFile(path) == before) << "the history was changed";
  EXPECT_EQ(testkit::ModeOf(path), 0600u);
  EXPECT_EQ(base::ListDir(dir.Sub("uptime")).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"history.jsonl"});

  ASSERT_TRUE(compactIfNeeded(path, now));
  EXPECT_EQ(testkit::ReadFile(path), recent);
}

TEST(HistoryTest, AnOverlongLineEndsReadingAndBlocksCompaction) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Sub("uptime"), 0700).has_value());
  const std::string path = historyPath(dir.Path());
  const base::Time now = at("2026-05-11T00:00:00Z");
  const std::string ok_line = lineOf("2026-05-10T00:00:00Z", "web", true, 1);
  std::string longest = lineOf("2026-05-10T00:00:00Z", "", true, 1);
  longest =
      lineOf("2026-05-10T00:00:00Z", std::string(kMaxLineSize + 1 - longest.size(), 'x'), true, 1);
  ASSERT_EQ(longest.size(), kMaxLineSize + 1);  // the limit exactly, with its line break

  testkit::WriteFile(path, ok_line + longest + ok_line, 0600);
  History h = historyOf(path, 31, now);
  EXPECT_FALSE(h.cut_short);
  EXPECT_EQ(h.records.size(), 3u);

  const std::string text = ok_line + "x" + longest + ok_line;
  testkit::WriteFile(path, text, 0600);
  h = historyOf(path, 31, now);
  EXPECT_TRUE(h.cut_short);
  ASSERT_EQ(h.records.size(), 1u);
  EXPECT_EQ(h.records[0].App, "web");

  fillHistory(path + ".fill", kMaxHistorySize);
  testkit::WriteFile(path, testkit::ReadFile(path + ".fill") + text, 0600);
  ASSERT_TRUE(compactIfNeeded(path, now));
  EXPECT_EQ(base::Stat(path)->size, static_cast<int64_t>(kMaxHistorySize + text.size()));
  EXPECT_TRUE(historyOf(dir.Sub("uptime/missing.jsonl"), 31, now).records.empty());
}

TEST(HistoryTest, DigestDate) {
  testkit::TempDir dir;
  EXPECT_EQ(digestDate(dir.Path()), "");
  ASSERT_TRUE(writeDigestDate(dir.Path(), "2026-06-01"));
  EXPECT_EQ(testkit::ReadFile(dir.Sub("uptime/digest.date")), "2026-06-01\n");
  EXPECT_EQ(testkit::ModeOf(dir.Sub("uptime/digest.date")), 0600u);
  testkit::WriteFile(dir.Sub("uptime/digest.date"), "  2026-06-02 \n\n", 0600);
  EXPECT_EQ(digestDate(dir.Path()), "2026-06-02");
}

// A cut-off date would read as a day with no digest yet, and the next pass would send the day's
// digest again; a date that cannot be written whole leaves the last one as it stood.
TEST(HistoryTest, ADigestDateThatCannotBeWrittenKeepsTheLastOne) {
  testkit::TempDir dir;
  ASSERT_TRUE(writeDigestDate(dir.Path(), "2026-06-01"));
  base::Result<> written;
  {
    testkit::FileSizeLimit limit(4);
    written = writeDigestDate(dir.Path(), "2026-06-02");
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, std::errc::file_too_large) << written.error().message;
  EXPECT_EQ(testkit::ReadFile(dir.Sub("uptime/digest.date")), "2026-06-01\n");
  EXPECT_EQ(digestDate(dir.Path()), "2026-06-01");
  EXPECT_EQ(base::ListDir(dir.Sub("uptime")).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"digest.date"});
}

}  // namespace
}  // namespace stavelin::uptime
