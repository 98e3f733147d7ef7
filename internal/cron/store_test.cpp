#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/cron/cron_internal.h"
#include "internal/testkit/testkit.h"

namespace stavelin::cron {
namespace {

std::string settingsPath(const testkit::TempDir& dir, const std::string& app) {
  return dir.Sub("apps/" + app + ".json");
}

TEST(StoreTest, ListReadsOnlyTheJobsKey) {
  testkit::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no settings file
    std::vector<Job> want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}},
      {"no jobs key", R"({"port": 3000})", {}},
      {"jobs null", R"({"jobs": null})", {}},
      {"two jobs",
       R"({"jobs": [{"name": "a", "schedule": "@every 1h", "cmd": "x", "extra": 1},
                    {"cmd": "y", "name": "b", "schedule": "0 * * * *"}], "port": 3000})",
       {{"a", "@every 1h", "x"}, {"b", "0 * * * *", "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveFile(settingsPath(dir, "web")).has_value());
    if (c.file) testkit::WriteFile(settingsPath(dir, "web"), *c.file, 0600);
    auto jobs = List(dir.Path(), "web");
    ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
    EXPECT_EQ(*jobs, c.want);
  }
}

TEST(StoreTest, ListReportsFilesThatDoNotDecode) {
  testkit::TempDir dir;
  for (const std::string file :
       {"{not json", R"({"jobs": "nightly"})", R"({"jobs": [{"name": 5}]})"}) {
    SCOPED_TRACE(file);
    testkit::WriteFile(settingsPath(dir, "web"), file, 0600);
    auto jobs = List(dir.Path(), "web");
    ASSERT_FALSE(jobs.has_value());
    EXPECT_TRUE(jobs.error().message.starts_with("parsing apps/web.json: "))
        << jobs.error().message;
  }
}

TEST(StoreTest, AddRefusals) {
  testkit::TempDir dir;
  ASSERT_TRUE(Add(dir.Path(), "web", Job{"nightly", "0 3 * * *", "echo hi"}).has_value());
  struct Case {
    Job job;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"", "@every 1h", "echo"}, "job needs a name and a command"},
      {{"x", "@every 1h", ""}, "job needs a name and a command"},
      {{"../x", "@every 1h", "echo"},
       R"(invalid job name "../x" (lowercase letters, digits and inner dashes, at most 63))"},
      {{"Nightly", "@every 1h", "echo"},
       R"(invalid job name "Nightly" (lowercase letters, digits and inner dashes, at most 63))"},
      {{"x", "@every 0s", "echo"}, R"(invalid schedule: invalid @every duration "0s")"},
      {{"x", "@every 500ms", "echo"},
       R"(invalid schedule: invalid @every duration "500ms": the interval must be at least 1s)"},
      {{"x", "0 0 31 2 *", "echo"},
       R"(invalid schedule: no fire time within a year for "0 0 31 2 *")"},
      // The name is checked before the schedule, and the schedule before the list.
      {{"nightly", "61 * * * *", "echo"},
       R"(invalid schedule: field 1 ("61"): value out of range 0-59)"},
      {{"nightly", "@every 1h", "echo"}, R"(a job named "nightly" already exists)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.Name + " " + c.job.Schedule);
    auto r = Add(dir.Path(), "web", c.job);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
  }
  auto jobs = List(dir.Path(), "web");
  ASSERT_TRUE(jobs.has_value());
  EXPECT_EQ(jobs->size(), 1u);
}

TEST(StoreTest, AddAndRemoveKeepTheOtherKeys) {
  testkit::TempDir dir;
  testkit::WriteFile(
      settingsPath(dir, "web"),
      R"({"port": 3000, "serviceFrom": {"postgres": "shop"}, "node": "n1", "zz": [1, "a<b"]})",
      0644);
  ASSERT_TRUE(Add(dir.Path(), "web", Job{"nightly", "0 3 * * *", "pg_dump > /tmp/x && echo 'ok'"})
                  .has_value());
  ASSERT_TRUE(Add(dir.Path(), "web", Job{"tick", "@every 5m", "true"}).has_value());
  EXPECT_EQ(testkit::ReadFile(settingsPath(dir, "web")), R"({
  "jobs": [
    {
      "cmd": "pg_dump \u003e /tmp/x \u0026\u0026 echo 'ok'",
      "name": "nightly",
      "schedule": "0 3 * * *"
    },
    {
      "cmd": "true",
      "name": "tick",
      "schedule": "@every 5m"
    }
  ],
  "node": "n1",
  "port": 3000,
  "serviceFrom": {
    "postgres": "shop"
  },
  "zz": [
    1,
    "a\u003cb"
  ]
}
)");
  auto jobs = List(dir.Path(), "web");
  ASSERT_TRUE(jobs.has_value());
  EXPECT_EQ(*jobs, (std::vector<Job>{{"nightly", "0 3 * * *", "pg_dump > /tmp/x && echo 'ok'"},
                                     {"tick", "@every 5m", "true"}}));

  auto missing = Remove(dir.Path(), "web", "weekly");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, R"(no job named "weekly")");
  ASSERT_TRUE(Remove(dir.Path(), "web", "nightly").has_value());
  ASSERT_TRUE(Remove(dir.Path(), "web", "tick").has_value());
  EXPECT_EQ(testkit::ReadFile(settingsPath(dir, "web")), R"({
  "jobs": [],
  "node": "n1",
  "port": 3000,
  "serviceFrom": {
    "postgres": "shop"
  },
  "zz": [
    1,
    "a\u003cb"
  ]
}
)");
  EXPECT_EQ(testkit::ModeOf(settingsPath(dir, "web")), 0600u);
}

TEST(StoreTest, AddMakesTheFolderAndLeavesABrokenFileAlone) {
  testkit::TempDir dir;
  ASSERT_TRUE(Add(dir.Path(), "fresh", Job{"a", "@every 1h", "true"}).has_value());
  EXPECT_EQ(testkit::ModeOf(dir.Sub("apps")), 0700u);

  testkit::WriteFile(settingsPath(dir, "broken"), "{\"port\": ", 0600);
  EXPECT_FALSE(Add(dir.Path(), "broken", Job{"a", "@every 1h", "true"}).has_value());
  EXPECT_FALSE(Remove(dir.Path(), "broken", "a").has_value());
  EXPECT_EQ(testkit::ReadFile(settingsPath(dir, "broken")), "{\"port\": ");
}

}  // namespace
}  // namespace stavelin::cron
