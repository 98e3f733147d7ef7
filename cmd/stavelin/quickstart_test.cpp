// The README's quick start, run as written: its command block goes through sh in a fresh home
// folder against the real executable, with the daemon started as `make run` starts it, on its
// default ports, in a fresh clone. Docker and curl are fakes on PATH; the README is the test's
// source, so the two cannot drift. The daemon and the commands share a network of their own, so
// the case runs beside a serving `make run` and every other test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "cmd/stavelin/testing/quickstart_test_support.h"
#include "internal/base/exec.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using quickstart::kGitPort;

TEST(QuickStartTest, TheReadmeCommandsWorkOnAFreshHome) {
  std::string quick = quickstart::ReadmeSection();
  ASSERT_FALSE(quick.empty()) << "README has no Quick start section";
  // The first terminal runs the daemon the way make run does.
  ASSERT_NE(quick.find("\n    make run\n"), std::string::npos) << quick;
  std::string makefile = testkit::ReadFile(testkit::SourceDir() + "/Makefile");
  ASSERT_NE(makefile.find("\tscripts/run.sh $(BUILD)/cmd/stavelin/stavelin $(DATA)\n"),
            std::string::npos);
  ASSERT_NE(makefile.find("DATA ?= ./data\n"), std::string::npos);
  // ... which starts it on its default ports, as StartDaemon does.
  ASSERT_NE(testkit::ReadFile(testkit::SourceDir() + "/scripts/run.sh")
                .find("\nexec \"$bin\" daemon -data \"$data\"\n"),
            std::string::npos);
  std::string block = quickstart::Fenced(quick);
  ASSERT_FALSE(block.empty()) << quick;
  quickstart::Newcomer newcomer;
  if (!newcomer.Network().Made() && ::geteuid() != 0) GTEST_SKIP() << newcomer.Network().Error();
  // No configuration: the daemon takes the defaults, as on a fresh clone.
  ASSERT_NO_FATAL_FAILURE(newcomer.Prepare(nullptr));

  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.Install("curl");
  testkit::AnswerDeployChecks(fakes, "hello");
  fakes.SetTable("docker", {{"rules", testkit::PushBuildRules("hello")}, {"stateful", true}});
  fakes.UsePath();

  auto daemon = newcomer.StartDaemon();
  ASSERT_TRUE(daemon->WaitForOutput("git server listening on :" + std::to_string(kGitPort)))
      << daemon->Output();
  EXPECT_NE(daemon->Output().find("api listening on :8080 "), std::string::npos)
      << daemon->Output();

  auto ran = newcomer.Run(block);
  ASSERT_TRUE(ran.ok()) << ran.out << "\n--- daemon:\n" << daemon->Output();
  quickstart::ExpectKeyAppAndPush(ran.out);
  std::smatch listing;
  ASSERT_TRUE(std::regex_search(
      ran.out, listing, std::regex("\nhello\t(deploying|running)\thello\\.apps\\.local\tlocal\n")))
      << ran.out;
  // Then the build log, as the push hook wrote it.
  EXPECT_TRUE(std::string(listing.suffix())
                  .starts_with("building with Dockerfile\nSuccessfully built 0123456789ab\n"))
      << ran.out;

  // Once the deploy is done the listing says so.
  auto listed = [&] { return newcomer.Stavelin({"apps", "list"}).out; };
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return listed() == "hello\trunning\thello.apps.local\tlocal\n"; }, 60s))
      << listed() << "\n--- daemon:\n"
      << daemon->Output();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
}

}  // namespace
}  // namespace stavelin
