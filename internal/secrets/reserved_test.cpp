#include "internal/secrets/reserved.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/base/files.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::secrets {
namespace {

TEST(ReservedTest, EveryKeyReachesItsOwnField) {
  testkit::TempDir data;
  std::map<std::string, std::string> pairs;
  for (const auto& k : kReservedKeys)
    pairs[std::string(k.name)] = "value of " + std::string(k.name);
  pairs["SOMETHING_ELSE"] = "ignored";
  ASSERT_TRUE(Set(data.Path(), std::string(kReservedSet), pairs));

  auto got = ReadReserved(data.Path());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  std::set<std::string> seen;
  for (const auto& k : kReservedKeys) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ((*got).*k.field, "value of " + std::string(k.name));
    EXPECT_EQ(got->Value(k.name), "value of " + std::string(k.name));
    EXPECT_TRUE(seen.insert(std::string(k.name)).second) << "listed twice";
  }
  EXPECT_EQ(got->CFAPIToken, "value of CF_API_TOKEN");
  EXPECT_EQ(got->Value("SOMETHING_ELSE"), "");
}

TEST(ReservedTest, NeverWrittenIsEmptyAndBrokenIsAnError) {
  testkit::TempDir data;
  auto empty = ReadReserved(data.Path());
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(*empty, Reserved{});
  EXPECT_FALSE(base::Exists(data.Sub("env/_stavelin.age")));

  ASSERT_TRUE(Set(data.Path(), std::string(kReservedSet), {{"CF_API_TOKEN", "t"}}));
  ASSERT_TRUE(base::RemoveAll(data.Sub("secrets.key")));
  auto broken = ReadReserved(data.Path());
  ASSERT_FALSE(broken.has_value());
  auto direct = Get(data.Path(), std::string(kReservedSet));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(broken.error().message, direct.error().message);
}

}  // namespace
}  // namespace stavelin::secrets
