/*
 * Tests Build and ensureImage by running them against fake docker and nixpacks programs placed
 * first on PATH, then checking the exact argument lists each program received, the text written to
 * the output stream, and the returned image or error message. Each test commits a tree into the
 * bare repository repos/web.git through commit() and builds app "web" at the returned commit id.
 * The fake records each call's argv and working directory, so tests can also check that temporary
 * build and scan directories were removed afterwards. A test steers outcomes before calling Build
 * by setting answers with Answer or SetTable and by writing config.json or apps/web.json. SetUp
 * replaces PATH and TearDown restores it, so each test relies on that pairing.
 */
#include "internal/pipeline/build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/state/config.h"
#include "internal/testkit/git.h"
#include "internal/testkit/testkit.h"

namespace stavelin::pipeline {
namespace {

using namespace std::chrono_literals;

// Temporary directories are expected under TMPDIR when it is set and non-empty, else under /tmp.
// Tests match call directories against this root plus "/stavelin-build-" or "/stavelin-scan-".
std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

using testkit::Git;

// BuildTest gives each test a data directory with the bare repository repos/web.git, fake
// docker and nixpacks first on a PATH that holds only the system folders besides (so the real
// engine is never reached), and a way to commit trees into the repository.
class BuildTest : public ::testing::Test {
 protected:
  // Only docker is installed here, so a tree without a Dockerfile finds nixpacks missing until a
  // test calls Install("nixpacks"). /usr/bin and /bin stay on PATH so that sh, git and find still
  // resolve.
  void SetUp() override {
    const char* p = std::getenv("PATH");
    // An unset PATH is saved as the empty string, and TearDown restores it that way.
    old_path_ = p ? p : "";
    fake_.Install("docker");
    ::setenv("PATH", (fake_.BinDir() + ":/usr/bin:/bin").c_str(), 1);
    // The repository is named after the app "web", so a Build for any other app name, such as
    // "nosuchapp", finds no repository.
    repo_ = data_.Sub("repos/web.git");
    Git({"init", "-q", "--bare", repo_});
  }
  // TearDown also runs after a failed ASSERT in the test body, so PATH is restored for the next
  // test either way.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // commit replaces the work tree with files (path -> content; a content starting with "->"
  // makes a symbolic link to the rest) and commits it on main.
  std::string commit(const std::map<std::string, std::string>& files) {
    (void)base::RemoveAll(work_.Sub("tree"));
    // Paths may contain directories; MkdirAll creates them first so that both the symlink and the
    // file writes succeed.
    for (const auto& [path, content] : files) {
      std::string full = work_.Sub("tree/" + path);
      EXPECT_TRUE(base::MkdirAll(base::DirName(full), 0755));
      if (content.starts_with("->")) {
        EXPECT_EQ(::symlink(content.substr(2).c_str(), full.c_str()), 0);
      } else {
        testkit::WriteFile(full, content);
      }
    }
    // Commits go straight into the bare repository through --git-dir and --work-tree, with no
    // clone in between.
    std::vector<std::string> base_args{"--git-dir", repo_, "--work-tree", work_.Sub("tree")};
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> a = base_args;
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    // Together with the RemoveAll above, "add -A" stages deletions too, so a file from an earlier
    // commit is absent from this one. For example, old.txt is absent in ContextIsTheCommittedTree.
    Git(with({"add", "-A"}));
    // --allow-empty makes a commit of an unchanged tree still produce a new commit instead of
    // failing.
    Git(with({"commit", "-q", "--allow-empty", "-m", "change"}));
    return Git({"--git-dir", repo_, "rev-parse", "HEAD"});
  }

  // Writes a configuration with only ScanEnforce set. Scan rewrites it for every case, so each
  // case sees its own setting.
  void enforce(bool on) {
    state::Config cfg;
    cfg.ScanEnforce = on;
    ASSERT_TRUE(state::SaveConfig(data_.Path(), cfg));
  }

  // Keeps only argv and drops the working directory, so a whole call list can be compared with
  // plain vectors.
  std::vector<std::vector<std::string>> dockerCalls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fake_.Calls("docker")) out.push_back(c.argv);
    return out;
  }

  // data_ is the data directory passed to Build; work_ holds the work tree and files written by
  // custom fake scripts; fake_ owns the fake programs and their call logs.
  testkit::TempDir data_;
  testkit::TempDir work_;
  testkit::FakeBin fake_;
  std::string repo_;
  std::string old_path_;
};

