#include "internal/pipeline/build_log.h"

#include <gtest/gtest.h>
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
}

}  // namespace
}  // namespace stavelin::pipeline
