#include <gtest/gtest.h>

#include "cmd/stavelin/testing/cli_test_support.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {
namespace {

using nlohmann::json;

class RunTest : public CommandTest {
 protected:
  void SetUp() override {
    fakes_.Install("docker");
    fakes_.SetTable(
        "docker",
        {{"rules",
          json::array({
              {{"match", "^container inspect app-shop$"}, {"exit", 0}, {"stdout", "[{}]\n"}},
              {{"match", "^exec (-it )?app-shop ls -la$"},
               {"exit", 0},
               {"stdout", "total 0\n"},
               {"stderr", "a warning\n"}},
              {{"match", "^exec (-it )?app-shop false$"}, {"exit", 3}},
          })},
         {"default", {{"exit", 1}, {"stderr", "Error: No such object\n"}}}});
    fakes_.UsePath();
  }
  testkit::FakeBin fakes_;
};

TEST_F(RunTest, WithoutATerminalTheOutputIsPassedOn) {
  CheckUsageCases({
      {{"run"}, 1, "error: usage: stavelin run [-data dir] <app> <cmd...>\n"},
      {{"run", "shop"}, 1, "error: usage: stavelin run [-data dir] <app> <cmd...>\n"},
      {{"run", "-x", "shop", "ls"}, 2, "flag provided but not defined: -x\nUsage of run:\n"},
  });
  // The command's own words may begin with dashes: parsing stopped at the app.
  Ran r = Run({"run", "shop", "ls", "-la"}, std::nullopt, 1);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "total 0\n");
  EXPECT_EQ(r.err, "a warning\n");
  auto calls = fakes_.Calls("docker");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Line(), "exec app-shop ls -la");

  Ran failed = Run({"run", "shop", "false"}, std::nullopt, 1);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "error: exit status 3\n");

  Ran ghost = Run({"run", "ghost", "ls"}, std::nullopt, 1);
  EXPECT_EQ(ghost.status, 1);
  EXPECT_EQ(ghost.err, "error: app \"ghost\" is not deployed\n");
}

// In a terminal (a tmux pane) the command gets one too, and its output reaches the terminal.
TEST_F(RunTest, InATerminalTheCommandIsInteractive) {
  if (!TmuxPane::Available()) GTEST_SKIP() << "no tmux";
  std::string line =
      fmt::format("env PATH={} {} run -data {} shop ls -la; echo status=$? > {}.tmp; mv {}.tmp {}",
                  base::ShellQuote(fakes_.Path()), testkit::StavelinBin(), data_,
                  dir_.Sub("status"), dir_.Sub("status"), dir_.Sub("status"));
  TmuxPane pane(dir_, line);
  EXPECT_TRUE(testkit::WaitFor([&] { return base::Exists(dir_.Sub("status")); }));
  EXPECT_TRUE(pane.WaitForScreen("total 0")) << pane.Screen();
  EXPECT_TRUE(pane.WaitForScreen("a warning")) << pane.Screen();
  EXPECT_EQ(testkit::ReadFile(dir_.Sub("status")), "status=0\n");
  auto calls = fakes_.Calls("docker");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Line(), "exec -it app-shop ls -la");
}

}  // namespace
}  // namespace stavelin::clitest
