#include "internal/metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stop_token>
#include <thread>
#include <tuple>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/metrics/metrics_internal.h"
#include "internal/state/nodes.h"
#include "internal/testkit/testkit.h"

namespace stavelin::metrics {
namespace {

using testkit::FakeBin;
using testkit::TempDir;

std::vector<std::string> fileLines(const std::string& file) {
  auto text = testkit::ReadFile(file);
  auto lines = base::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

base::Time fixedTime() {
  return base::Time(std::chrono::seconds(1786000000) + std::chrono::nanoseconds(120000000));
}

TEST(ParseStats, KeepsNamedJSONLinesLastWins) {
  const std::string out =
      "{\"Name\":\"web\",\"CPUPerc\":\"0.52%\",\"MemPerc\":\"1.20%\",\"MemUsage\":\"12.5MiB / "
      "1.9GiB\"}\n"
      "not json\n"
      "\n"
      "  {\"CPUPerc\":\"9%\",\"MemPerc\":\"9%\"}  \n"
      "{\"Name\":\"\",\"CPUPerc\":\"9%\"}\n"
      "{\"Name\":\"db\",\"CPUPerc\":\"1%\",\"MemPerc\":\"2%\",\"MemUsage\":\"\"}\n"
      "{\"Name\":\"web\",\"CPUPerc\":\"3.00%\",\"MemPerc\":\"4.00%\",\"MemUsage\":\"1MiB / "
      "2GiB\"}\n";
  auto got = internal::parseStats(out);
  std::map<std::string, StatKV> want = {
      {"db", StatKV{"1%", "2%", ""}},
      {"web", StatKV{"3.00%", "4.00%", "1MiB / 2GiB"}},
  };
  EXPECT_EQ(got.containers, want);
  // The line that is no JSON and the two without a name are counted, the first named.
  EXPECT_EQ(got.unreadable, 3);
  EXPECT_NE(got.first_error.find("syntax error"), std::string::npos) << got.first_error;
  // An empty usage is left out of the stored line; keys in the documented order.
  Sample s{fixedTime(), "", got.containers};
  EXPECT_EQ(base::json::Write(base::json::ToJSON(s)),
            "{\"time\":\"2026-08-06T07:06:40.12Z\",\"node\":\"\",\"containers\":{"
            "\"db\":{\"cpu\":\"1%\",\"mem\":\"2%\"},"
            "\"web\":{\"cpu\":\"3.00%\",\"mem\":\"4.00%\",\"usage\":\"1MiB / 2GiB\"}}}");
}

class SampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.Install("docker");
    fakes.Install("ssh");
    fakes.UsePath();
  }
  void addNode(const std::string& name) {
    ASSERT_TRUE(state::AddNode(dir.Path(), state::Node{.Name = name, .Address = "root@" + name}));
  }
  TempDir dir;
  FakeBin fakes;
  SampleOptions opts{.now = fixedTime, .stats_limit = std::chrono::milliseconds(3000)};
};

TEST_F(SampleTest, ControlLineAlwaysWrittenEvenEmpty) {
  fakes.Answer("docker", "^stats --no-stream --format \\{\\{json \\.\\}\\}$", 1, "", "no daemon");
  ASSERT_TRUE(SampleOnce(dir.Path(), opts));
  ASSERT_TRUE(SampleOnce(dir.Path(), opts));
  auto lines = fileLines(internal::path(dir.Path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"time\":\"2026-08-06T07:06:40.12Z\",\"node\":\"\",\"containers\":{}}");
  EXPECT_EQ(testkit::ModeOf(internal::path(dir.Path())), 0600u);
}

// Lines of docker stats whose values are not of the types docker writes (a number for a
// percentage, a name that is not a text) are not readings: each is left out rather than read as
// an empty one, and the daemon's log says so once per machine and pass, naming the first.
TEST_F(SampleTest, LinesOfAnotherShapeAreLeftOutAndSaidOnce) {
  fakes.Answer("docker", "^stats", 0,
               "{\"Name\":\"web\",\"CPUPerc\":0.5,\"MemPerc\":\"1%\"}\n"
               "{\"Name\":7,\"CPUPerc\":\"1%\",\"MemPerc\":\"1%\"}\n"
               "{\"Name\":\"db\",\"CPUPerc\":\"1%\",\"MemPerc\":\"2%\",\"BlockIO\":\"0B / 0B\"}\n");
  fakes.SetTable("ssh",
                 {{"rules",
                   {{{"match", "root@ok"},
                     {"exit", 0},
                     {"stdout", "{\"Name\":\"app\",\"CPUPerc\":\"5%\",\"MemPerc\":\"6%\"}\n"}},
                    {{"match", "root@odd"},
                     {"exit", 0},
                     {"stdout", "{\"Name\":\"app\",\"CPUPerc\":\"5%\",\"MemPerc\":[]}\n"}}}}});
  addNode("ok");
  addNode("odd");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(SampleOnce(dir.Path(), opts));
  const std::string said = ::testing::internal::GetCapturedStderr();
  auto lines = fileLines(internal::path(dir.Path()));
  ASSERT_EQ(lines.size(), 2u);
  auto ctl = base::json::FromJSON<Sample>(lines[0]);
  ASSERT_FALSE(ctl.error);
  EXPECT_EQ(ctl.value.Containers, (std::map<std::string, StatKV>{{"db", StatKV{"1%", "2%", ""}}}));
  auto ok = base::json::FromJSON<Sample>(lines[1]);
  ASSERT_FALSE(ok.error);
  EXPECT_EQ(ok.value.Node, "ok");
  const auto told = base::Split(base::TrimSpace(said), "\n");
  ASSERT_EQ(told.size(), 2u) << said;
  for (const auto& [line, want, field] :
       {std::tuple{told[0],
                   "metrics: the control node: 2 lines of docker stats did not read and were "
                   "left out, the first: ",
                   "CPUPerc"},
        std::tuple{told[1],
                   "metrics: node odd: 1 line of docker stats did not read and was left out, the "
                   "first: ",
                   "MemPerc"}}) {
    EXPECT_NE(line.find(want), std::string::npos) << line;
    EXPECT_NE(line.find(field), std::string::npos) << line;
  }
}

// One node's docker stats hangs: it is cut off at the limit and the nodes after it still report;
// a node without containers adds no line.
TEST_F(SampleTest, HangingNodeDoesNotStallTheOthers) {
  fakes.Answer("docker", "^stats", 0, "{\"Name\":\"ctl\",\"CPUPerc\":\"1%\",\"MemPerc\":\"2%\"}\n");
  fakes.SetTable("ssh",
                 {{"rules",
                   {{{"match", "root@hang"}, {"sleep_ms", 20000}, {"exit", 0}},
                    {{"match", "root@empty"}, {"exit", 0}, {"stdout", ""}},
                    {{"match", "root@ok"},
                     {"exit", 0},
                     {"stdout", "{\"Name\":\"app\",\"CPUPerc\":\"5%\",\"MemPerc\":\"6%\"}\n"}}}}});
  addNode("hang");
  addNode("empty");
  addNode("ok");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SampleOnce(dir.Path(), opts));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  auto lines = fileLines(internal::path(dir.Path()));
  ASSERT_EQ(lines.size(), 2u);
  auto ctl = base::json::FromJSON<Sample>(lines[0]);
  auto ok = base::json::FromJSON<Sample>(lines[1]);
  ASSERT_FALSE(ctl.error);
  ASSERT_FALSE(ok.error);
  EXPECT_EQ(ctl.value.Node, "");
  EXPECT_EQ(ctl.value.Containers.count("ctl"), 1u);
  EXPECT_EQ(ok.value.Node, "ok");
  EXPECT_EQ(ok.value.Containers.at("app"), (StatKV{"5%", "6%", ""}));
  EXPECT_EQ(ok.value.Time, fixedTime());
  // The docker command reached the node with each argument quoted.
  bool sent = false;
  for (const auto& c : fakes.Calls("ssh")) {
    if (c.Line().find("root@ok") != std::string::npos &&
        c.Line().find("'stats' '--no-stream' '--format' '{{json .}}'") != std::string::npos) {
      sent = true;
    }
  }
  EXPECT_TRUE(sent);
}

// A file of lines 1024 bytes long whose line i reads "L<i>" padded with dots.
std::string paddedLines(int count, int extra_on_last) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "L" + std::to_string(i);
    size_t len = 1023 + (i == count - 1 ? extra_on_last : 0);
    line.resize(len, '.');
    out += line + "\n";
  }
  return out;
}