// This is the exact docker run expected for a scan: a named cache volume, the scan directory
// mounted read-only at /scan, the saved tarball as input, only HIGH and CRITICAL severities, and
// --exit-code 0, so that findings do not change trivy's exit status.
std::vector<std::string> trivyArgs(const std::string& scan_dir) {
  return {"run",
          "--rm",
          "-v",
          "stavelin-trivy-cache:/root/.cache",
          "-v",
          scan_dir + ":/scan:ro",
          "aquasec/trivy:0.57.0",
          "image",
          "--input",
          "/scan/image.tar",
          "--severity",
          "HIGH,CRITICAL",
          "--scanners",
          "vuln",
          "--no-progress",
          "--exit-code",
          "0",
          "--quiet"};
}

// A Dockerfile build makes exactly three docker calls, in order: build with both tags, save, then
// the trivy run.
TEST_F(BuildTest, DockerfileBuildTagsSavesAndScans) {
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"}, {"app/main.txt", "hi\n"}});
  std::ostringstream out;
  auto image = Build(data_.Path(), "web", sha, out);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(*image, "web:" + sha);

  auto calls = fake_.Calls("docker");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"build", "-t", "web:" + sha, "-t", "web:latest", "."}));
  // The build ran with a fresh temporary directory as its working directory, and that directory
  // must be gone once Build returns.
  const std::string build_dir = calls[0].cwd;
  EXPECT_TRUE(build_dir.starts_with(tempRoot() + "/stavelin-build-")) << build_dir;
  EXPECT_FALSE(base::Exists(build_dir));

  ASSERT_EQ(calls[1].argv.size(), 4u);
  EXPECT_EQ(calls[1].argv[0], "save");
  EXPECT_EQ(calls[1].argv[1], "-o");
  EXPECT_EQ(calls[1].argv[3], "web:" + sha);
  // The scan directory is derived from save's -o path; it must be removed too, and the trivy mount
  // must name the same directory.
  const std::string scan_dir = base::DirName(calls[1].argv[2]);
  EXPECT_EQ(calls[1].argv[2], scan_dir + "/image.tar");
  EXPECT_TRUE(scan_dir.starts_with(tempRoot() + "/stavelin-scan-")) << scan_dir;
  EXPECT_FALSE(base::Exists(scan_dir));
  EXPECT_EQ(calls[2].argv, trivyArgs(scan_dir));

  EXPECT_EQ(out.str(), "building with Dockerfile\nscan: no HIGH/CRITICAL vulnerabilities found\n");
  // The lock directory is 0700 and the lock file is 0600 and empty, so the lock carries no
  // content.
  EXPECT_EQ(testkit::ModeOf(data_.Sub("locks")), 0700);
  EXPECT_EQ(testkit::ModeOf(data_.Sub("locks/build.lock")), 0600);
  EXPECT_EQ(testkit::ReadFile(data_.Sub("locks/build.lock")), "");
}

// This script overwrites the installed fake docker. On "build" it writes the sorted file listing
// and one file's content into work_, so the test can inspect what the build context held.
TEST_F(BuildTest, ContextIsTheCommittedTree) {
  // A docker of our own that shows what the build context holds.
  testkit::WriteFile(fake_.BinDir() + "/docker",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = build ]; then find . | LC_ALL=C sort > " +
                         work_.Sub("tree.txt") + "; cat app/main.txt > " +
                         work_.Sub("content.txt") + "; fi\n",
                     0755);
  commit({{"Dockerfile", "FROM scratch\n"}, {"old.txt", "gone in the next commit\n"}});
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"}, {"app/main.txt", "second\n"}});
  std::ostringstream out;
  ASSERT_TRUE(Build(data_.Path(), "web", sha, out));
  // The listing shows only the second commit's files: old.txt is gone and no .git directory
  // appears in the context.
  EXPECT_EQ(testkit::ReadFile(work_.Sub("tree.txt")), ".\n./Dockerfile\n./app\n./app/main.txt\n");
  EXPECT_EQ(testkit::ReadFile(work_.Sub("content.txt")), "second\n");
}

