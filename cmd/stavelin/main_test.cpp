#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using namespace std::chrono_literals;

base::Outcome stavelin(std::vector<std::string> args) {
  args.insert(args.begin(), testkit::StavelinBin());
  return base::Run(base::Command{.argv = args, .timeout = 20s});
}

TEST(DispatchTest, ExitStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stderr;
  } cases[] = {
      {{}, 2, true},
      {{"help"}, 2, true},
      {{"-h"}, 2, true},
      {{"Daemon"}, 2, true},
      {{"frobnicate", "x"}, 2, true},
      {{"daemon", "-nope"}, 2, false},
      {{"daemon", "-h"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = stavelin(c.args);
    EXPECT_EQ(r.exit.code, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.starts_with("usage: stavelin <command> [args]\n\ncommands:\n"), c.usage_on_stderr) << r.err;
  }
}

TEST(DispatchTest, UsageTextLayout) {
  auto r = stavelin({});
  EXPECT_NE(r.err.find("\n  daemon                 run the control-plane daemon (git server)\n"), std::string::npos);
  EXPECT_NE(r.err.find("\n  run <app> <cmd...>   run a one-off command"), std::string::npos);
  EXPECT_NE(r.err.find("\n  domains list [app]           list custom domain mappings\n"), std::string::npos);
  EXPECT_NE(r.err.find("\n  apps logs [--runtime] [-f] <name>  show build log"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("  keys list              list authorized keys\n"));
  EXPECT_EQ(r.err.find("version"), std::string::npos);
  EXPECT_EQ(r.err.find("_build"), std::string::npos);
}

TEST(DispatchTest, Version) {
  auto r = stavelin({"version", "anything"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "stavelin v0.3.0\n");
}

TEST(DaemonTest, FlagListNamesDaemonAndDefaults) {
  auto r = stavelin({"daemon", "-bogus"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(r.err.find("Usage of daemon:"), std::string::npos);
  EXPECT_NE(r.err.find("git SSH listen address (must be firewalled to Tailscale) (default \":2222\")"), std::string::npos);
  EXPECT_NE(r.err.find("data directory (default \"./data\")"), std::string::npos);
}

}  // namespace
}  // namespace stavelin

namespace stavelin {
namespace {

TEST(DaemonTest, BadConfigIsLoggedAndSigtermEndsWithZero) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("data/config.json"), "{not json");
  testkit::Process daemon({testkit::StavelinBin(), "daemon", "-addr", "127.0.0.1:" + std::to_string(testkit::FreePort()),
                           "-data", dir.Sub("data")});
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(daemon.WaitForOutput("ingress: loading config: ")) << daemon.Output();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  // Log lines carry the local date and time first.
  EXPECT_TRUE(std::regex_search(daemon.Output(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ingress: loading config: )")))
      << daemon.Output();
}

}  // namespace
}  // namespace stavelin
