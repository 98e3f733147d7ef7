#include <gtest/gtest.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/secrets/secrets.h"

namespace stavelin::clitest {
namespace {

class EnvTest : public CommandTest {
 protected:
  void SetUp() override { ASSERT_EQ(Run({"apps", "create", "shop"}).status, 0); }
  std::map<std::string, std::string> set(const std::string& name) {
    auto env = secrets::Get(data_, name);
    EXPECT_TRUE(env.has_value());
    return env.value_or(std::map<std::string, std::string>{});
  }
};

TEST_F(EnvTest, Grammar) {
  CheckUsageCases({
      {{"env"}, 1, "error: usage: stavelin env <set|list> [-data dir] <app> [KEY=VALUE...]\n"},
      {{"env", "set", "shop"},
       1,
       "error: usage: stavelin env set [-data dir] <app> KEY=VALUE [KEY=VALUE...]\n"},
      {{"env", "list"}, 1, "error: usage: stavelin env list [-data dir] <app>\n"},
      {{"env", "list", "a", "b"}, 1, "error: usage: stavelin env list [-data dir] <app>\n"},
      {{"env", "unset", "shop"},
       1,
       "error: usage: stavelin env unset [-data dir] <app> KEY [KEY...]\n"},
      {{"env", "get", "shop"}, 1, "error: unknown env subcommand \"get\"\n"},
  });
}

TEST_F(EnvTest, SetStoresTheLastValueOfEachKeyOrNothing) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out, err;
    std::map<std::string, std::string> stored;
  } cases[] = {
      {{"shop", "A=1", "A=2", "B"}, 1, "", "error: expected KEY=VALUE, got \"B\"\n", {}},
      {{"Shop", "A=1"}, 1, "", "error: invalid app name \"Shop\"\n", {}},
      {{"shop", "1A=x"}, 1, "", "error: invalid env key \"1A\"\n", {}},
      {{"shop", "A=1", "A=2"},
       0,
       "set 1 var(s) for \"shop\" — redeploy to apply: git push stavelin main\n",
       "",
       {{"A", "2"}}},
      // Split at the first "=" only; an empty value is a value; managed keys are accepted here.
      {{"shop", "URL=a=b", "EMPTY=", "DATABASE_URL=x"},
       0,
       "set 3 var(s) for \"shop\" — redeploy to apply: git push stavelin main\n",
       "",
       {{"A", "2"}, {"DATABASE_URL", "x"}, {"EMPTY", ""}, {"URL", "a=b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::vector<std::string> words{"env", "set"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Ran r = Run(words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(set("shop"), c.stored);
  }
}

TEST_F(EnvTest, ListShowsKeysInByteOrderAndNeverValues) {
  EXPECT_EQ(Run({"env", "list", "shop"}).out, "");
  ASSERT_EQ(Run({"env", "set", "shop", "b=secret-b", "A=secret-a", "_Z=z"}).status, 0);
  Ran r = Run({"env", "list", "shop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "A\n_Z\nb\n");
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

TEST_F(EnvTest, UnsetRefusesManagedKeysAndCountsTheWords) {
  ASSERT_EQ(Run({"env", "set", "shop", "DATABASE_URL=postgres://x", "A=1"}).status, 0);
  Ran managed = Run({"env", "unset", "shop", "A", "DATABASE_URL"});
  EXPECT_EQ(managed.status, 1);
  EXPECT_EQ(managed.err,
            "error: DATABASE_URL is managed by a service — use: stavelin services remove shop "
            "<type>\n");
  EXPECT_EQ(set("shop").size(), 2u);

  Ran repeated = Run({"env", "unset", "shop", "X", "X"});
  EXPECT_EQ(repeated.status, 0) << repeated;
  EXPECT_EQ(repeated.out,
            "unset 2 var(s) for \"shop\" — redeploy to apply: git push stavelin main\n");

  Ran removed = Run({"env", "unset", "shop", "A"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(set("shop"), (std::map<std::string, std::string>{{"DATABASE_URL", "postgres://x"}}));
}

}  // namespace
}  // namespace stavelin::clitest