TEST_F(BuildTest, DockerfileSetting) {
  struct Case {
    std::string settings;  // apps/web.json, empty for none
    std::string printed;
    std::vector<std::string> flag;
  } cases[] = {
      {"{\"dockerfile\": \"docker/Dockerfile.prod\"}",
       "building with docker/Dockerfile.prod\n",
       {"-f", "docker/Dockerfile.prod"}},
      // Printed in cleaned form, handed to docker as stored.
      {"{\"dockerfile\": \"./docker//Dockerfile.prod\"}",
       "building with docker/Dockerfile.prod\n",
       {"-f", "./docker//Dockerfile.prod"}},
      {"{\"dockerfile\": \"\"}", "building with Dockerfile\n", {}},
      // A settings file that does not parse means no setting.
      {"{broken", "building with Dockerfile\n", {}},
      {"{\"dockerfile\": 7}", "building with Dockerfile\n", {}},
  };
  std::string sha =
      commit({{"Dockerfile", "FROM scratch\n"}, {"docker/Dockerfile.prod", "FROM scratch\n"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Calls are cleared per case because every case builds the same commit again.
    fake_.ClearCalls("docker");
    testkit::WriteFile(data_.Sub("apps/web.json"), c.settings);
    std::ostringstream out;
    auto image = Build(data_.Path(), "web", sha, out);
    ASSERT_TRUE(image) << image.error().message;
    auto calls = dockerCalls();
    ASSERT_EQ(calls.size(), 3u);
    // A -f flag, when the setting gives one, goes after the two tags and before the "." context
    // argument.
    std::vector<std::string> want{"build", "-t", "web:" + sha, "-t", "web:latest"};
    want.insert(want.end(), c.flag.begin(), c.flag.end());
    want.push_back(".");
    EXPECT_EQ(calls[0], want);
    EXPECT_TRUE(out.str().starts_with(c.printed)) << out.str();
  }
}

// A configured Dockerfile missing from the commit fails before docker is called. The error names
// the stored path and the commit id.
TEST_F(BuildTest, MissingDockerfileAndNixpacks) {
  std::string with_docker_dir = commit({{"Dockerfile", "FROM scratch\n"}});
  testkit::WriteFile(data_.Sub("apps/web.json"), "{\"dockerfile\": \"docker/missing\"}");
  std::ostringstream out;
  auto r = Build(data_.Path(), "web", with_docker_dir, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "dockerfile \"docker/missing\" not found in the repo at " + with_docker_dir);
  EXPECT_TRUE(dockerCalls().empty());

  ASSERT_TRUE(base::RemoveFile(data_.Sub("apps/web.json")));
  std::string sha = commit({{"main.py", "print(1)\n"}});
  r = Build(data_.Path(), "web", sha, out);
  ASSERT_FALSE(r);
  // With no Dockerfile setting, no Dockerfile in the tree and no nixpacks on PATH, the build fails
  // and nothing has been printed.
  EXPECT_EQ(r.error().message, "no Dockerfile in repo and nixpacks is not installed");
  EXPECT_TRUE(dockerCalls().empty());
  EXPECT_EQ(out.str(), "");

  // Here nixpacks builds the context directory under the commit tag. docker then adds the latest
  // tag, saves and scans, making three docker calls, and no "building with" line is printed on
  // this path.
  fake_.Install("nixpacks");
  r = Build(data_.Path(), "web", sha, out);
  ASSERT_TRUE(r) << r.error().message;
  auto nix = fake_.Calls("nixpacks");
  ASSERT_EQ(nix.size(), 1u);
  ASSERT_EQ(nix[0].argv.size(), 4u);
  EXPECT_EQ(nix[0].argv[0], "build");
  EXPECT_TRUE(nix[0].argv[1].starts_with(tempRoot() + "/stavelin-build-")) << nix[0].argv[1];
  EXPECT_EQ(nix[0].argv[2], "--name");
  EXPECT_EQ(nix[0].argv[3], "web:" + sha);
  auto calls = dockerCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"tag", "web:" + sha, "web:latest"}));
  EXPECT_EQ(calls[1][0], "save");
  EXPECT_EQ(out.str().find("building with"), std::string::npos);
}

