#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

class APITokenTest : public CommandTest {};

TEST_F(APITokenTest, MadeOnceThenTheSameToken) {
  Ran first = Run({"api-token", "ignored", "words"}, std::nullopt, 1);
  ASSERT_EQ(first.status, 0) << first;
  EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{48}\n"))) << first.out;
  EXPECT_EQ(first.err, "");
  auto stored = secrets::Get(data_, std::string(secrets::kReservedSet));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("API_TOKEN") + "\n", first.out);

  Ran second = Run({"api-token"}, std::nullopt, 1);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out);
}

TEST_F(APITokenTest, CommandsStartedAtOnceAllPrintTheStoredToken) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string data = dir_.Sub("round-" + std::to_string(round));
    ASSERT_TRUE(secrets::Set(data, std::string(secrets::kReservedSet), {}).has_value());
    constexpr int kCommands = 3;
    std::vector<Ran> ran(kCommands);
    std::latch go(kCommands);
    {
      std::vector<std::jthread> started;
      for (int i = 0; i < kCommands; ++i) {
        started.emplace_back([&, i] {
          go.arrive_and_wait();
          ran[i] = Stavelin({"api-token", "-data", data});
        });
      }
    }
    auto stored = secrets::Get(data, std::string(secrets::kReservedSet));
    ASSERT_TRUE(stored.has_value());
    for (const auto& r : ran) {
      EXPECT_EQ(r.status, 0) << r;
      EXPECT_EQ(r.out, stored->at("API_TOKEN") + "\n");
    }
  }
}

TEST_F(APITokenTest, StoreErrorsAreReported) {
  testkit::WriteFile(data_ + "/secrets.key", "not an identity\n", 0600);
  Ran r = Run({"api-token"}, std::nullopt, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + data_ +
                       "/secrets.key: identity file line 1: malformed secret key: invalid "
                       "character in bech32 text\n");
  EXPECT_EQ(Stavelin({"api-token", "-nope"}).status, 2);
}

}  // namespace
}  // namespace stavelin::clitest