TEST_F(SampleTest, RotatesOnlyPastFiveMiB) {
  fakes.Answer("docker", "^stats", 0, "");
  struct Case {
    const char* name;
    std::string content;
    std::string first_line;  // prefix of the file's first line after the append
    size_t lines;            // lines after the append
  };
  std::vector<Case> cases = {
      {"exactly 5 MiB stays", paddedLines(5120, 0), "L0.", 5121},
      // Half of 5 MiB + 1 falls on the start of line 2560: the rest of that line goes too.
      {"one byte more is cut after its middle", paddedLines(5120, 1), "L2561.", 5120 - 2561 + 1},
      {"no newline after the middle leaves only the new line",
       std::string(kRotateSize / 2, 'x') + "\n" + std::string(kRotateSize / 2 + 10, 'y'), "{", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = internal::path(dir.Path());
    testkit::WriteFile(file, c.content, 0600);
    ASSERT_TRUE(SampleOnce(dir.Path(), opts));
    auto lines = fileLines(file);
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_TRUE(lines.front().starts_with(c.first_line)) << lines.front().substr(0, 20);
    EXPECT_TRUE(lines.back().starts_with("{\"time\":")) << lines.back().substr(0, 20);
    EXPECT_FALSE(base::Exists(file + ".tmp"));
  }

  // A log kept elsewhere and linked in is cut where it is kept, and stays linked.
  const std::string file = internal::path(dir.Path());
  const std::string kept = dir.Sub("kept/metrics.log");
  testkit::WriteFile(kept, paddedLines(5120, 1), 0600);
  ASSERT_TRUE(base::RemoveFile(file));
  ASSERT_EQ(::symlink(kept.c_str(), file.c_str()), 0);
  ASSERT_TRUE(SampleOnce(dir.Path(), opts));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_EQ(fileLines(kept).size(), 5120u - 2561 + 1);
  EXPECT_EQ(*base::ListDir(dir.Sub("kept")), std::vector<std::string>{"metrics.log"});
}

class ReadTest : public ::testing::Test {
 protected:
  void writeSamples(int n, const std::string& node) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      Sample s{
          fixedTime() + std::chrono::seconds(i), node, {{"c", StatKV{std::to_string(i), "", ""}}}};
      text += base::json::Write(base::json::ToJSON(s)) + "\n";
    }
    testkit::WriteFile(internal::path(dir.Path()), text, 0600);
  }
  TempDir dir;
};