TEST_F(BuildTest, ToolFailuresAreTheRunsErrors) {
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"}});
  // A build failure passes the tool's stdout and stderr through to out after the "building with"
  // line. The error carries the exit status both in its message and in exit_status.
  fake_.Answer("docker", "^build ", 1, "Step 1/3\n", "step 3 failed\n");
  std::ostringstream out;
  auto r = Build(data_.Path(), "web", sha, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exit status 1");
  EXPECT_EQ(r.error().exit_status, 1);
  EXPECT_EQ(out.str(), "building with Dockerfile\nStep 1/3\nstep 3 failed\n");
  EXPECT_EQ(dockerCalls().size(), 1u);  // no scan of an image that was not built

  // Without a Dockerfile: nixpacks fails, or the latest tag does.
  std::string nix_sha = commit({{"main.go", "package main\n"}});
  fake_.Install("nixpacks");
  fake_.Answer("nixpacks", "", 2, "", "no provider matched\n", 1);
  r = Build(data_.Path(), "web", nix_sha, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exit status 2");
  // This run gets past nixpacks to the tag step. Its single recorded docker call is the failing
  // tag, so nothing is saved or scanned.
  fake_.Answer("docker", "^tag ", 1, "", "no such image\n");
  fake_.ClearCalls("docker");
  r = Build(data_.Path(), "web", nix_sha, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exit status 1");
  EXPECT_EQ(dockerCalls().size(), 1u);
}

TEST_F(BuildTest, BuildTimeLimitKillsTheBuild) {
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"}});
  // The build sleeps for 60s against a 200ms limit. The error names the tool and the limit, and
  // the 30s bound shows the build was stopped rather than waited out.
  nlohmann::json table{{"rules", {{{"match", "^build "}, {"sleep_ms", 60000}}}}};
  fake_.SetTable("docker", table);
  std::ostringstream out;
  auto started = std::chrono::steady_clock::now();
  auto r = Build(data_.Path(), "web", sha, out, BuildOptions{.build_timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "docker build: no answer within 200ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// The outcome follows the CRITICAL count on trivy's Total line: HIGH alone passes even when
// enforced. An enforced critical finding fails the build but still prints the warning first. A
// failed save or failed trivy run only warns unless enforcement is on, in which case it fails with
// "could not scan".
TEST_F(BuildTest, Scan) {
  struct Case {
    std::string name;
    bool enforce;
    int save_exit;
    int trivy_exit;
    std::string trivy_out;
    std::string error;  // empty: the build succeeds
    std::string tail;   // what the output ends with; <image> stands for the image
  } cases[] = {
      {"critical, not enforced", false, 0, 0, "web (alpine)\nTotal: 5 (HIGH: 3, CRITICAL: 2)\n", "",
       "Total: 5 (HIGH: 3, CRITICAL: 2)\n"
       "scan: WARNING: critical vulnerabilities in <image> — rebuild on an updated base image\n"},
      {"critical, enforced", true, 0, 0, "Total: 5 (HIGH: 3, CRITICAL: 2)\n",
       "scan: CRITICAL vulnerabilities in <image> (scanEnforce on — rebuild on an updated base "
       "image)",
       "scan: WARNING: critical vulnerabilities in <image> — rebuild on an updated base image\n"},
      {"three critical", false, 0, 0, "Total: 3 (HIGH: 0, CRITICAL: 3)\n", "",
       "scan: WARNING: critical vulnerabilities in <image> — rebuild on an updated base image\n"},
      {"no critical, enforced", true, 0, 0, "Total: 4 (HIGH: 4, CRITICAL: 0)\n", "",
       "Total: 4 (HIGH: 4, CRITICAL: 0)\nscan: no HIGH/CRITICAL vulnerabilities found\n"},
      {"save fails, not enforced", false, 1, 0, "", "",
       "scan: docker save failed (non-fatal): no space left on device\n\n"},
      {"save fails, enforced", true, 1, 0, "",
       "scan: could not scan <image> (scanEnforce on — an unscanned image is not deployed)",
       "scan: docker save failed (non-fatal): no space left on device\n\n"},
      {"trivy fails, not enforced", false, 0, 3, "FATAL db download failed\n", "",
       "scan: trivy failed (non-fatal): exit status 3\n"},
      {"trivy fails, enforced", true, 0, 3, "FATAL db download failed\n",
       "scan: could not scan <image> (scanEnforce on — an unscanned image is not deployed)",
       "scan: trivy failed (non-fatal): exit status 3\n"},
  };
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"}});
  const std::string image = "web:" + sha;
  // Replaces every "<image>", not just the first, since one message may name the image more than
  // once.
  auto subst = [&](std::string s) {
    for (size_t at = s.find("<image>"); at != std::string::npos; at = s.find("<image>"))
      s.replace(at, 7, image);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enforce(c.enforce);
    // Each case sets both rules, for save and for run, so no answer from an earlier case carries
    // over.
    fake_.SetTable(
        "docker",
        nlohmann::json{{"rules",
                        {{{"match", "^save "},
                          {"exit", c.save_exit},
                          {"stderr", c.save_exit ? "no space left on device\n" : ""}},
                         {{"match", "^run "}, {"exit", c.trivy_exit}, {"stdout", c.trivy_out}}}}});
    fake_.ClearCalls("docker");
    std::ostringstream out;
    auto r = Build(data_.Path(), "web", sha, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, image);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, subst(c.error));
    }
    EXPECT_TRUE(out.str().ends_with(subst(c.tail))) << out.str();
    // When trivy fails, its own output (here "FATAL ...") is not copied to out; only the exit
    // status is reported.
    if (c.trivy_exit != 0) {
      EXPECT_EQ(out.str().find("FATAL"), std::string::npos) << out.str();
    }
    // A failed save means trivy never runs, giving two calls (build, save) instead of three.
    EXPECT_EQ(dockerCalls().size(), c.save_exit ? 2u : 3u);
  }
}

// With a critical finding and a config.json that does not parse, the build fails, and the error is
// not one of the scan's own messages.
TEST_F(BuildTest, ScanFindingWithUnreadableConfigFails) {
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"}});
  testkit::WriteFile(data_.Sub("config.json"), "{broken");
  fake_.Answer("docker", "^run ", 0, "Total: 1 (HIGH: 0, CRITICAL: 1)\n");
  std::ostringstream out;
  auto r = Build(data_.Path(), "web", sha, out);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.starts_with("scan:")) << r.error().message;
}

// A scan that could not run, combined with an unreadable configuration, still yields the image.
// The warning quotes the configuration's load error and says the build went on as if enforcement
// were off.
TEST_F(BuildTest, ScanThatCouldNotRunWithUnreadableConfigWarnsAndBuilds) {
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"}});
  struct Case {
    std::string name, config, save_stderr;
    int save_exit, trivy_exit;
  } cases[] = {
      {"broken json, save fails", "{broken", "disk full\n", 1, 0},
      {"broken json, trivy fails", "{broken", "", 0, 3},
      {"wrong type, trivy fails", R"({"scanEnforce": "yes"})", "", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(data_.Sub("config.json"), c.config);
    // The expected warning text is taken from LoadConfig itself, so the test follows whatever
    // message it produces.
    auto cfg = state::LoadConfig(data_.Path());
    ASSERT_TRUE(cfg.error.has_value());
    fake_.SetTable(
        "docker",
        nlohmann::json{{"rules",
                        {{{"match", "^save "}, {"exit", c.save_exit}, {"stderr", c.save_stderr}},
                         {{"match", "^run "}, {"exit", c.trivy_exit}}}}});
    std::ostringstream out;
    auto r = Build(data_.Path(), "web", sha, out);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "web:" + sha);
    EXPECT_TRUE(out.str().ends_with("scan: WARNING: " + cfg.error->message +
                                    " (going on as with scanEnforce off)\n"))
        << out.str();
  }
  // A clean scan needs no configuration at all: nothing about it is printed.
  fake_.SetTable("docker", nlohmann::json{{"rules", nlohmann::json::array()}});
  std::ostringstream out;
  auto r = Build(data_.Path(), "web", sha, out);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out.str().find("WARNING"), std::string::npos) << out.str();
}

// A symlink anywhere in the exported tree fails extraction. The message names the link a/b/link
// inside the build directory, and docker is never called.
TEST_F(BuildTest, ExtractFailures) {
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"},
                            {"a/b/link", "->../../Dockerfile"},
                            {"a/c.txt", "x"},
                            {"z-link", "->/etc/passwd"}});
  std::ostringstream out;
  auto r = Build(data_.Path(), "web", sha, out);
  ASSERT_FALSE(r);
  const std::string prefix =
      "extracting source: build context contains a symlink (" + tempRoot() + "/stavelin-build-";
  const std::string suffix = "/a/b/link) — rejected for safety";
  EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(suffix)) << r.error().message;
  // Stripping the fixed prefix and suffix leaves the link path. Three DirName steps from
  // build-dir/a/b/link lead back to the build directory, which must have been removed after the
  // failure.
  std::string link = r.error().message.substr(
      std::string("extracting source: build context contains a symlink (").size());
  link.resize(link.size() - std::string(") — rejected for safety").size());
  EXPECT_FALSE(base::Exists(base::DirName(base::DirName(base::DirName(link)))));
  EXPECT_TRUE(dockerCalls().empty());

  // A well-formed commit id that the repository lacks makes git exit with status 128, and that
  // status is reported under "extracting source".
  r = Build(data_.Path(), "web", std::string(40, 'a'), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "extracting source: exit status 128");

  // A missing repository fails the same way, with status 128.
  r = Build(data_.Path(), "nosuchapp", sha, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "extracting source: exit status 128");
  EXPECT_TRUE(dockerCalls().empty());
}

