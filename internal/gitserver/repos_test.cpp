#include "internal/gitserver/repos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/hooks.h"
#include "internal/gitserver/test_support.h"
#include "internal/testkit/testkit.h"

namespace stavelin::gitserver {
namespace {

using namespace std::chrono_literals;

TEST(ValidRepoNameTest, Rule) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"web-1", true},
      {"0day", true},
      {std::string(63, 'a'), true},
      {"", false},
      {"-a", false},
      {"a-", false},
      {"Web", false},
      {"a_b", false},
      {"a.b", false},
      {std::string(64, 'a'), false},
      {"_stavelin", false},
      {"a/b", false},
      {"..", false},
      {"a b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidRepoName(c.name), c.valid);
  }
}

TEST(CreateRepoTest, MakesBareRepoOnMainWithExecutableHooks) {
  testkit::TempDir dir;
  std::string data = dir.Sub("data");
  ASSERT_TRUE(CreateRepo(data, "web").has_value());
  std::string repo = data + "/repos/web.git";
  EXPECT_EQ(testkit::ReadFile(repo + "/HEAD"), "ref: refs/heads/main\n");
  auto bare = base::RunCombined({"git", "--git-dir", repo, "rev-parse", "--is-bare-repository"});
  EXPECT_EQ(bare.out, "true\n");
  EXPECT_EQ(testing::ModeOf(repo + "/hooks/pre-receive"), 0755u);
  EXPECT_EQ(testing::ModeOf(repo + "/hooks/post-receive"), 0755u);

  // A second create leaves the existing repository as it was.
  testkit::WriteFile(repo + "/marker", "x");
  auto again = CreateRepo(data, "web");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "app \"web\" already exists");
  EXPECT_TRUE(base::Exists(repo + "/marker"));

  auto bad = CreateRepo(data, "Web_1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "invalid app name \"Web_1\" (lowercase letters, digits, dashes, must start with letter "
            "or digit)");
  EXPECT_FALSE(base::Exists(data + "/repos/Web_1.git"));
}