TEST_F(ReadTest, CacheServesSmallerLimitsUntilTheFileChanges) {
  writeSamples(100, "a");
  auto all = Read(dir.Path(), 720);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front().Containers.at("c").CPU, "0");

  // Same length, same modification time, other contents: a smaller limit is still answered
  // from the cache, a larger one reads the file again.
  const std::string file = internal::path(dir.Path());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  writeSamples(100, "b");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto ten = Read(dir.Path(), 10);
  ASSERT_TRUE(ten);
  ASSERT_EQ(ten->size(), 10u);
  EXPECT_EQ(ten->front().Containers.at("c").CPU, "90");
  EXPECT_EQ(ten->front().Node, "a");

  auto more = Read(dir.Path(), 1000);
  ASSERT_TRUE(more);
  ASSERT_EQ(more->size(), 100u);
  EXPECT_EQ(more->back().Node, "b");

  // An append changes the file: the new sample is seen.
  ASSERT_TRUE(base::AppendFile(
      file, base::json::Write(base::json::ToJSON(Sample{fixedTime(), "c", {}})) + "\n", 0600));
  auto after = Read(dir.Path(), 10);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->back().Node, "c");
}

TEST_F(ReadTest, MissingDamagedAndOverlongFiles) {
  auto none = Read(dir.Path(), 720);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::string file = internal::path(dir.Path());
  testkit::WriteFile(file,
                     "{\"time\":\"2026-08-06T06:13:20Z\",\"node\":\"x\",\"containers\":{}}\n"
                     "garbage\n{\"time\":42}\n"
                     "{\"time\":\"2026-08-06T06:13:21Z\",\"node\":\"y\",\"containers\":{}}\n"
                     "{\"time\":\"2026-08-06T06:13:2",
                     0600);
  auto damaged = Read(dir.Path(), 720);
  ASSERT_TRUE(damaged);
  ASSERT_EQ(damaged->size(), 2u);
  EXPECT_EQ((*damaged)[1].Node, "y");

  for (size_t len : {kMaxLine, kMaxLine + 1}) {
    SCOPED_TRACE(len);
    testkit::WriteFile(file, "{\"node\":\"z\"}\n" + std::string(len, 'x') + "\n", 0600);
    auto r = Read(dir.Path(), 720);
    EXPECT_EQ(r.has_value(), len == kMaxLine);
  }
}

// The stop comes while a sampling is under way: that sampling still writes its line, and no
// other follows in the intervals after it.
TEST_F(SampleTest, LoopSamplesAtOnceAndStops) {
  fakes.Answer("docker", "^stats", 0, "");
  const std::string file = internal::path(dir.Path());
  const auto interval = std::chrono::milliseconds(20);
  std::stop_source stop;
  SampleOptions hooked = opts;
  // Each sampling asks for the time before it writes: the third asks for the stop.
  hooked.now = [&] {
    if (base::Exists(file) && fileLines(file).size() >= 2) stop.request_stop();
    return fixedTime();
  };
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    Loop(stop.get_token(), dir.Path(), interval, hooked);
    returned = true;
  });
  ASSERT_TRUE(testkit::WaitFor([&] { return stop.stop_requested(); }));
  EXPECT_FALSE(testkit::WaitFor([&] { return fileLines(file).size() > 3; }, 10 * interval))
      << "sampled after the stop";
  EXPECT_TRUE(testkit::WaitFor([&] { return returned.load(); })) << "the loop did not return";
  // A loop that never returns ends the run here rather than leaving it waiting without end.
  if (!returned) std::abort();
  loop.join();
  EXPECT_EQ(fileLines(file).size(), 3u);
}

}  // namespace
}  // namespace stavelin::metrics
