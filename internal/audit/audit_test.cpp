#include "internal/audit/audit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <latch>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::audit {
namespace {

std::vector<std::string> lines(const std::string& text) {
  auto out = base::Split(text, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// entryLine is one record as the log holds it, with a fixed time.
std::string entryLine(const std::string& action, const std::string& detail = "", int status = 0) {
  return base::json::Write(EntryToJSON(Entry{.Time = base::Time(std::chrono::seconds(1786000000)),
                                             .Source = "pipeline",
                                             .Action = action,
                                             .Detail = detail,
                                             .Status = status})) +
         "\n";
}

TEST(LogTest, AppendsOneCompactLinePerRecord) {
  testkit::TempDir dir;
  const base::Time before = base::Now();
  ASSERT_TRUE(Log(dir.Path(), "api", "POST /api/apps", "", 201).has_value());
  ASSERT_TRUE(Log(dir.Path(), "pipeline", "deploy web@0123456789ab", "<b> & \"q\"", 1).has_value());
  const base::Time after = base::Now();

  auto got = lines(testkit::ReadFile(dir.Sub("audit.log")));
  ASSERT_EQ(got.size(), 2u);
  const std::string stamp = R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z",)";
  EXPECT_TRUE(
      RE2::FullMatch(got[0], stamp + R"("source":"api","action":"POST /api/apps","status":201\})"))
      << got[0];
  EXPECT_TRUE(RE2::FullMatch(
      got[1], stamp + R"("source":"pipeline","action":"deploy web@0123456789ab","detail":)" +
                  R"("\\u003cb\\u003e \\u0026 \\"q\\"","status":1\})"))
      << got[1];
  EXPECT_FALSE(RE2::PartialMatch(got[1], R"(\.\d*0Z)")) << "trailing fraction zeros are dropped";
  EXPECT_EQ(testkit::ModeOf(dir.Sub("audit.log")), 0600u);

  auto read = Read(dir.Path(), 10);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].Detail, "<b> & \"q\"");
  EXPECT_EQ((*read)[1].Status, 1);
  for (const Entry& e : *read) {
    EXPECT_GE(e.Time, before);
    EXPECT_LE(e.Time, after);
  }
}

TEST(LogTest, AnAppendAfterATornLastLineStartsALineOfItsOwn) {
  struct Case {
    std::string name, before;
    size_t kept;  // records read back from before
  } cases[] = {
      {"torn in a record", entryLine("first") + entryLine("second").substr(0, 30), 1},
      {"whole records", entryLine("first"), 1},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::WriteFile(dir.Sub("audit.log"), c.before, 0600);
    ASSERT_TRUE(Log(dir.Path(), "api", "POST /api/apps", "", 201).has_value());
    ASSERT_TRUE(Log(dir.Path(), "api", "DELETE /api/apps/web", "", 200).has_value());
    auto read = Read(dir.Path(), 10);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(read->size(), c.kept + 2);
    EXPECT_EQ((*read)[c.kept].Action, "POST /api/apps");
    EXPECT_EQ((*read)[c.kept + 1].Action, "DELETE /api/apps/web");
    // The torn part stays as it was, a line of its own that readers pass over.
    EXPECT_TRUE(testkit::ReadFile(dir.Sub("audit.log")).starts_with(c.before));
  }
}

TEST(LogTest, MissingDataDirectoryIsAnError) {
  testkit::TempDir dir;
  auto r = Log(dir.Sub("none"), "api", "POST /api/x", "", 200);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::IsNotExist(r.error())) << r.error().message;
  EXPECT_FALSE(base::Exists(dir.Sub("none")));
}

// An entry that cannot be written (a full disk: /dev/full refuses every write with ENOSPC) is an
// error for the caller, which goes on with its change, and the daemon's log says so at once;
// further failures within the minute are counted into a later line rather than each said.
TEST(LogTest, EntriesThatCannotBeWrittenAreToldInTheDaemonsLog) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("audit.log");
  ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
  ::testing::internal::CaptureStderr();
  auto first = Log(dir.Path(), "api", "POST /api/apps", "", 201);
  auto second = Log(dir.Path(), "api", "DELETE /api/apps/web", "", 200);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "write " + path + ": no space left on device");
  ASSERT_FALSE(second);
  EXPECT_TRUE(RE2::FullMatch(said,
                             "[0-9/]{10} [0-9:]{8} audit: could not write 1 entry to the audit "
                             "log, the latest \\(api POST /api/apps\\): write " +
                                 RE2::QuoteMeta(path) + ": no space left on device\n"))
      << said;
}

