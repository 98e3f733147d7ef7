#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace stavelin::base {
namespace {

TEST(FlagSetTest, ParsesLikeGo) {
  struct Case {
    std::vector<std::string> args;
    std::string data;
    bool keep;
    int tail;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "./data", false, 200, {}},
      {{"-data", "/srv"}, "/srv", false, 200, {}},
      {{"--data=/srv", "x"}, "/srv", false, 200, {"x"}},
      {{"-keep-data", "shop"}, "./data", true, 200, {"shop"}},
      {{"-keep-data=false", "-tail", "5"}, "./data", false, 5, {}},
      {{"shop", "-keep-data"}, "./data", false, 200, {"shop", "-keep-data"}},
      {{"--", "-keep-data"}, "./data", false, 200, {"-keep-data"}},
      {{"-", "x"}, "./data", false, 200, {"-", "x"}},
      {{"-tail=-3"}, "./data", false, -3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet fs("apps delete");
    auto& data = fs.String("data", "./data", "data directory");
    auto& keep =
        fs.Bool("keep-data", false, "delete: preserve the postgres database and s3 bucket");
    auto& tail = fs.Int("tail", 200, "logs: lines of runtime log history");
    std::ostringstream out;
    ASSERT_EQ(fs.TryParse(c.args, out), FlagSet::Status::kOk) << out.str();
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(keep, c.keep);
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Status status;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, FlagSet::Status::kError, "flag provided but not defined: -nope"},
      {{"-data"}, FlagSet::Status::kError, "flag needs an argument: -data"},
      {{"-tail", "x"}, FlagSet::Status::kError, "invalid value \"x\" for flag -tail: parse error"},
      {{"-f=maybe"},
       FlagSet::Status::kError,
       "invalid boolean value \"maybe\" for -f: parse error"},
      {{"---x"}, FlagSet::Status::kError, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Status::kHelp, "Usage of daemon:"},
      {{"--help"}, FlagSet::Status::kHelp, "Usage of daemon:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet fs("daemon");
    (void)fs.String("data", "./data", "data directory");
    (void)fs.Int("tail", 200, "lines");
    (void)fs.Bool("f", false, "follow");
    std::ostringstream out;
    EXPECT_EQ(fs.TryParse(c.args, out), c.status);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.first_line);
    EXPECT_NE(out.str().find("Usage of daemon:"), std::string::npos);
  }
}

TEST(FlagSetTest, UsageListsFlagsWithDefaults) {
  FlagSet fs("daemon");
  (void)fs.String("data", "./data", "data directory");
  (void)fs.String("addr", ":2222", "git SSH listen address (must be firewalled to Tailscale)");
  (void)fs.Bool("f", false, "follow");
  (void)fs.Int("keep", 0, "tags to keep");
  EXPECT_EQ(fs.Usage(),
            "Usage of daemon:\n"
            "  -addr string\n"
            "    \tgit SSH listen address (must be firewalled to Tailscale) (default \":2222\")\n"
            "  -data string\n"
            "    \tdata directory (default \"./data\")\n"
            "  -f\tfollow\n"
            "  -keep int\n"
            "    \ttags to keep\n");
}

}  // namespace
}  // namespace stavelin::base
