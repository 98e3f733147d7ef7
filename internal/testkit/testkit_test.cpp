#include "internal/testkit/testkit.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/exec.h"

namespace stavelin::testkit {
namespace {

TEST(FakeBinTest, RecordsCallsAndAnswersFromTable) {
  FakeBin fakes;
  fakes.Install("docker");
  fakes.Answer("docker", "^inspect ", 1, "", "Error: No such object\n", 1);
  fakes.Answer("docker", "^inspect ", 0, "running\n");
  nlohmann::json table = fakes.Table("docker");
  table["record_stdin"] = true;
  table["record_env"] = {"SECRET_TOKEN"};
  fakes.SetTable("docker", table);
  fakes.UsePath();

  auto run = [&](std::vector<std::string> argv, std::string in) {
    return base::Run(base::Command{
        .argv = std::move(argv), .extra_env = {"SECRET_TOKEN=t0"}, .stdin_text = std::move(in)});
  };
  auto first = run({"docker", "inspect", "app-web"}, "");
  EXPECT_EQ(first.exit.code, 1);
  EXPECT_EQ(first.err, "Error: No such object\n");
  auto second = run({"docker", "inspect", "app-web"}, "");
  EXPECT_EQ(second.exit.code, 0);
  EXPECT_EQ(second.out, "running\n");
  auto other = run({"docker", "login", "--password-stdin", "a b"}, "pw");
  EXPECT_EQ(other.exit.code, 0);

  auto calls = fakes.Calls("docker");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"login", "--password-stdin", "a b"}));
  EXPECT_EQ(calls[2].stdin_text, "pw");
  EXPECT_EQ(calls[2].env["SECRET_TOKEN"], "t0");
}

TEST(HttpStubTest, LaterRoutesWinAndUnmatchedIs404) {
  HttpStub stub;
  stub.Handle("*", "/a.*",
              [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  stub.Handle("GET", "/a/b",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto ab = base::Run(base::Command{
      .argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", stub.URL() + "/a/b"}});
  auto ac = base::Run(base::Command{
      .argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", stub.URL() + "/a/c"}});
  auto z = base::Run(base::Command{
      .argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", stub.URL() + "/z"}});
  if (!ab.ok() && ab.error->message.find("not found") != std::string::npos)
    GTEST_SKIP() << "no curl";
  EXPECT_EQ(ab.out, "204");
  EXPECT_EQ(ac.out, "500");
  EXPECT_EQ(z.out, "404");
  EXPECT_EQ(stub.Calls().size(), 3u);
}

}  // namespace
}  // namespace stavelin::testkit
