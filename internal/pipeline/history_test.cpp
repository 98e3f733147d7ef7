/*
 * Tests BuildHistory and DeployToJSON on a temporary data directory, with fake docker and ssh
 * programs first on PATH so the look for the running image gets scripted answers. The first test
 * sets log modification times and meta files, then checks order, the live flag and which JSON
 * fields are left out. The second test makes the node unreachable, then the container missing, and
 * checks how LiveStatus tells the two apart.
 */
#include "internal/pipeline/history.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "internal/testkit/testkit.h"

namespace stavelin::pipeline {
namespace {

TEST(HistoryTest, ListsBuildsNewestFirstWithLiveAndMeta) {
  testkit::TempDir data;
  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.UsePath();
  // With no build logs yet, the history is an empty success, not an error.
  auto empty = BuildHistory(data.Path(), "web");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto log = [&](const std::string& name, time_t t) {
    testkit::WriteFile(data.Sub("builds/" + name), "log");
    struct utimbuf times {
      t, t
    };
    ::utime(data.Sub("builds/" + name).c_str(), &times);
  };
  // Times 1000, 3000 and 2000 give the order bbb, ccc, aaa. The "web-api-…" log is not listed,
  // since its 12 digits after the last "-" leave the app "web-api".
  log("web-aaaaaaaaaaaa.log", 1000);
  log("web-bbbbbbbbbbbb.log", 3000);
  log("web-cccccccccccc.log", 2000);
  log("web-api-dddddddddddd.log", 4000);
  testkit::WriteFile(data.Sub("builds/web-aaaaaaaaaaaa.meta.json"),
                     R"({"durationSec":42,"ok":false,"time":"x"})");
  testkit::WriteFile(data.Sub("builds/web-bbbbbbbbbbbb.meta.json"),
                     R"({"durationSec":7,"ok":true})");
  // A broken meta file only leaves ccc's DurationSec and Failed at zero values, so its JSON
  // carries neither.
  testkit::WriteFile(data.Sub("builds/web-cccccccccccc.meta.json"), "{broken");
  // The tag holds the full 40-digit commit, yet ccc, named by 12 digits, is the one marked live.
  fakes.Answer("docker", "^container inspect -f \\{\\{\\.Config\\.Image\\}\\} app-web$", 0,
               "localhost:5000/web:cccccccccccc0000000000000000000000000000\n");

  auto got = BuildHistory(data.Path(), "web");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].SHA, "bbbbbbbbbbbb");
  EXPECT_EQ((*got)[1].SHA, "cccccccccccc");
  EXPECT_EQ((*got)[2].SHA, "aaaaaaaaaaaa");
  EXPECT_TRUE((*got)[1].Live);
  EXPECT_FALSE((*got)[0].Live);

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Under UTC, mtime 3000 s reads 00:50:00Z. For aaa, ok:false adds "failed":true, and its bad
  // "time" text changes nothing.
  EXPECT_EQ(base::json::Write(DeployToJSON((*got)[0])),
            R"({"sha":"bbbbbbbbbbbb","time":"1970-01-01T00:50:00Z","live":false,"durationSec":7})");
  EXPECT_EQ(base::json::Write(DeployToJSON((*got)[1])),
            R"({"sha":"cccccccccccc","time":"1970-01-01T00:33:20Z","live":true})");
  EXPECT_EQ(
      base::json::Write(DeployToJSON((*got)[2])),
      R"({"sha":"aaaaaaaaaaaa","time":"1970-01-01T00:16:40Z","live":false,"durationSec":42,"failed":true})");
}

// A node that does not answer cannot say which build runs: no entry is live, and each says the
// look failed and why, where an app that has no container says nothing more.
TEST(HistoryTest, UnreachableNodeLeavesTheLiveBuildUnknown) {
  testkit::TempDir data;
  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.Install("ssh");
  fakes.Answer("ssh", ".*", 255, "", "ssh: connect to host: Connection refused\n");
  fakes.UsePath();
  // The app placed on n1 sends the look over ssh, which the fake refuses with exit 255; its stderr
  // becomes the reason.
  testkit::WriteFile(data.Sub("apps/web.json"), R"({"node":"n1"})");
  testkit::WriteFile(data.Sub("nodes.json"),
                     R"([{"name":"n1","address":"root@10.9.9.9","port":22}])");
  testkit::WriteFile(data.Sub("builds/web-aaaaaaaaaaaa.log"), "log");
  auto got = BuildHistory(data.Path(), "web");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_FALSE((*got)[0].Live);
  EXPECT_EQ((*got)[0].LiveStatus, "unknown (ssh: connect to host: Connection refused)");
  EXPECT_TRUE(base::json::Write(DeployToJSON((*got)[0]))
                  .ends_with(R"j("live":false,"liveStatus":"unknown (ssh: connect to host: )j"
                             R"j(Connection refused)"})j"))
      << base::json::Write(DeployToJSON((*got)[0]));
  EXPECT_EQ(fakes.Calls("ssh").size(), 1u);

  // On the control node, docker's own word that there is no container is an answer: nothing
  // runs, so nothing is live, and that is known.
  testkit::WriteFile(data.Sub("builds/api-bbbbbbbbbbbb.log"), "log");
  fakes.Answer("docker", "^inspect", 1, "", "Error: No such object: app-api\n");
  auto none = BuildHistory(data.Path(), "api");
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->size(), 1u);
  EXPECT_FALSE((*none)[0].Live);
  EXPECT_EQ((*none)[0].LiveStatus, "");
  // Surrounding whitespace is trimmed, and a reference with no tag comes back whole.
  EXPECT_EQ(parseImageSHA("web", " reg.local:5000/web:abc \n"), "abc");
  EXPECT_EQ(parseImageSHA("web", "abc"), "abc");
}

}  // namespace
}  // namespace stavelin::pipeline