// logOfSize is a log of whole records of exactly size bytes (at least a few hundred).
std::string logOfSize(size_t size) {
  std::string text;
  for (int i = 0; size - text.size() > 300; i++) text += entryLine(fmt::format("old {:06}", i));
  // The last record's detail fills the rest; its fixed part is one byte shorter than with "x".
  const size_t fixed = entryLine("last", "x").size() - 1;
  return text + entryLine("last", std::string(size - text.size() - fixed, 'x'));
}

TEST(LogTest, HalvesTheLogOnlyPastItsLimit) {
  struct Case {
    size_t size;
    bool halved;
  };
  for (const Case c : {Case{1048577, true}, Case{1048576, false}, Case{1000, false}}) {
    SCOPED_TRACE(c.size);
    testkit::TempDir dir;
    const std::string old = logOfSize(c.size);
    ASSERT_EQ(old.size(), c.size);
    testkit::WriteFile(dir.Sub("audit.log"), old, 0600);
    ASSERT_TRUE(Log(dir.Path(), "api", "POST /api/new", "", 200).has_value());

    const std::string now = testkit::ReadFile(dir.Sub("audit.log"));
    const std::string appended = lines(now).back() + "\n";
    EXPECT_TRUE(appended.find("POST /api/new") != std::string::npos);
    std::string kept = now.substr(0, now.size() - appended.size());
    if (c.halved) {
      // The kept part starts at the first whole line after the middle.
      EXPECT_EQ(kept, old.substr(old.find('\n', old.size() / 2) + 1));
      EXPECT_LE(kept.size(), c.size / 2);
      EXPECT_GT(kept.size(), c.size / 2 - 400);
      EXPECT_EQ(testkit::ModeOf(dir.Sub("audit.log")), 0600u);
    } else {
      EXPECT_EQ(kept, old);
    }
    EXPECT_FALSE(base::Exists(dir.Sub("audit.log.tmp")));
  }
}

TEST(LogTest, FailedHalvingStillAppends) {
  testkit::TempDir dir;
  const std::string old = logOfSize(kMaxLogSize + 10);
  testkit::WriteFile(dir.Sub("audit.log"), old, 0600);
  ASSERT_TRUE(base::MkdirAll(dir.Sub("audit.log.tmp"), 0700).has_value());  // blocks the copy
  ASSERT_TRUE(Log(dir.Path(), "api", "POST /api/new", "", 200).has_value());
  const std::string now = testkit::ReadFile(dir.Sub("audit.log"));
  EXPECT_TRUE(now.starts_with(old));
  EXPECT_EQ(lines(now.substr(old.size())).size(), 1u);
}

TEST(LogTest, ARecordAfterATornLineStandsOnALineOfItsOwn) {
  // A write cut off by a full disk or a crash leaves a last line without its line break; the
  // next record must not be joined to it, or it would be lost with the torn one.
  for (const std::string torn : {R"({"time":"2026-06-01T10:0)", "{\"time\"\r"}) {
    SCOPED_TRACE(torn);
    testkit::TempDir dir;
    testkit::WriteFile(dir.Sub("audit.log"), entryLine("first") + torn, 0600);
    ASSERT_TRUE(Log(dir.Path(), "api", "POST /api/apps", "", 201).has_value());
    auto got = Read(dir.Path(), 10);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Action, "first");
    EXPECT_EQ((*got)[1].Action, "POST /api/apps");
    const auto kept = lines(testkit::ReadFile(dir.Sub("audit.log")));
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[1], torn);
  }
}

TEST(LogTest, RecordsAppendedDuringAHalvingSurvive) {
  // The log starts just below its limit, so the tasks' records pass it while all four append.
  // The cut falls in the old records; every task's records must all be kept, in order: one
  // appended to the old file while the kept half is copied would be lost.
  constexpr int kTasks = 4;
  constexpr int kRecords = 300;
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    testkit::TempDir dir;
    testkit::WriteFile(dir.Sub("audit.log"), logOfSize(kMaxLogSize - 20000), 0600);
    std::latch start(kTasks);
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; t++) {
      tasks.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kRecords; i++) {
          EXPECT_TRUE(Log(dir.Path(), "uptime", fmt::format("{} {}", t, i), "", 0).has_value());
        }
      });
    }
    for (auto& t : tasks) t.join();

    const auto raw = lines(testkit::ReadFile(dir.Sub("audit.log")));
    auto got = Read(dir.Path(), 1 << 30);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), raw.size()) << "every line is a whole record";
    std::vector<std::vector<int>> seen(kTasks);
    size_t old_records = 0;
    for (const Entry& e : *got) {
      int t = 0, i = 0;
      if (e.Source != "uptime") {
        old_records++;
        continue;
      }
      ASSERT_EQ(std::sscanf(e.Action.c_str(), "%d %d", &t, &i), 2) << e.Action;
      seen[t].push_back(i);
    }
    EXPECT_GT(old_records, 0u);
    EXPECT_LT(testkit::ReadFile(dir.Sub("audit.log")).size(), static_cast<size_t>(kMaxLogSize))
        << "the log was halved";
    std::vector<int> all(kRecords);
    for (int i = 0; i < kRecords; i++) all[i] = i;
    for (int t = 0; t < kTasks; t++) EXPECT_EQ(seen[t], all) << "task " << t;
  }
}