// Under the pre-receive hook the pushed objects are only reachable through the object
// directories that git names in the environment; the export must see them.
TEST_F(BuildTest, ExportReadsObjectsNamedByTheEnvironment) {
  testkit::TempDir elsewhere;
  std::string other = elsewhere.Sub("other.git");
  Git({"init", "-q", "--bare", other});
  testkit::WriteFile(work_.Sub("t2/Dockerfile"), "FROM scratch\n");
  Git({"--git-dir", other, "--work-tree", work_.Sub("t2"), "add", "-A"});
  Git({"--git-dir", other, "--work-tree", work_.Sub("t2"), "commit", "-q", "-m", "pushed"});
  std::string sha = Git({"--git-dir", other, "rev-parse", "HEAD"});

  std::ostringstream out;
  // Without the alternate object directory, the commit from the other repository cannot be found,
  // and the export fails with status 128.
  auto without = Build(data_.Path(), "web", sha, out);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message, "extracting source: exit status 128");

  ::setenv("GIT_ALTERNATE_OBJECT_DIRECTORIES", (other + "/objects").c_str(), 1);
  auto with = Build(data_.Path(), "web", sha, out);
  ::unsetenv("GIT_ALTERNATE_OBJECT_DIRECTORIES");
  ASSERT_TRUE(with) << with.error().message;
}

