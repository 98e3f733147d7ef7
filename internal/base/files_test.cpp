#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "internal/base/stream.h"
#include "internal/base/strings.h"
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

// A state file that is a link to nowhere (a data directory partly on a mount that is not up, a
// link made by hand) is no missing file: a reader that took it for one would show the defaults,
// and a writer would put a fresh file in the link's place, dropping what the target holds.
TEST(FilesTest, DanglingLinksAreNeitherAbsentNorReplaced) {
  testkit::TempDir dir;
  const std::string gone = dir.Sub("unmounted/config.json");
  const std::string link = dir.Sub("config.json");
  ASSERT_EQ(::symlink(gone.c_str(), link.c_str()), 0);
  const std::string folder = dir.Sub("env");
  ASSERT_EQ(::symlink(dir.Sub("unmounted/env").c_str(), folder.c_str()), 0);
  const std::string inside = folder + "/web.age";
  auto only = [](const auto& r) -> Result<> {
    if (r) return Ok();
    return std::unexpected(r.error());
  };

  struct Case {
    std::string name;
    Result<> got;
    std::string message;
  } reads[] = {
      {"read the link", only(ReadFile(link)),
       "open " + link + ": symbolic link to " + gone + ", which is missing"},
      {"read through a folder link", only(ReadFile(inside)),
       "open " + inside + ": " + folder + " is a symbolic link to " + dir.Sub("unmounted/env") +
           ", which is missing"},
      {"list a folder link", only(ListDir(folder)),
       "open " + folder + ": symbolic link to " + dir.Sub("unmounted/env") + ", which is missing"},
      {"write whole over the link", WriteFileAtomic(link, "new", 0600),
       "write " + link + ": symbolic link to " + gone + ", which is missing"},
      {"write in place through the link", WriteFile(link, "new", 0600),
       "write " + link + ": symbolic link to " + gone + ", which is missing"},
      {"append through the link", AppendFile(link, "new", 0600),
       "write " + link + ": symbolic link to " + gone + ", which is missing"},
      {"make a folder over a folder link", MkdirAll(folder, 0700),
       "mkdir " + folder + ": symbolic link to " + dir.Sub("unmounted/env") + ", which is missing"},
  };
  for (auto& c : reads) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().message, c.message);
    EXPECT_FALSE(IsNotExist(c.got.error()));
  }
  // Nothing was made in the links' places, nor where they point.
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), gone);
  EXPECT_FALSE(Exists(dir.Sub("unmounted")));
  EXPECT_EQ(*ListDir(dir.Path()), (std::vector<std::string>{"config.json", "env"}));

  // A plain missing file stays absent, also behind a link that leads somewhere, and a link to a
  // file is written through as before.
  ASSERT_TRUE(MkdirAll(dir.Sub("real"), 0700));
  ASSERT_EQ(::symlink(dir.Sub("real").c_str(), dir.Sub("linked").c_str()), 0);
  for (const std::string& p :
       {dir.Sub("none.json"), dir.Sub("nodir/none.json"), dir.Sub("linked/none.json")}) {
    SCOPED_TRACE(p);
    auto missing = ReadFile(p);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(IsNotExist(missing.error()));
    EXPECT_EQ(missing.error().message, "open " + p + ": no such file or directory");
  }
  ASSERT_TRUE(WriteFile(dir.Sub("linked/nodes.json"), "[]\n", 0600));
  EXPECT_EQ(*ReadFile(dir.Sub("real/nodes.json")), "[]\n");
}

// A state file that an administrator keeps elsewhere and links into the data directory is
// written through the link: the new text lands whole at the link's target (its temporary file
// beside the target, so the rename stays on the target's file system), and the link stays, so
// the linked copy never goes stale beside a plain file that took its place.
TEST(FilesTest, WholeWritesGoThroughWorkingLinks) {
  testkit::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Sub("data"), 0700));
  ASSERT_TRUE(MkdirAll(dir.Sub("etc"), 0700));
  const std::string target = dir.Sub("etc/config.json");
  testkit::WriteFile(target, "old", 0644);
  const std::string link = dir.Sub("data/config.json");
  // A link to a link, relative the second time, as an administrator may leave them.
  ASSERT_EQ(::symlink("../etc/config.json", dir.Sub("data/linked.json").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("data/linked.json").c_str(), link.c_str()), 0);
  auto readLink = [](const std::string& p) {
    char buf[4096];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };

  struct Case {
    std::string name;
    std::string tmp_path;
  } cases[] = {{"hidden temporary name", ""}, {"temporary name given", link + ".tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = WriteFileAtomic(link, "new " + c.name, 0600, c.tmp_path);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(readLink(link), dir.Sub("data/linked.json"));
    EXPECT_EQ(readLink(dir.Sub("data/linked.json")), "../etc/config.json");
    EXPECT_EQ(*ReadFile(target), "new " + c.name);
    EXPECT_EQ(testkit::ModeOf(target), 0600u);
    EXPECT_EQ(*ListDir(dir.Sub("etc")), std::vector<std::string>{"config.json"});
    EXPECT_EQ(*ListDir(dir.Sub("data")), (std::vector<std::string>{"config.json", "linked.json"}));
  }
}

