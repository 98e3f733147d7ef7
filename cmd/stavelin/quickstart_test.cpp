// The README's quick start, run as written: its command block goes through sh in a fresh home
// folder against the real executable, with the daemon started as `make run` starts it. Docker
// and curl are fakes on PATH; the README is the test's source, so the two cannot drift.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "cmd/stavelin/quickstart_test_support.h"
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
  std::string block = quickstart::Fenced(quick);
  ASSERT_FALSE(block.empty()) << quick;
  base::FileLock port_lock;
  ASSERT_NO_FATAL_FAILURE(quickstart::LockGitPort(port_lock));
  if (!quickstart::LoopbackPortFree(kGitPort))
    GTEST_SKIP() << "127.0.0.1:" << kGitPort << " is taken";

  quickstart::Newcomer newcomer;
  // The API of the daemon must not clash with other tests that run at the same time.
  ASSERT_NO_FATAL_FAILURE(newcomer.Prepare(json{{"apiPort", testkit::FreePort()}}));

  testkit::FakeBin fakes;
  fakes.Install("docker");
  fakes.Install("curl");
  fakes.SetTable("curl", {{"rules", json::array()}, {"default", {{"exit", 7}, {"stdout", "000"}}}});
  fakes.Answer("curl", "http_code.* http://127\\.0\\.0\\.1:[0-9]+/", 0, "200");
  fakes.Answer("curl", "/api/http/routers/hello@docker", 0,
               R"({"name":"hello@docker","provider":"docker"})");
  json rules = json::array();
  rules.push_back(
      {{"match", "^build "}, {"exit", 0}, {"stdout", "Successfully built 0123456789ab\n"}});
  rules.push_back({{"match", "^save "}, {"exit", 0}});
  rules.push_back(
      {{"match", "^run --rm -v stavelin-trivy-cache"}, {"exit", 0}, {"stdout", "Total: 0\n"}});
  rules.push_back({{"match", "^image inspect hello:"}, {"exit", 0}, {"stdout", "[{}]\n"}});
  rules.push_back({{"match", "^image inspect -f \\{\\{json \\.Config\\.ExposedPorts\\}\\} hello:"},
                   {"exit", 0},
                   {"stdout", "{\"8080/tcp\":{}}\n"}});
  rules.push_back({{"match", "^images "}, {"exit", 0}, {"stdout", ""}});
  fakes.SetTable("docker", {{"rules", rules}, {"stateful", true}});
  fakes.UsePath();

  auto daemon = newcomer.StartDaemon();
  ASSERT_TRUE(daemon->WaitForOutput("git server listening on")) << daemon->Output();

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
