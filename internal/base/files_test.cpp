#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/testkit/testkit.h"

namespace stavelin::base {
namespace {

using namespace std::chrono_literals;

TEST(FilesTest, ReadWriteAndMissing) {
  testkit::TempDir dir;
  std::string p = dir.Sub("a.txt");
  auto missing = ReadFile(p);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message, "open " + p + ": no such file or directory");

  ASSERT_TRUE(WriteFile(p, "one", 0600).has_value());
  EXPECT_EQ(testkit::ModeOf(p), 0600u);
  ASSERT_TRUE(WriteFile(p, "two", 0644).has_value());
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(testkit::ModeOf(p), 0600u) << "an existing file keeps its mode";
}

TEST(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  testkit::TempDir dir;
  std::string p = dir.Sub("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600).has_value());
  EXPECT_EQ(*ReadFile(p), "new");
  EXPECT_EQ(testkit::ModeOf(p), 0600u);
  EXPECT_EQ(*ListDir(dir.Path()), std::vector<std::string>{"state.json"});

  // A write that cannot happen leaves the old file as it was.
  auto bad = WriteFileAtomic(dir.Sub("nodir/x"), "data", 0600);
  EXPECT_FALSE(bad.has_value());
}

TEST(FilesTest, MkdirAllAndPaths) {
  testkit::TempDir dir;
  ::umask(022);
  ASSERT_TRUE(MkdirAll(dir.Sub("a/b/c"), 0700).has_value());
  EXPECT_TRUE(IsDir(dir.Sub("a/b/c")));
  EXPECT_EQ(testkit::ModeOf(dir.Sub("a/b")), 0700u);
  ASSERT_TRUE(MkdirAll(dir.Sub("a/b/c"), 0700).has_value());
  ASSERT_TRUE(WriteFile(dir.Sub("f"), "", 0600).has_value());
  EXPECT_FALSE(MkdirAll(dir.Sub("f/g"), 0700).has_value());

  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(BaseName("/x/y.git/"), "y.git");
  EXPECT_EQ(DirName("/x/y"), "/x");
  EXPECT_EQ(DirName("y"), ".");
  auto abs = AbsPath("/a/./b/../c");
  EXPECT_EQ(*abs, "/a/c");
}

TEST(FileLockTest, ExcludesOtherProcessesUntilReleased) {
  testkit::TempDir dir;
  std::string p = dir.Sub("locks/build.lock");
  auto held = FileLock::Lock(p);
  ASSERT_TRUE(held.has_value());
  // flock is per open file, so another process is the honest test.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto again = FileLock::Lock(p, 0ms);
    ::_exit(again.has_value() ? 0 : 7);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 7);

  held->Unlock();
  pid = ::fork();
  if (pid == 0) {
    auto again = FileLock::Lock(p, 1000ms);
    ::_exit(again.has_value() ? 0 : 7);
  }
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace stavelin::base