// A log written on a full disk (/dev/full refuses every write with ENOSPC) keeps the first
// failure for the run to report; the copy of a tee still gets every line.
TEST(FilesTest, LogWritersKeepTheirFirstFailure) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.Valid());
  FdWriter direct(full.Get(), "/data/backups/last-run.log");
  EXPECT_FALSE(WriteFailure(direct).has_value());
  direct << "backup: dumped database shop\n" << std::flush;
  auto failed = WriteFailure(direct);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->message, "write /data/backups/last-run.log: no space left on device");

  std::string copy;
  TeeWriter tee([&](std::string_view t) { copy += t; }, full.Get(), "last-run.log");
  tee << "one\n" << std::flush;
  tee << "two\n" << std::flush;
  EXPECT_EQ(copy, "one\ntwo\n");
  ASSERT_TRUE(WriteFailure(tee).has_value());
  EXPECT_EQ(WriteFailure(tee)->message, "write last-run.log: no space left on device");

  testkit::TempDir dir;
  UniqueFd fine(::open(dir.Sub("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  FdWriter kept(fine.Get(), dir.Sub("log"));
  kept << "backup: done\n" << std::flush;
  EXPECT_FALSE(WriteFailure(kept).has_value());
  std::ostringstream plain;
  EXPECT_FALSE(WriteFailure(plain).has_value());
}

// What a whole write cut off by kill -9 left (its temporary file) is taken away once its writer
// is surely gone; a writer that lives holds a lock on its file, and one made in the last minute
// may belong to a writer that has not locked it yet. Only the names that WriteFileAtomic gives
// are touched.
TEST(FilesTest, AbandonedTemporaryFilesOfWholeWritesAreRemoved) {
  testkit::TempDir dir;
  auto age = [&](const std::string& name) {
    const timespec old[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                             {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Sub(name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::string hex = "0123456789abcdef";
  for (const std::string& name : std::vector<std::string>{
           ".config.json.tmp-" + hex, ".web.json.tmp-fedcba9876543210", ".nodes.json.tmp-" + hex,
           ".fresh.json.tmp-" + hex, "config.json.tmp-" + hex, ".config.json.tmp-0123",
           ".config.json.tmp-0123456789ABCDEF", "web.age.tmp", "config.json"}) {
    testkit::WriteFile(dir.Sub(name), "part", 0600);
    if (!name.starts_with(".fresh")) age(name);
  }
  ASSERT_TRUE(MkdirAll(dir.Sub(".dir.json.tmp-" + hex), 0700));
  age(".dir.json.tmp-" + hex);
  ASSERT_EQ(::symlink("config.json", dir.Sub(".link.json.tmp-" + hex).c_str()), 0);
  age(".link.json.tmp-" + hex);
  // A writer that is still at it holds its file locked.
  UniqueFd writing(::open(dir.Sub(".nodes.json.tmp-" + hex).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(writing.Get(), LOCK_EX), 0);

  auto removed = RemoveAbandonedTemps(dir.Path());
  EXPECT_EQ(removed, (std::vector<std::string>{dir.Sub(".config.json.tmp-" + hex),
                                               dir.Sub(".web.json.tmp-fedcba9876543210")}));
  EXPECT_EQ(*ListDir(dir.Path()),
            (std::vector<std::string>{".config.json.tmp-0123", ".config.json.tmp-0123456789ABCDEF",
                                      ".dir.json.tmp-" + hex, ".fresh.json.tmp-" + hex,
                                      ".link.json.tmp-" + hex, ".nodes.json.tmp-" + hex,
                                      "config.json", "config.json.tmp-" + hex, "web.age.tmp"}));
  EXPECT_TRUE(RemoveAbandonedTemps(dir.Sub("missing")).empty());
}

// A line rewritten in place with carriage returns is passed on once, as it last stood, also when
// the writes cut it anywhere; a line still open is passed on when the sink goes.
TEST(FilesTest, LastStateLinesPassesEachLineAsItLastStood) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain lines",
       {"Step 1/2 : FROM scratch\n", "Step 2/2 : CMD x\n"},
       "Step 1/2 : FROM scratch\nStep 2/2 : CMD x\n"},
      {"docker's progress line",
       {"Sending build context to Docker daemon  2.048kB\rSending build context to Docker daemon  "
        "3.072kB\r\r\nStep 1/1 : FROM scratch\n"},
       "Sending build context to Docker daemon  3.072kB\nStep 1/1 : FROM scratch\n"},
      {"cut in the middle", {"10%", "\r2", "0%\r", "\n30%\r", "done\n"}, "20%\ndone\n"},
      {"line ends of another system", {"one\r\ntwo\r\n"}, "one\ntwo\n"},
      {"an open line at the end", {"first\nlast 50%\rlast 90%"}, "first\nlast 90%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> passed;
    {
      Sink sink = LastStateLines([&](std::string_view t) { passed.emplace_back(t); });
      for (const auto& w : c.writes) sink(w);
    }
    EXPECT_EQ(Join(passed, ""), c.want);
    for (const auto& p : passed) EXPECT_EQ(p.find('\r'), std::string::npos);
  }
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
