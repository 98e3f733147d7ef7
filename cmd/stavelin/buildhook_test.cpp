/*
 * Tests the hidden `_build` command by running the built executable as a child process against
 * temp data directories, with a fake docker placed ahead of the system folders on PATH. The
 * fixture makes bare repositories under repos/, commits files into them through a separate work
 * tree, and runs `_build` with a timeout, collecting exit code, stdout and stderr. The tests cover
 * argument checks that run before anything is created, what the pusher and the log each receive,
 * failed builds, builds serialised through locks/build.lock, and a full push through the daemon's
 * SSH git server.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/keys.h"
#include "internal/gitserver/repos.h"
#include "internal/state/config.h"
#include "internal/testkit/git.h"
#include "internal/testkit/testkit.h"

namespace stavelin {
namespace {

using namespace std::chrono_literals;

using testkit::Git;

// umask can only be read by setting it, so this sets 0, keeps the old mask it gets back, and
// restores it at once; tests use it for expected modes, e.g. 0666 & ~022 gives 0644.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// BuildHookTest runs the built executable's `_build` against repositories of a temp data
// directory, with a fake docker first on a PATH that otherwise holds only the system folders.
class BuildHookTest : public ::testing::Test {
 protected:
  // The fake is installed before each test, so every run finds it first on PATH and records its
  // calls for Calls to return.
  void SetUp() override { fake_.Install("docker"); }

  std::string path() const { return fake_.BinDir() + ":/usr/bin:/bin"; }

  // commit makes repos/<app>.git if needed and commits files on its main branch.
  std::string commit(const std::string& app, const std::map<std::string, std::string>& files) {
    // The repository sits at <data>/repos/<app>.git, where `_build` looks for it; it is
    // initialised only once, so later commits for the same app stack on earlier ones.
    std::string repo = data_.Sub("repos/" + app + ".git");
    if (!base::Exists(repo)) Git({"init", "-q", "--bare", repo});
    std::string tree = work_.Sub(app);
    (void)base::RemoveAll(tree);
    for (const auto& [p, content] : files) testkit::WriteFile(tree + "/" + p, content);
    Git({"--git-dir", repo, "--work-tree", tree, "add", "-A"});
    Git({"--git-dir", repo, "--work-tree", tree, "commit", "-q", "-m", "change"});
    // What rev-parse prints for HEAD is what the tests pass as the <sha> word.
    return Git({"--git-dir", repo, "rev-parse", "HEAD"});
  }

  base::Outcome build(std::vector<std::string> args) {
    // Callers pass only `_build`'s own words; the run's working directory is work_, so a relative
    // default data folder would appear under it.
    args.insert(args.begin(), {testkit::StavelinBin(), "_build"});
    return base::Run(base::Command{
        .argv = args, .extra_env = {"PATH=" + path()}, .dir = work_.Path(), .timeout = 60s});
  }

  // Passed as -data; builds/ and locks/ appear under it once a build starts.
  testkit::TempDir data_;
  // Holds one work tree per app and is also the working directory of each run.
  testkit::TempDir work_;
  testkit::FakeBin fake_;
};

// Each refused argument list must exit 1 with exactly its error on stderr, print nothing on
// stdout, and leave no builds/ or locks/ folder behind.
TEST_F(BuildHookTest, RefusesBadWordsBeforeMakingAnything) {
  const std::string sha(40, 'a');
  // The cases cover a wrong word count, an app name with a capital or leading underscore, and a
  // sha that is too short, upper case, 41 characters long, or carries a path.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, "error: usage: stavelin _build [-data dir] <app> <sha>\n"},
      {{"web"}, 1, "error: usage: stavelin _build [-data dir] <app> <sha>\n"},
      {{"web", sha, "more"}, 1, "error: usage: stavelin _build [-data dir] <app> <sha>\n"},
      {{"Web", sha}, 1, "error: invalid app name \"Web\"\n"},
      {{"_stavelin", sha}, 1, "error: invalid app name \"_stavelin\"\n"},
      {{"web", "abc123"}, 1, "error: invalid sha \"abc123\"\n"},
      {{"web", std::string(40, 'A')}, 1, "error: invalid sha \"" + std::string(40, 'A') + "\"\n"},
      {{"web", sha + "0"}, 1, "error: invalid sha \"" + sha + "0\"\n"},
      {{"web", "../../" + std::string(34, 'a')},
       1,
       "error: invalid sha \"../../" + std::string(34, 'a') + "\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    // -data comes before the positional words so the flag parser sees it.
    std::vector<std::string> args{"-data", data_.Path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = build(args);
    EXPECT_EQ(r.exit.code, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Refusal happens before the build log or lock exists, so neither folder may appear.
  EXPECT_FALSE(base::Exists(data_.Sub("builds")));
  EXPECT_FALSE(base::Exists(data_.Sub("locks")));

  // A flag error exits 2, unlike the 1 of a refused argument.
  auto bad_flag = build({"-nope", "web", sha});
  EXPECT_EQ(bad_flag.exit.code, 2);
  // -h exits 0 and prints usage on stderr, including the data flag's default.
  auto help = build({"-h"});
  EXPECT_EQ(help.exit.code, 0);
  EXPECT_NE(help.err.find("Usage of _build:"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("data directory (default \"./data\")"), std::string::npos) << help.err;
  // -h must not create the default ./data, which would land under work_, the working directory.
  EXPECT_FALSE(base::Exists(work_.Sub("data")));
}

TEST_F(BuildHookTest, WritesTheBuildToPusherAndLog) {
  std::string sha = commit("web", {{"Dockerfile", "FROM scratch\n"}});
  // Any docker call starting with "build " exits 0; both strings turn up in r.out, so the pusher
  // reads both of docker's streams on stdout.
  fake_.Answer("docker", "^build ", 0, "Step 1/1 : FROM scratch\n", "Successfully built\n");
  auto r = build({"-data", data_.Path(), "web", sha});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "building with Dockerfile\nStep 1/1 : FROM scratch\nSuccessfully built\n"
            "scan: no HIGH/CRITICAL vulnerabilities found\n");
  // The log is named from the first 12 characters of the sha, e.g. builds/web-aaaaaaaaaaaa.log for
  // a sha of 40 'a'.
  std::string log = data_.Sub("builds/web-" + sha.substr(0, 12) + ".log");
  EXPECT_EQ(testkit::ReadFile(log), r.out);
  // Under umask 022 the log is 0644 and builds/ is 0755.
  EXPECT_EQ(testkit::ModeOf(log), 0666 & ~currentUmask());
  EXPECT_EQ(testkit::ModeOf(data_.Sub("builds")), 0755 & ~currentUmask());
  auto calls = fake_.Calls("docker");
  // Three calls are build, save and scan; the first tags the image with the full sha and latest
  // and builds from ".".
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Line(), "build -t web:" + sha + " -t web:latest .");
}

// docker rewrites its progress lines in place with carriage returns, which git would hand the
// pusher as text ("3.072kB        remote: remote:"): the pusher gets each line once, as it last
// stood, and the log keeps what docker wrote.
TEST_F(BuildHookTest, ThePusherSeesProgressLinesInTheirLastState) {
  std::string sha = commit("web", {{"Dockerfile", "FROM scratch\n"}});
  // Two states of one line joined by \r, a \r\r\n ending, then a plain line; only "3.072kB" should
  // reach the pusher.
  const std::string progress =
      "Sending build context to Docker daemon  2.048kB\r"
      "Sending build context to Docker daemon  3.072kB\r\r\n"
      "Step 1/1 : FROM scratch\n";
  fake_.Answer("docker", "^build ", 0, progress);
  auto r = build({"-data", data_.Path(), "web", sha});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "building with Dockerfile\nSending build context to Docker daemon  3.072kB\n"
            "Step 1/1 : FROM scratch\nscan: no HIGH/CRITICAL vulnerabilities found\n");
  // The log keeps every \r of docker's output unchanged.
  EXPECT_EQ(
      testkit::ReadFile(data_.Sub("builds/web-" + sha.substr(0, 12) + ".log")),
      "building with Dockerfile\n" + progress + "scan: no HIGH/CRITICAL vulnerabilities found\n");
}

TEST_F(BuildHookTest, FailedBuildExitsOneAndKeepsErrorOutOfTheLog) {
  std::string sha = commit("web", {{"Dockerfile", "FROM scratch\n"}});
  std::string log = data_.Sub("builds/web-" + sha.substr(0, 12) + ".log");
  // A stale log from an earlier run is seeded so the test proves a new run replaces it rather than
  // appending.
  testkit::WriteFile(log, "output of an earlier run that must go\n");
  fake_.Answer("docker", "^build ", 1, "", "failed to solve: exit code 2\n");
  auto r = build({"-data", data_.Path(), "web", sha});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.out, "building with Dockerfile\nfailed to solve: exit code 2\n");
  // The error line goes only to stderr, so it stays out of the log, which equals stdout.
  EXPECT_EQ(r.err, "error: exit status 1\n");
  EXPECT_EQ(testkit::ReadFile(log), r.out);

  // A sha that is not in the repository fails while extracting source with git's status 128, yet
  // its log file still exists, because the log starts before the build.
  auto missing = build({"-data", data_.Path(), "web", std::string(40, 'b')});
  EXPECT_EQ(missing.exit.code, 1);
  EXPECT_TRUE(missing.err.ends_with("error: extracting source: exit status 128\n")) << missing.err;
  EXPECT_TRUE(base::Exists(data_.Sub("builds/web-bbbbbbbbbbbb.log")));
}

// blockedOnLock reports whether the process waits for a file lock, as the kernel lists it.
bool blockedOnLock(int pid) {
  for (const auto& line : base::Split(testkit::ReadFile("/proc/locks"), "\n")) {
    auto f = base::Fields(line);
    // A waiter's line has "->" as its second field, which shifts the pid to index 5, e.g. "1: ->
    // FLOCK ADVISORY WRITE 1234 ..."; the size check keeps short lines from indexing past the end.
    if (f.size() > 5 && f[1] == "->" && f[2] == "FLOCK" && f[5] == std::to_string(pid)) return true;
  }
  return false;
}

TEST_F(BuildHookTest, ConcurrentBuildsRunOneAtATime) {
  std::string sha_a = commit("app-a", {{"Dockerfile", "FROM scratch\n"}});
  std::string sha_b = commit("app-b", {{"Dockerfile", "FROM scratch\n"}});
  // This test holds the lock first, so both builds start while another build runs.
  auto held = base::FileLock::Lock(data_.Sub("locks/build.lock"));
  ASSERT_TRUE(held);
  std::vector<std::string> env{"PATH=" + path()};
  testkit::Process a({testkit::StavelinBin(), "_build", "-data", data_.Path(), "app-a", sha_a},
                     env);
  testkit::Process b({testkit::StavelinBin(), "_build", "-data", data_.Path(), "app-b", sha_b},
                     env);
  ASSERT_TRUE(a.Started());
  ASSERT_TRUE(b.Started());
  // Waiting until the kernel lists both processes as blocked proves each reached the lock while it
  // was held; the wait is bounded at 20 seconds.
  ASSERT_TRUE(
      testkit::WaitFor([&] { return blockedOnLock(a.Pid()) && blockedOnLock(b.Pid()); }, 20s))
      << testkit::ReadFile("/proc/locks");
  // While blocked, neither has called docker nor written its header, so the lock is taken before
  // any output.
  EXPECT_TRUE(fake_.Calls("docker").empty());
  EXPECT_EQ(a.Output(), "");

  // Releasing lets either process win the lock first, which is why the image names are sorted
  // before the comparison.
  held->Unlock();
  EXPECT_EQ(a.Wait(60s), 0) << a.Output();
  EXPECT_EQ(b.Wait(60s), 0) << b.Output();

  // Each build's three docker calls (build, save, scan) come together: the second build began
  // only after the first one's scan.
  auto calls = fake_.Calls("docker");
  ASSERT_EQ(calls.size(), 6u);
  std::vector<std::string> images;
  for (size_t i = 0; i < calls.size(); i += 3) {
    SCOPED_TRACE(i);
    ASSERT_EQ(calls[i].argv[0], "build");
    ASSERT_EQ(calls[i + 1].argv[0], "save");
    ASSERT_EQ(calls[i + 2].argv[0], "run");
    // argv[2] of build is the first -t tag, "<app>:<sha>", and save must name that same image as
    // its last word.
    EXPECT_EQ(calls[i].argv[2], calls[i + 1].argv.back());
    images.push_back(calls[i].argv[2]);
  }
  std::sort(images.begin(), images.end());
  EXPECT_EQ(images, (std::vector<std::string>{"app-a:" + sha_a, "app-b:" + sha_b}));
}

// The whole way of a push into the build: real git over the daemon's SSH git server, the
// repository's pre-receive hook running this executable's `_build`, and the fake docker.
TEST(PushBuildTest, HookBuildsThePushAndAFailedBuildRejectsIt) {
  testkit::TempDir dir;
  testkit::FakeBin fake;
  fake.Install("docker");
  // Config, repository and keys are stored under this folder before the daemon starts reading it.
  const std::string data = dir.Sub("data");
  const int port = testkit::FreePort();

  // Nothing but the git server should listen or run on a schedule.
  state::Config cfg;
  cfg.APIPort = testkit::FreePort();
  cfg.BackupHour = -1;
  ASSERT_TRUE(state::SaveConfig(data, cfg));
  ASSERT_TRUE(gitserver::CreateRepo(data, "web"));
  // An empty passphrase lets git use the key without a prompt; AddKey then authorises its public
  // half as "dev".
  auto keygen =
      base::RunCombined({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.Sub("id")}, 30s);
  ASSERT_TRUE(keygen.ok()) << keygen.out;
  ASSERT_TRUE(gitserver::AddKey(data, "dev", testkit::ReadFile(dir.Sub("id.pub"))));

  const std::string path = fake.BinDir() + ":/usr/bin:/bin";
  // The daemon gets the fake docker first on PATH, so the build its hook starts calls the fake.
  testkit::Process daemon({testkit::StavelinBin(), "daemon", "-addr",
                           "127.0.0.1:" + std::to_string(port), "-data", data},
                          {"PATH=" + path});
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        // A successful loopback connect means the daemon is listening; UniqueFd closes each probe
        // socket.
        base::UniqueFd fd(testkit::DialLoopback(port));
        return fd.Get() >= 0;
      },
      20s))
      << daemon.Output();

  const std::string work = dir.Sub("work");
  // HOME points into the temp folder so git and ssh read no configuration from the user's home.
  const testkit::GitClient client{.key = dir.Sub("id"),
                                  .known_hosts = dir.Sub("known_hosts"),
                                  .port = port,
                                  .env = {"PATH=" + path, "HOME=" + dir.Path()},
                                  .timeout = 60s};
  auto run = [&](std::vector<std::string> argv) { return client.Run(std::move(argv), work); };

  ASSERT_TRUE(base::MkdirAll(work, 0755));
  ASSERT_TRUE(run({"init", "-q", "-b", "main"}).ok());
  testkit::WriteFile(work + "/Dockerfile", "FROM scratch\nCOPY . /app\n");
  ASSERT_TRUE(run({"add", "-A"}).ok());
  ASSERT_TRUE(run({"commit", "-q", "-m", "first"}).ok());
  std::string sha = std::string(base::TrimSpace(run({"rev-parse", "HEAD"}).out));
  const std::string remote = client.Remote("web");

  auto pushed = run({"push", remote, "main"});
  ASSERT_TRUE(pushed.ok()) << pushed.out << daemon.Output();
  // Hook output reaches the pusher with git's "remote: " prefix on each line.
  EXPECT_NE(pushed.out.find("remote: stavelin: building " + sha.substr(0, 12) + "..."),
            std::string::npos)
      << pushed.out;
  EXPECT_NE(pushed.out.find("remote: building with Dockerfile"), std::string::npos) << pushed.out;
  EXPECT_NE(pushed.out.find("remote: scan: no HIGH/CRITICAL vulnerabilities found"),
            std::string::npos)
      << pushed.out;
  // Only build calls are compared, since save and scan also go to docker.
  std::vector<std::string> builds;
  for (const auto& c : fake.Calls("docker")) {
    if (!c.argv.empty() && c.argv[0] == "build") builds.push_back(c.Line());
  }
  EXPECT_EQ(builds, (std::vector<std::string>{"build -t web:" + sha + " -t web:latest ."}));
  // With no answer set for this build, the fake prints nothing, so the log holds only the header
  // and scan line.
  EXPECT_EQ(testkit::ReadFile(data + "/builds/web-" + sha.substr(0, 12) + ".log"),
            "building with Dockerfile\nscan: no HIGH/CRITICAL vulnerabilities found\n");
  auto head = base::RunCombined(
      {"git", "--git-dir", data + "/repos/web.git", "rev-parse", "refs/heads/main"});
  // The server's main moved to the pushed commit, so the accepted push updated it.
  EXPECT_EQ(base::TrimSpace(head.out), sha);

  // A build that fails: the pusher sees the tool's output and the error, and main stays.
  fake.Answer("docker", "^build ", 1, "", "step 2/2: COPY failed: no space left\n");
  testkit::WriteFile(work + "/app.txt", "second\n");
  ASSERT_TRUE(run({"add", "-A"}).ok());
  ASSERT_TRUE(run({"commit", "-q", "-m", "second"}).ok());
  std::string rejected = std::string(base::TrimSpace(run({"rev-parse", "HEAD"}).out));
  auto refused = run({"push", remote, "main"});
  EXPECT_FALSE(refused.ok()) << refused.out;
  EXPECT_NE(refused.out.find("remote: step 2/2: COPY failed: no space left"), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("remote: error: exit status 1"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("remote: stavelin: build FAILED — push rejected"), std::string::npos)
      << refused.out;
  // This is git's own message when the pre-receive hook exits nonzero.
  EXPECT_NE(refused.out.find("pre-receive hook declined"), std::string::npos) << refused.out;
  head = base::RunCombined(
      {"git", "--git-dir", data + "/repos/web.git", "rev-parse", "refs/heads/main"});
  // main still points at the first commit, so the rejected push changed nothing.
  EXPECT_EQ(base::TrimSpace(head.out), sha);
  // The rejected commit keeps its log, so the build history can show it.
  EXPECT_EQ(testkit::ReadFile(data + "/builds/web-" + rejected.substr(0, 12) + ".log"),
            "building with Dockerfile\nstep 2/2: COPY failed: no space left\n");
}

}  // namespace
}  // namespace stavelin
