/*
 * Checks resolveTag against a fake docker on PATH that lists the app's tags: a prefix matching one
 * tag gives that tag, one matching two gives an ambiguity error naming both, and "lat" finds
 * nothing even though the tag latest begins with it.
 */
#include "internal/pipeline/rollback.h"

#include <gtest/gtest.h>

#include "internal/testkit/testkit.h"

namespace stavelin::pipeline {
namespace {

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.UsePath();
  }

  testkit::FakeBin fakes_;
};

TEST_F(RollbackTest, ResolveTag) {
  fakes_.Answer("docker", "^images web --format", 0, "latest\naaa111\naaa222\nbbb333\n");
  EXPECT_EQ(*resolveTag("web", "bbb"), "bbb333");
  auto two = resolveTag("web", "aaa");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, R"(ambiguous sha prefix "aaa": [aaa111 aaa222])");
  auto none = resolveTag("web", "lat");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, R"(no image for web matching "lat")");
}

}  // namespace
}  // namespace stavelin::pipeline
