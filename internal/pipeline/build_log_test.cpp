#include "internal/pipeline/build_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "internal/testkit/testkit.h"

namespace stavelin::pipeline {
namespace {

TEST(BuildLogTest, LatestBuildLogIsTheAppsOwnNewest) {
  testkit::TempDir data;
  EXPECT_EQ(LatestBuildLog(data.Path(), "web").error().message, R"(no builds yet for "web")");
  testkit::WriteFile(data.Sub("builds/web-aaaaaaaaaaaa.log"), "old");
  testkit::WriteFile(data.Sub("builds/web-bbbbbbbbbbbb.log"), "new");
  testkit::WriteFile(data.Sub("builds/web-api-cccccccccccc.log"), "other app");
  testkit::WriteFile(data.Sub("builds/web-bbbbbbbbbbbb.meta.json"), "{}");
  auto stamp = [&](const std::string& name, time_t t) {
    struct utimbuf times {
      t, t
    };
    ::utime(data.Sub("builds/" + name).c_str(), &times);
  };
  stamp("web-aaaaaaaaaaaa.log", 1000);
  stamp("web-bbbbbbbbbbbb.log", 2000);
  stamp("web-api-cccccccccccc.log", 3000);
  EXPECT_EQ(*LatestBuildLog(data.Path(), "web"), "new");
  EXPECT_EQ(*LatestBuildLog(data.Path(), "web-api"), "other app");

  // A log that is a link to nowhere counts with the link's own time: an older one is passed
  // over, a newer one is named rather than passed over for an older build's log.
  const std::string link = data.Sub("builds/web-cccccccccccc.log");
  const std::string gone = data.Sub("unmounted/web.log");
  ASSERT_EQ(::symlink(gone.c_str(), link.c_str()), 0);
  auto stampLink = [&](time_t t) {
    const timespec times[2] = {{.tv_sec = t, .tv_nsec = 0}, {.tv_sec = t, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  stampLink(1500);
  EXPECT_EQ(*LatestBuildLog(data.Path(), "web"), "new");
  stampLink(2500);
  auto named = LatestBuildLog(data.Path(), "web");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message,
            "open " + link + ": symbolic link to " + gone + ", which is missing");
}

}  // namespace
}  // namespace stavelin::pipeline
