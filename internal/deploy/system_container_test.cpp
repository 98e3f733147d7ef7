#include "internal/deploy/system_container.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/local_ssh.h"
#include "internal/testkit/testkit.h"

namespace stavelin::deploy {
namespace {

using nlohmann::json;

class SystemContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fb_.Install("docker");
    fb_.SetTable("docker", json{{"stateful", true}, {"rules", json::array()}});
    testkit::InstallLocalSSH(fb_);
    fb_.UsePath();
  }

  // A container description whose fingerprint is sha.
  static SystemContainer box(const std::string& sha) {
    return SystemContainer{.Name = "stavelin-box",
                           .Role = "box",
                           .ConfigSHA = sha,
                           .RunArgs = {"run", "-d", "--name", "stavelin-box", "--label",
                                       ConfigSHALabel(sha), "box:1"}};
  }
  json container(const std::string& name) const { return fb_.DockerContainer(name); }
  void docker(const std::string& line) { fb_.RunDocker(line); }
  int runs() const {
    int n = 0;
    for (const auto& c : fb_.Calls("docker")) n += !c.argv.empty() && c.argv[0] == "run";
    return n;
  }

  testkit::FakeBin fb_;
};

TEST_F(SystemContainerTest, KeepsStartsOrRemakes) {
  const std::string sha = Fingerprint("v1");
  struct Case {
    std::string name;
    std::string before;  // docker command lines that set the scene, ";"-separated
    Ensured want;
    int runs;
  } cases[] = {
      {"missing", "", Ensured::kCreated, 1},
      {"current and running",
       "run -d --name stavelin-box --label stavelin.configsha=" + sha + " box:1", Ensured::kRunning,
       0},
      {"current but stopped",
       "run -d --name stavelin-box --label stavelin.configsha=" + sha + " box:1;stop stavelin-box",
       Ensured::kStarted, 0},
      {"outdated", "run -d --name stavelin-box --label stavelin.configsha=0123456789abcdef box:0",
       Ensured::kCreated, 1},
      {"same name without a label", "run -d --name stavelin-box box:0", Ensured::kCreated, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RunCombined({"docker", "rm", "-f", "stavelin-box"});  // a clean table per case
    for (const auto& line : base::Split(c.before, ";")) {
      if (!line.empty()) docker(line);
    }
    fb_.ClearCalls("docker");
    int prepared = 0;
    SystemContainer want = box(sha);
    want.Prepare = [&]() -> base::Result<> {
      ++prepared;
      // The old container is gone when the new one is prepared for.
      EXPECT_EQ(container("stavelin-box"), nullptr);
      return base::Ok();
    };
    auto got = EnsureSystemContainer(Deployer{}, want);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(prepared, c.runs);
    json now = container("stavelin-box");
    ASSERT_TRUE(now.is_object());
    EXPECT_EQ(now["State"]["Running"], true);
    EXPECT_EQ(now["Config"]["Labels"]["stavelin.configsha"], sha);
  }
}

TEST_F(SystemContainerTest, AnOutdatedContainerIsStoppedWithinItsGraceBeforeRemoval) {
  const std::string sha = Fingerprint("v2");
  struct Case {
    std::string name, before;
    int grace;
    std::vector<std::string> want;  // the stop and removal calls, in order
  } cases[] = {
      {"outdated, with a grace",
       "run -d --name stavelin-box box:0",
       30,
       {"stop -t 30 stavelin-box", "rm -f stavelin-box"}},
      {"outdated, without one", "run -d --name stavelin-box box:0", 0, {"rm -f stavelin-box"}},
      {"missing", "", 30, {"rm -f stavelin-box"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RunCombined({"docker", "rm", "-f", "stavelin-box"});
    if (!c.before.empty()) docker(c.before);
    fb_.ClearCalls("docker");
    SystemContainer want = box(sha);
    want.StopGrace = std::chrono::seconds(c.grace);
    auto got = EnsureSystemContainer(Deployer{}, want);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, Ensured::kCreated);
    std::vector<std::string> seen;
    for (const auto& call : fb_.Calls("docker")) {
      if (call.argv[0] == "stop" || call.argv[0] == "rm") seen.push_back(call.Line());
    }
    EXPECT_EQ(seen, c.want);
  }
}

TEST_F(SystemContainerTest, SecretsNeverStandOnACommandLine) {
  const std::string sha = Fingerprint("with secret");
  SystemContainer c = box(sha);
  c.RunArgs = {"run",  "-d",       "--name", "stavelin-box", "--label", ConfigSHALabel(sha),
               "-e",   "PASSWORD", "-e",     "MODE=1",       "-e",      "TOKEN",
               "box:1"};
  c.Secrets = {{"PASSWORD", "pw-secret"}, {"TOKEN", "tok-secret"}};
  struct Case {
    std::string name;
    Deployer d;
    std::vector<std::string> args_before_image;  // after the label
  } cases[] = {
      {"control node", Deployer{}, {"-e", "PASSWORD", "-e", "MODE=1", "-e", "TOKEN"}},
      {"deploy node",
       Deployer{.Host = "root@node1", .Port = 2200},
       {"--env-file", "<file>", "-e", "MODE=1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)base::RunCombined({"docker", "rm", "-f", "stavelin-box"});  // a clean table per case
    fb_.ClearCalls("docker");
    auto got = EnsureSystemContainer(tc.d, c);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    json made = container("stavelin-box");
    ASSERT_TRUE(made.is_object());
    auto env = made["Config"]["Env"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(env.begin(), env.end(), "PASSWORD=pw-secret"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "TOKEN=tok-secret"), env.end());
    auto args = made["Fake"]["Args"].get<std::vector<std::string>>();
    // The fake keeps the words after "run".
    std::vector<std::string> middle(args.begin() + 5, args.end() - 1);
    if (tc.d.IsLocal()) {
      EXPECT_EQ(middle, tc.args_before_image);
    } else {
      ASSERT_EQ(middle.size(), 4u);
      EXPECT_EQ(middle[0], "--env-file");
      EXPECT_TRUE(middle[1].starts_with("/tmp/stavelin-box-env-")) << middle[1];
      EXPECT_EQ(
          std::vector<std::string>(middle.begin() + 2, middle.end()),
          std::vector<std::string>(tc.args_before_image.begin() + 2, tc.args_before_image.end()));
      ASSERT_EQ(made["Fake"]["EnvFiles"].size(), 1u);
      EXPECT_EQ(made["Fake"]["EnvFiles"][0]["Mode"], "0600");
      EXPECT_FALSE(base::Exists(middle[1]));
    }
    for (const auto& call : fb_.Calls("docker")) {
      EXPECT_EQ(call.Line().find("secret"), std::string::npos) << call.Line();
    }
    for (const auto& call : fb_.Calls("ssh"))
      EXPECT_EQ(call.Line().find("-secret"), std::string::npos) << call.Line();
  }
}

TEST_F(SystemContainerTest, Failures) {
  const std::string sha = Fingerprint("v1");
  {
    SCOPED_TRACE("run refused");
    fb_.Answer("docker", "^run ", 125, "",
               "docker: Error response from daemon: port is already allocated.\n", 1);
    auto got = EnsureSystemContainer(Deployer{}, box(sha));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              "starting box: docker: Error response from daemon: port is already allocated.");
  }
  {
    SCOPED_TRACE("start refused");
    docker("run -d --name stavelin-box --label stavelin.configsha=" + sha + " box:1");
    docker("stop stavelin-box");
    fb_.Answer("docker", "^start stavelin-box$", 1, "",
               "Error response from daemon: no space left\n", 1);
    auto got = EnsureSystemContainer(Deployer{}, box(sha));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "starting box: Error response from daemon: no space left");
  }
  {
    SCOPED_TRACE("prepare fails");
    SystemContainer c = box(Fingerprint("v2"));
    c.Prepare = [] { return base::Fail("preparing box storage: read-only file system"); };
    fb_.ClearCalls("docker");
    auto got = EnsureSystemContainer(Deployer{}, c);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "preparing box storage: read-only file system");
    EXPECT_EQ(runs(), 0);
  }
  {
    SCOPED_TRACE("no fingerprint");
    auto got = EnsureSystemContainer(Deployer{}, box(""));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "system container stavelin-box has no fingerprint");
  }
}

TEST(FingerprintTest, SixteenHexDigitsOfSHA256) {
  // SHA-256 of "abc" begins ba7816bf8f01cfea.
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(ConfigSHALabel("ba7816bf8f01cfea"), "stavelin.configsha=ba7816bf8f01cfea");
}

}  // namespace
}  // namespace stavelin::deploy