// A create that fails part-way (the disk fills while git init writes) takes back what it made:
// the app neither lists nor blocks the next create, which makes a whole repository.
TEST(CreateRepoTest, FailedOrCutOffCreateLeavesNoApp) {
  testkit::TempDir dir;
  const std::string data = dir.Sub("data");
  {
    testkit::FakeBin fakes;
    testkit::WriteFile(fakes.BinDir() + "/git", testkit::kGitOnAFullDisk, 0755);
    fakes.UsePath();
    auto failed = CreateRepo(data, "web");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(
        failed.error().message.starts_with("git init: exit status 128: fatal: could not "
                                           "write config file "))
        << failed.error().message;
    EXPECT_NE(failed.error().message.find("No space left on device"), std::string::npos);
    EXPECT_FALSE(base::Exists(RepoPath(data, "web")));
    EXPECT_EQ(*base::ListDir(data + "/repos"), std::vector<std::string>{});
    EXPECT_EQ(*ListRepos(data), std::vector<std::string>{});
  }
  // What a create killed half-way left aside is cleared by the next one.
  ASSERT_TRUE(base::MkdirAll(data + "/repos/.web.git.new-abcdefghijkl", 0755));
  testkit::WriteFile(data + "/repos/.web.git.new-abcdefghijkl/description", "Unnamed\n");
  EXPECT_EQ(*ListRepos(data), std::vector<std::string>{});
  ASSERT_TRUE(CreateRepo(data, "web").has_value());
  EXPECT_EQ(*base::ListDir(data + "/repos"), std::vector<std::string>{"web.git"});
  const std::string repo = RepoPath(data, "web");
  auto bare = base::RunCombined({"git", "--git-dir", repo, "rev-parse", "--is-bare-repository"});
  EXPECT_EQ(bare.out, "true\n");
  EXPECT_EQ(testkit::ReadFile(repo + "/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(testing::ModeOf(repo + "/hooks/pre-receive"), 0755u);
  // The repository has the folder mode git gives, not that of a private temporary folder.
  EXPECT_EQ(testing::ModeOf(repo) & 0755u, 0755u);
  EXPECT_EQ(*ListRepos(data), std::vector<std::string>{"web"});
}

// What creates of other apps left aside goes too, but only when no create is under way: a
// create holds the creates' lock while it builds aside, and what it builds is no dead one's.
TEST(CreateRepoTest, AbandonedCreatesAreClearedWhenNoCreateRuns) {
  testkit::TempDir dir;
  const std::string data = dir.Sub("data");
  ASSERT_TRUE(CreateRepo(data, "web").has_value());
  const std::string aside = data + "/repos/.shop.git.new-abcdefghijkl";
  testkit::WriteFile(aside + "/description", "Unnamed\n");
  ASSERT_TRUE(base::MkdirAll(data + "/repos/.notes", 0755));
  {
    auto creating = base::FileLock::Lock(data + "/locks/repos.lock");
    ASSERT_TRUE(creating);
    auto none = ClearAbandonedCreates(data);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(base::Exists(aside));
  }
  auto cleared = ClearAbandonedCreates(data);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, std::vector<std::string>{aside});
  EXPECT_EQ(*base::ListDir(data + "/repos"), (std::vector<std::string>{".notes", "web.git"}));
  EXPECT_TRUE(ClearAbandonedCreates(dir.Sub("fresh"))->empty());
  EXPECT_FALSE(base::Exists(dir.Sub("fresh"))) << "nothing is made where nothing was left";
}

TEST(CreateRepoTest, RefusesTheSystemsOwnNames) {
  testkit::TempDir dir;
  struct Case {
    std::string name;
    std::string error;  // "" when the app is made
  } cases[] = {
      {"postgres",
       "app name \"postgres\" is reserved: it names the database superuser and its "
       "database"},
      {"template0",
       "app name \"template0\" is reserved: it names a template database of the "
       "PostgreSQL server"},
      {"template1",
       "app name \"template1\" is reserved: it names a template database of the "
       "PostgreSQL server"},
      {"public", "app name \"public\" is reserved: it names every role of the PostgreSQL server"},
      {"stavelin-backup",
       "app name \"stavelin-backup\" is reserved: it names the object store's backup key"},
      {"default", "app name \"default\" is reserved: it names the default certificate"},
      {"control", "app name \"control\" is reserved: it names the control node"},
      {"local", "app name \"local\" is reserved: it names the control node"},
      {"redis", "app name \"redis\" is reserved: it names an image that the system runs"},
      {"stavelin-postgres",
       "app name \"stavelin-postgres\" is reserved: it names the image of the database server"},
      // Names that only look alike are apps like any other.
      {"postgres-1", ""},
      {"my-redis", ""},
      {"defaults", ""},
      {"stavelin", ""},
      {"template2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = CreateRepo(dir.Path(), c.name);
    EXPECT_EQ(made.has_value(), c.error.empty());
    if (!made) {
      EXPECT_EQ(made.error().message, c.error);
    }
    EXPECT_EQ(base::IsDir(RepoPath(dir.Path(), c.name)), c.error.empty());
    EXPECT_EQ(CheckAppName(c.name).has_value(), c.error.empty());
  }
  EXPECT_EQ(ReservedAppName("postgres").kinds, unsigned{kReservedDatabase | kReservedImage});
  EXPECT_EQ(ReservedAppName("web").kinds, 0u);
}

// A deploy names an app's containers after the app, with "-new" and "-retiring" for the two that
// stand beside the live one while it swaps them: a new app may neither end in one of these nor
// be the app whose swap names an existing app's containers already carry. Existing apps keep
// their names.
TEST(CreateRepoTest, RefusesNamesThatMeetAnotherAppsContainerNames) {
  testkit::TempDir dir;
  // Stored before the rule: made as git makes them.
  for (const char* stored : {"shop-new", "old-retiring"}) {
    ASSERT_TRUE(base::MkdirAll(dir.Sub(std::string("repos/") + stored + ".git"), 0755));
  }
  struct Case {
    std::string name, error;
  } cases[] = {
      {"web-new",
       "app name \"web-new\" ends in \"-new\", which a deploy of app \"web\" adds to that app's "
       "container name for the container it starts; choose a name without it"},
      {"web-retiring",
       "app name \"web-retiring\" ends in \"-retiring\", which a deploy of app \"web\" adds to "
       "that app's container name for the container it retires; choose a name without it"},
      {"new-new",
       "app name \"new-new\" ends in \"-new\", which a deploy of app \"new\" adds to "
       "that app's container name for the container it starts; choose a name without "
       "it"},
      {"shop",
       "app name \"shop\" would share container names with the existing app \"shop-new\": a "
       "deploy of \"shop\" starts its new container under that app's name"},
      {"old",
       "app name \"old\" would share container names with the existing app \"old-retiring\": a "
       "deploy of \"old\" retires its live container under that app's name"},
      // Names that only hold the words stay apps like any other.
      {"new", ""},
      {"newsroom", ""},
      {"web-news", ""},
      {"retiring-soon", ""},
      {"shop-new-x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = CreateRepo(dir.Path(), c.name);
    EXPECT_EQ(made.has_value(), c.error.empty());
    if (!made) {
      EXPECT_EQ(made.error().message, c.error);
    }
    EXPECT_EQ(base::IsDir(RepoPath(dir.Path(), c.name)), c.error.empty());
  }
  // Names already stored still pass the rule that pushes and services apply.
  EXPECT_TRUE(CheckAppName("shop-new").has_value());
  EXPECT_FALSE(CheckNewAppName("shop-new").has_value());
  EXPECT_TRUE(CheckNewAppName("shop").has_value());
  EXPECT_EQ(CheckNewAppName("Shop").error().message, CheckAppName("Shop").error().message);
}

TEST(ListReposTest, NamesDirectoriesEndingInGit) {
  testkit::TempDir dir;
  auto none = ListRepos(dir.Sub("missing"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(CreateRepo(dir.Path(), "zeta").has_value());
  ASSERT_TRUE(CreateRepo(dir.Path(), "alpha").has_value());
  testkit::WriteFile(dir.Sub("repos/file.git"), "not a folder");
  ASSERT_TRUE(base::MkdirAll(dir.Sub("repos/notes"), 0755).has_value());
  auto apps = ListRepos(dir.Path());
  ASSERT_TRUE(apps.has_value());
  EXPECT_EQ(*apps, (std::vector<std::string>{"alpha", "zeta"}));
}

// A repository kept elsewhere and linked into repos/ is an app as pushes, deletes and the API
// already took it to be; a link to nowhere is none of them, and a create that meets one names
// it rather than calling it an app that exists.
TEST(ListReposTest, LinkedRepositoriesAreAppsAndLinksToNowhereNamed) {
  testkit::TempDir dir;
  ASSERT_TRUE(CreateRepo(dir.Path(), "alpha").has_value());
  ASSERT_TRUE(CreateRepo(dir.Sub("elsewhere"), "shop").has_value());
  ASSERT_EQ(
      ::symlink(dir.Sub("elsewhere/repos/shop.git").c_str(), dir.Sub("repos/shop.git").c_str()), 0);
  const std::string gone = dir.Sub("unmounted/web.git");
  ASSERT_EQ(::symlink(gone.c_str(), dir.Sub("repos/web.git").c_str()), 0);
  auto apps = ListRepos(dir.Path());
  ASSERT_TRUE(apps.has_value()) << apps.error().message;
  EXPECT_EQ(*apps, (std::vector<std::string>{"alpha", "shop"}));

  EXPECT_EQ(CreateRepo(dir.Path(), "shop").error().message, "app \"shop\" already exists");
  auto blocked = CreateRepo(dir.Path(), "web");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "app \"web\" cannot be created: " + dir.Sub("repos/web.git") +
                                         ": symbolic link to " + gone + ", which is missing");
  EXPECT_FALSE(base::Exists(gone));
}

// The hooks are run here as git runs them: input lines on standard input, in the repository.
// The data directory holds a blank and a quote, which only correct shell quoting survives.
class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Sub("it's data");
    ASSERT_TRUE(CreateRepo(data_, "web").has_value());
    repo_ = data_ + "/repos/web.git";
  }

  base::Outcome runHook(const std::string& name, const std::string& input) {
    return base::Run(base::Command{.argv = {"/bin/sh", "hooks/" + name},
                                   .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                   .dir = repo_,
                                   .stdin_text = input,
                                   .combined = true,
                                   .timeout = 30s});
  }

  testkit::TempDir dir_;
  std::string data_, repo_;
  const std::string id_ = "0123456789abcdef0123456789abcdef01234567";
  const std::string zero_ = std::string(40, '0');
};

TEST_F(HooksTest, ScriptsNameTheExecutableAndDataDirectoryAsShellWords) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  std::string pre = testkit::ReadFile(repo_ + "/hooks/pre-receive");
  EXPECT_TRUE(pre.starts_with("#!/bin/sh\n#")) << pre;
  EXPECT_NE(pre.find("exe=" + base::ShellQuote(*exe) + "\n"), std::string::npos) << pre;
  EXPECT_NE(pre.find("data=" + base::ShellQuote(dir_.Path() + "/it's data") + "\n"),
            std::string::npos)
      << pre;
  std::string post = testkit::ReadFile(repo_ + "/hooks/post-receive");
  EXPECT_TRUE(post.starts_with("#!/bin/sh\n#")) << post;

  // A stale script, or one that lost its mode, is replaced whole; a current one is left alone.
  testkit::WriteFile(repo_ + "/hooks/pre-receive", "#!/bin/sh\nexit 1\n", 0755);
  ASSERT_EQ(::chmod((repo_ + "/hooks/post-receive").c_str(), 0644), 0);
  ASSERT_TRUE(ensureHooks(repo_, "web").has_value());
  EXPECT_EQ(testkit::ReadFile(repo_ + "/hooks/pre-receive"), pre);
  EXPECT_EQ(testing::ModeOf(repo_ + "/hooks/post-receive"), 0755u);
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((repo_ + "/hooks/pre-receive").c_str(), &before), 0);
  ASSERT_TRUE(ensureHooks(repo_, "web").has_value());
  ASSERT_EQ(::stat((repo_ + "/hooks/pre-receive").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(HooksTest, PreReceiveBuildsNewCommitsOfMainOnly) {
  auto r = runHook("pre-receive", zero_ + " " + id_ + " refs/heads/feature\n" + id_ + " " + zero_ +
                                      " refs/heads/main\n");
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(testing::FakeBuildCalls(data_).empty());

  r = runHook("pre-receive", zero_ + " " + id_ + " refs/heads/main\n");
  EXPECT_EQ(r.exit.code, 0) << r.out;
  EXPECT_EQ(r.out, "stavelin: building 0123456789ab...\n");
  auto calls = testing::FakeBuildCalls(data_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("-data\t" + data_ + "\tweb\t" + id_ + "\t")) << calls[0];

  testkit::WriteFile(data_ + "/fake-build-exit-web", "3");
  r = runHook("pre-receive", zero_ + " " + id_ + " refs/heads/main\n");
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.out, "stavelin: building 0123456789ab...\nstavelin: build FAILED — push rejected\n");
}

TEST_F(HooksTest, PostReceiveTellsOfAPushThatLeavesMain) {
  auto r = runHook("post-receive", zero_ + " " + id_ + " refs/heads/main\n");
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "");  // the git server tells whether the deploy follows

  r = runHook("post-receive", zero_ + " " + id_ + " refs/heads/feature\n" + id_ + " " + zero_ +
                                  " refs/heads/main\n");
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "stavelin: push did not update main — nothing to deploy\n");
}

}  // namespace
}  // namespace stavelin::gitserver