TEST(ReadTest, Cases) {
  std::string valid150;
  for (int i = 0; i < 150; i++) {
    valid150 += entryLine(fmt::format("a{}", i));
    if (i == 10) valid150 += "not json\n";
    if (i == 70) valid150 += "{\"time\":\"yesterday\",\"action\":\"bad time\"}\n";
    if (i == 140) valid150 += "{\"action\":\"bad status\",\"status\":\"1\"}\n";
  }
  // The longest line Read decodes, and one byte more.
  std::string longest = entryLine("longest", "x");
  longest = entryLine("longest", std::string(kMaxLineSize + 1 - longest.size() + 1, 'x'));
  ASSERT_EQ(longest.size(), kMaxLineSize + 1);
  std::string overlong = entryLine("overlong", std::string(kMaxLineSize, 'x'));
  std::string crlf = entryLine("crlf");
  crlf.insert(crlf.size() - 1, "\r");
  std::string unterminated = entryLine("end");
  unterminated.pop_back();

  struct Case {
    std::string name;
    std::optional<std::string> log;
    int n;
    std::vector<std::string> want;  // actions
  };
  std::vector<std::string> all150, last10;
  for (int i = 0; i < 150; i++) all150.push_back(fmt::format("a{}", i));
  for (int i = 140; i < 150; i++) last10.push_back(fmt::format("a{}", i));
  // Many records of many lengths, so that line breaks fall on every side of where one read of
  // the log ends and the next begins; the longest line first, overlong lines between.
  std::string varied = longest;
  std::vector<std::string> all_varied = {"longest"};
  for (int i = 0; i < 3000; i++) {
    varied +=
        entryLine(fmt::format("v{}", i), std::string(static_cast<size_t>(i * 7919 % 251), 'd'));
    all_varied.push_back(fmt::format("v{}", i));
    if (i % 1000 == 500) varied += overlong + std::string(static_cast<size_t>(i) * 97, 'o') + "\n";
  }
  std::vector<Case> cases = {
      {"missing log", std::nullopt, 200, {}},
      {"n 0", valid150, 0, {}},
      {"broken lines skipped", valid150, 200, all150},
      {"last n, oldest first", valid150, 10, last10},
      {"overlong line skipped, newer records kept",
       entryLine("before") + overlong + longest + entryLine("after"),
       10,
       {"before", "longest", "after"}},
      {"CRLF line, last line without a line break", crlf + unterminated, 10, {"crlf", "end"}},
      {"empty log", "", 5, {}},
      {"lines across the reads of the log", varied, 100000, all_varied},
      {"overlong first line", overlong + crlf, 10, {"crlf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    if (c.log) testkit::WriteFile(dir.Sub("audit.log"), *c.log, 0600);
    auto got = Read(dir.Path(), c.n);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    std::vector<std::string> actions;
    for (const Entry& e : *got) actions.push_back(e.Action);
    EXPECT_EQ(actions, c.want);
  }
}

// bytesRead is how many bytes this process has read from files and sockets so far (rchar).
size_t bytesRead() {
  for (const auto& line : lines(testkit::ReadFile("/proc/self/io"))) {
    if (line.starts_with("rchar: ")) return std::stoul(line.substr(7));
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The newest records are read from the end of the log: a log grown far past its limit (one
// inherited from a version that never halved it, here a long run of damage before them) costs
// a read of what they take, not of the whole log.
TEST(ReadTest, TheNewestRecordsAreReadFromTheEndOfTheLog) {
  testkit::TempDir dir;
  std::string log = entryLine("oldest") + std::string(size_t{32} << 20, 'x') + "\n";
  for (int i = 0; i < 300; i++) log += entryLine(fmt::format("a{}", i));
  testkit::WriteFile(dir.Sub("audit.log"), log, 0600);
  const size_t before = bytesRead();
  auto got = Read(dir.Path(), 200);
  const size_t read = bytesRead() - before;
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front().Action, "a100");
  EXPECT_EQ(got->back().Action, "a299");
  EXPECT_LT(read, size_t{1} << 20);
  // Past the records the log holds, all of it is read, and the oldest comes first.
  auto all = Read(dir.Path(), 1000);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  ASSERT_EQ(all->size(), 301u);
  EXPECT_EQ(all->front().Action, "oldest");
}

TEST(ReadTest, RecordsRoundTrip) {
  Entry e{.Time = base::Time(std::chrono::seconds(1786000000)) + std::chrono::nanoseconds(120),
          .Source = "backup",
          .Action = "cert expiry alert: default",
          .Detail = "expires in 3 days",
          .Status = 1};
  const std::string line = base::json::Write(EntryToJSON(e));
  EXPECT_EQ(
      line,
      R"({"time":"2026-08-06T07:06:40.00000012Z","source":"backup","action":"cert expiry alert: default",)"
      R"("detail":"expires in 3 days","status":1})");
  auto back = EntryFromJSON(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  EXPECT_EQ(base::json::Write(EntryToJSON(Entry{.Source = "api", .Action = "x"})).find("detail"),
            std::string::npos);
}

std::vector<std::string> actions(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Action);
  return out;
}

// A caller that keeps what it made of the newest records is told when the log is as it was,
// without a read of it, and is never told so after a change: an append, a record changed by
// hand in place to the same size, or a new file put in its place.
TEST(ReadNewestTest, AnUnchangedLogIsNotReadAgainAndEveryChangeIsSeen) {
  constexpr auto kShort = std::chrono::milliseconds(30);
  testkit::TempDir dir;
  const std::string path = dir.Sub("audit.log");
  auto missing = ReadNewest(dir.Path(), 10, std::nullopt, kShort);
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->unchanged);
  EXPECT_FALSE(missing->stamp) << "a missing log has no state to keep";

  testkit::WriteFile(path, entryLine("first") + entryLine("second", std::string(8192, 'd')), 0600);
  auto fresh = ReadNewest(dir.Path(), 10, std::nullopt, std::chrono::hours(1));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(actions(fresh->entries), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(fresh->stamp) << "a log changed just now may change again unseen by its stamp";

  // settled reads the log once its last change is older than kShort and gives its stamp.
  auto settled = [&]() -> Stamp {
    std::this_thread::sleep_for(2 * kShort);
    auto got = ReadNewest(dir.Path(), 10, std::nullopt, kShort);
    EXPECT_TRUE(got.has_value() && got->stamp);
    return got.has_value() && got->stamp ? *got->stamp : Stamp{};
  };
  const Stamp stamp = settled();
  const size_t before = bytesRead();
  auto again = ReadNewest(dir.Path(), 10, stamp, kShort);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(again->unchanged);
  EXPECT_TRUE(again->entries.empty());
  EXPECT_LT(bytesRead() - before, 1024u) << "an unchanged log is not read (the counter's own file "
                                            "is read once)";

  struct Change {
    std::string name;
    std::function<void()> make;
    std::vector<std::string> want;
  };
  const std::vector<Change> changes = {
      {"a record appended",
       [&] { ASSERT_TRUE(Log(dir.Path(), "api", "third", "", 200).has_value()); },
       {"first", "second", "third"}},
      // Its modification time is set back, as cp -p or touch -r would: only the change time,
      // which no one but the kernel sets, tells this write.
      {"a record changed by hand to the same size and time",
       [&] {
         std::string text = testkit::ReadFile(path);
         text.replace(text.find("first"), 5, "fir5t");
         base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(fd.Valid());
         struct stat was {};
         ASSERT_EQ(::fstat(fd.Get(), &was), 0);
         ASSERT_EQ(::pwrite(fd.Get(), text.data(), text.size(), 0),
                   static_cast<ssize_t>(text.size()));
         const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, was.st_mtim};
         ASSERT_EQ(::futimens(fd.Get(), times), 0);
         struct stat now {};
         ASSERT_EQ(::fstat(fd.Get(), &now), 0);
         ASSERT_EQ(now.st_size, was.st_size);
         ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
         ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
       },
       {"fir5t", "second", "third"}},
      {"the same records in a new file put in its place",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(path, testkit::ReadFile(path), 0600).has_value()); },
       {"fir5t", "second", "third"}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const Stamp seen = settled();
    c.make();
    auto got = ReadNewest(dir.Path(), 10, seen, kShort);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_FALSE(got->unchanged);
    EXPECT_EQ(actions(got->entries), c.want);
  }
}

TEST(ReadTest, UnreadableLogIsAnError) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Sub("audit.log"), 0700).has_value());
  EXPECT_FALSE(Read(dir.Path(), 5).has_value());
}

}  // namespace
}  // namespace stavelin::audit