TEST_F(BuildTest, LockHeldElsewhere) {
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"}});
  auto held = base::FileLock::Lock(data_.Sub("locks/build.lock"));
  ASSERT_TRUE(held);
  std::ostringstream out;
  // With lock_wait at zero, a held lock fails at once with the lock path in the message, and no
  // docker call is made.
  auto r = Build(data_.Path(), "web", sha, out, BuildOptions{.lock_wait = 0ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "acquiring build lock: lock " + data_.Sub("locks/build.lock") +
                                   ": held by another process");
  EXPECT_TRUE(dockerCalls().empty());
  // After the holder releases the lock, the same zero-wait build succeeds.
  held->Unlock();
  EXPECT_TRUE(Build(data_.Path(), "web", sha, out, BuildOptions{.lock_wait = 0ms}));
}

TEST_F(BuildTest, EnsureImageReusesTheHooksImage) {
  std::string sha = commit({{"Dockerfile", "FROM scratch\n"}});
  // A successful "image inspect" means the push hook's image is reused. The only docker call is
  // the inspect, and no build or scan runs.
  fake_.Answer("docker", "^image inspect ", 0, "[{\"Id\": \"sha256:1\"}]\n", "", 1);
  std::ostringstream out;
  auto r = ensureImage(data_.Path(), "web", sha, BuildInputs{}, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "web:" + sha);
  EXPECT_EQ(out.str(), "image web:" + sha + " already built by the push hook\n");
  EXPECT_EQ(dockerCalls(),
            (std::vector<std::vector<std::string>>{{"image", "inspect", "web:" + sha}}));

  // When inspect fails, ensureImage falls back to a full build with the default BuildInputs,
  // giving four calls: inspect, build, save and run.
  fake_.Answer("docker", "^image inspect ", 1, "", "Error: No such image\n");
  fake_.ClearCalls("docker");
  std::ostringstream again;
  r = ensureImage(data_.Path(), "web", sha, BuildInputs{}, again);
  ASSERT_TRUE(r) << r.error().message;
  auto calls = dockerCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"image", "inspect", "web:" + sha}));
  EXPECT_EQ(calls[1][0], "build");
  EXPECT_EQ(again.str().find("already built"), std::string::npos);
}

}  // namespace
}  // namespace stavelin::pipeline
