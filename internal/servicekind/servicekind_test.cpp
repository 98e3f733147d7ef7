#include "internal/servicekind/servicekind.h"

#include <gtest/gtest.h>

#include <set>

namespace stavelin::servicekind {
namespace {

// What a new row must keep for the readers of the table to stay right: a name of its own, at
// least one key (the first tells that an app has the service), and keys that no other kind owns,
// since a key's owner decides which service it leaves with.
TEST(ServiceKindTest, RowsKeepTheirNamesAndKeysApart) {
  std::set<std::string_view> names, keys;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(names.insert(k.name).second);
    ASSERT_FALSE(k.keys.empty());
    for (auto key : k.keys) {
      EXPECT_TRUE(keys.insert(key).second) << key;
      EXPECT_EQ(OwnerOf(key), &k) << key;
    }
    EXPECT_EQ(Find(k.name), &k);
    EXPECT_FALSE(k.images.empty());
  }
  EXPECT_EQ(Find("Postgres"), nullptr) << "names are matched exactly";
  EXPECT_EQ(OwnerOf("PORT"), nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{"postgres", "redis", "s3"}));
}

TEST(ServiceKindTest, KindsInGoesByTheFirstKeyWithAValue) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {{"PORT", "8080"}}, {}},
      {"all, sorted",
       {{"S3_ENDPOINT", "http://g:3900"}, {"REDIS_URL", "redis://r"}, {"DATABASE_URL", "pg://"}},
       {"postgres", "redis", "s3"}},
      {"an empty value is no service",
       {{"DATABASE_URL", ""}, {"REDIS_URL", "redis://r"}},
       {"redis"}},
      // The bucket alone, without the endpoint, is not a store the app can reach.
      {"only a later key", {{"S3_BUCKET", "web"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindsIn(c.env), c.want);
  }
}

TEST(ServiceKindTest, Repository) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"redis:7-alpine", "redis"},
      {"stavelin-postgres:walg", "stavelin-postgres"},
      {"dxflrs/garage:v2.3.0", "dxflrs/garage"},
      {"registry.local:5000/web:abc", "registry.local:5000/web"},
      {"alpine@sha256:0123", "alpine"},
      {"traefik", "traefik"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(Repository(ref), want) << ref;
}

}  // namespace
}  // namespace stavelin::servicekind
