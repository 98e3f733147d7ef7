#include <gtest/gtest.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/test_support.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

using nlohmann::json;
namespace kinds = servicekind::testing;

class ServicesTest : public CommandTest {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.SetTable("docker", {{"stateful", true}, {"rules", json::array()}});
    fakes_.UsePath();
  }
  std::map<std::string, std::string> env(const std::string& app) {
    auto e = secrets::Get(data_, app);
    EXPECT_TRUE(e.has_value());
    return e.value_or(std::map<std::string, std::string>{});
  }
  testkit::FakeBin fakes_;
};

TEST_F(ServicesTest, Grammar) {
  CheckUsageCases({
      {{"services"},
       1,
       "error: usage: stavelin services <add|remove|list|migrate> [-data dir] <app> [type]\n"},
      {{"services", "add", "shop"},
       1,
       "error: usage: stavelin services add [-data dir] <app> <" + kinds::Words() +
           "> [--from <app>]\n"},
      {{"services", "list"}, 1, "error: usage: stavelin services list [-data dir] <app>\n"},
      {{"services", "drop", "shop"}, 1, "error: unknown services subcommand \"drop\"\n"},
  });
}

TEST_F(ServicesTest, AddNeedsTheAppAndAKnownType) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"Shop", "redis"}, "error: invalid app name \"Shop\"\n"},
      {{"shop", "redis"},
       "error: no such app \"shop\" (create it with: stavelin apps create shop)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::vector<std::string> words{"services", "add"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Ran r = Run(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(fakes_.Calls("docker").empty());

  ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
  Ran unknown = Run({"services", "add", "shop", kinds::NoKind()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: " + kinds::UnknownKindError(kinds::NoKind()) + "\n");
  EXPECT_TRUE(env("shop").empty());
}

TEST_F(ServicesTest, AddRedisStoresItsURLAndListShowsTheKey) {
  ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
  ASSERT_EQ(Run({"env", "set", "shop", "A=1"}).status, 0);
  Ran added = Run({"services", "add", "shop", "redis"});
  ASSERT_EQ(added.status, 0) << added;
  EXPECT_EQ(added.out,
            "provisioned redis for \"shop\" — set: REDIS_URL\nredeploy to apply: git push "
            "stavelin main\n");
  auto stored = env("shop");
  EXPECT_EQ(stored.at("A"), "1");
  EXPECT_TRUE(stored.at("REDIS_URL").starts_with("redis://default:")) << stored.at("REDIS_URL");

  Ran listed = Run({"services", "list", "shop"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "A\nREDIS_URL\n");
}

TEST_F(ServicesTest, ShareAndRemove) {
  ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
  ASSERT_EQ(Run({"apps", "create", "blog"}).status, 0);
  ASSERT_EQ(Run({"services", "add", "shop", "redis"}).status, 0);

  Ran lacking = Run({"services", "add", "--from", "blog", "shop", "postgres"});
  EXPECT_EQ(lacking.status, 1);
  EXPECT_EQ(lacking.err,
            "error: blog has no postgres provisioned — run: stavelin services add blog postgres\n");
  Ran shared = Run({"services", "add", "--from", "shop", "blog", "redis"});
  ASSERT_EQ(shared.status, 0) << shared;
  EXPECT_EQ(shared.out,
            "shared from shop redis for \"blog\" — set: REDIS_URL\nredeploy to apply: git push "
            "stavelin main\n");
  EXPECT_EQ(env("blog").at("REDIS_URL"), env("shop").at("REDIS_URL"));
  EXPECT_EQ(testkit::ReadFile(data_ + "/apps/blog.json"),
            "{\n  \"serviceFrom\": {\n    \"redis\": \"shop\"\n  }\n}\n");

  // Removing the shared service leaves the source's server running.
  Ran removed = Run({"services", "remove", "blog", "redis"});
  ASSERT_EQ(removed.status, 0) << removed;
  EXPECT_EQ(removed.out,
            "removed redis from \"blog\" — redeploy to apply: git push stavelin main\n");
  EXPECT_FALSE(env("blog").contains("REDIS_URL"));
  EXPECT_EQ(testkit::ReadFile(data_ + "/apps/blog.json"), "{}\n");
  EXPECT_FALSE(fakes_.DockerContainer("stavelin-redis-shop").is_null());

  ASSERT_EQ(Run({"services", "remove", "shop", "redis"}).status, 0);
  EXPECT_TRUE(fakes_.DockerContainer("stavelin-redis-shop").is_null());
  EXPECT_FALSE(env("shop").contains("REDIS_URL"));

  CheckUsageCases({
      {{"services", "remove", "shop"},
       1,
       "error: usage: stavelin services remove [-data dir] <app> <" + kinds::Words() + ">\n"},
  });
  Ran bad = Run({"services", "remove", "Shop", "redis"});
  EXPECT_EQ(bad.err, "error: invalid app name \"Shop\"\n");
}

TEST_F(ServicesTest, Migrate) {
  ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0);
  CheckUsageCases({
      {{"services", "migrate", "shop"},
       1,
       "error: usage: stavelin services migrate [-data dir] <app> postgres [--from local|node]\n"},
  });
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } refused[] = {
      {{"Shop", "postgres"}, "error: invalid app name \"Shop\"\n"},
      {{"shop", "redis"},
       "error: only postgres and s3 migration is supported (redis is an ephemeral cache)\n"},
      {{"shop", "postgres"}, "error: no dataNode configured — pass --from <node> explicitly\n"},
      {{"--from", "db9", "shop", "postgres"},
       "error: no such node \"db9\" (stavelin nodes list)\n"},
      {{"--from", "local", "shop", "s3"},
       "error: s3 for \"shop\" is already local — nothing to migrate\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::vector<std::string> words{"services", "migrate"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Ran r = Run(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }

  // From a node's store into the control node's: the new settings replace the old ones.
  ASSERT_TRUE(secrets::Set(data_, "shop",
                           {{"S3_ENDPOINT", "http://10.0.0.5:3900"},
                            {"S3_BUCKET", "shop"},
                            {"S3_ACCESS_KEY_ID", "GKold"},
                            {"S3_SECRET_ACCESS_KEY", "old"},
                            {"S3_REGION", "garage"}}));
  const std::string key = "Key ID: GKnew\nSecret key: fresh\n";
  for (auto [match, out] : std::vector<std::pair<std::string, std::string>>{
           {"^exec stavelin-garage /garage status$", "0123456789abcdef  host  ok\n"},
           {"^exec stavelin-garage /garage layout show$",
            "==== CURRENT CLUSTER LAYOUT ====\n0123456789abcdef    dc1  1000.0 MB\n\n"
            "Current cluster layout version: 1\n"},
           {"^exec stavelin-garage /garage key create", key},
           {"^exec stavelin-garage /garage key info", ""},
           {"^exec stavelin-garage /garage ", ""},
           {"^run --rm --network stavelin-net -e MC_HOST_dst -e MC_HOST_src ", ""}}) {
    fakes_.Answer("docker", match, 0, out);
  }
  Ran moved = Run({"services", "migrate", "--from", "db1", "shop", "s3"});
  ASSERT_EQ(moved.status, 0) << moved;
  EXPECT_EQ(moved.out,
            "migrated s3 for \"shop\" from db1 — the old data is untouched; delete it after "
            "verifying\nredeploy to apply: git push stavelin main\n");
  auto stored = env("shop");
  EXPECT_EQ(stored.at("S3_ENDPOINT"), "http://stavelin-garage:3900");
  EXPECT_EQ(stored.at("S3_ACCESS_KEY_ID"), "GKnew");
  EXPECT_EQ(stored.at("S3_SECRET_ACCESS_KEY"), "fresh");
}

}  // namespace
}  // namespace stavelin::clitest
