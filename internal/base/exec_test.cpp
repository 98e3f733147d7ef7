#include "internal/base/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::base {
namespace {

using namespace std::chrono_literals;

TEST(RunTest, SeparateAndCombinedOutput) {
  auto r = base::Run(Command{.argv = {"sh", "-c", "echo out; echo err >&2"}});
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  auto c = base::Run(Command{.argv = {"sh", "-c", "echo a; echo b >&2; echo c"}, .combined = true});
  EXPECT_EQ(c.out, "a\nb\nc\n");
  EXPECT_EQ(c.err, "");
}

TEST(RunTest, ExitStatusAndSignal) {
  auto r = base::Run(Command{.argv = {"sh", "-c", "exit 3"}});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "exit status 3");
  EXPECT_EQ(r.error->exit_status, 3);
  EXPECT_EQ(r.exit.code, 3);

  auto k = base::Run(Command{.argv = {"sh", "-c", "kill -TERM $$"}});
  ASSERT_TRUE(k.error.has_value());
  EXPECT_EQ(k.exit.signal, SIGTERM);
  EXPECT_EQ(k.error->message, "signal: terminated");
}

TEST(RunTest, MissingProgram) {
  auto r = base::Run(Command{.argv = {"no-such-program-xyz"}});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_TRUE(IsNotExist(*r.error));
}

TEST(RunTest, StdinEnvAndDir) {
  testkit::TempDir dir;
  std::string big(300000, 'x');  // more than a pipe holds, to prove input and output interleave
  auto r = base::Run(Command{.argv = {"sh", "-c", "cat; printf '%s|%s' \"$FOO\" \"$(pwd)\" >&2"},
                             .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "FOO=bar"},
                             .dir = dir.Path(),
                             .stdin_text = big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_EQ(r.err, "bar|" + dir.Path());

  auto only =
      base::Run(Command{.argv = {"sh", "-c", "printf '%s' \"$BAR\""}, .extra_env = {"BAR=baz"}});
  EXPECT_EQ(only.out, "baz");
  // Without a stdin text the child reads an empty input, never ours.
  auto none = base::Run(Command{.argv = {"cat"}});
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.out, "");
}

TEST(RunTest, StreamsToWriter) {
  std::ostringstream w;
  auto r = base::Run(Command{
      .argv = {"sh", "-c", "echo one; echo two >&2"}, .stdout_writer = &w, .combined = true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(w.str(), "one\ntwo\n");
  EXPECT_EQ(r.out, "");
}

// RunTo puts both streams in the writer as they come, and a command that could not even be
// prepared leaves its reason there as well.
TEST(RunTest, RunToTellsTheWriterOfEveryRun) {
  std::ostringstream w;
  auto ran = base::RunTo(Command{.argv = {"sh", "-c", "echo one; echo two >&2; exit 3"}}, w);
  EXPECT_EQ(w.str(), "one\ntwo\n");
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error->message, "exit status 3");
  EXPECT_EQ(ran.out, "");

  std::ostringstream refused;
  auto unprepared = base::RunTo(base::Fail("invalid node address \"-oProxyCommand\""), refused);
  EXPECT_EQ(refused.str(), "invalid node address \"-oProxyCommand\"\n");
  ASSERT_FALSE(unprepared.ok());
  EXPECT_EQ(unprepared.error->message, "invalid node address \"-oProxyCommand\"");
}

TEST(RunTest, TimeLimitKills) {
  auto start = std::chrono::steady_clock::now();
  auto r = base::Run(Command{.argv = {"sleep", "30"}, .timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error->message, "sleep 30: no answer within 200ms");
  EXPECT_EQ(r.error->code, std::errc::timed_out);

  // A grandchild holding the pipe open must not hold us past the limit either.
  start = std::chrono::steady_clock::now();
  auto g = base::Run(Command{.argv = {"sh", "-c", "sleep 30 & wait"}, .timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(g.timed_out);
}

// A watch ends a child whose output shows that it is stuck, long before its deadline, and the
// run fails with the watch's reason; a watch that finds nothing changes nothing.
TEST(RunTest, WatchEndsAChildItsOutputShowsStuck) {
  testkit::TempDir dir;
  std::ostringstream w;
  const std::string script = "sleep 30 & echo $! > " + dir.Sub("pid") +
                             "; echo saving; echo 'Save returned error, retrying: no space left "
                             "on device'; wait";
  int asked = 0;
  auto start = std::chrono::steady_clock::now();
  auto r = base::Run(Command{.argv = {"sh", "-c", script},
                             .stdout_writer = &w,
                             .combined = true,
                             .timeout = 120s,
                             .kill_grace = 300ms,
                             .watch = [&]() -> std::string {
                               ++asked;
                               return w.str().find("no space left") != std::string::npos
                                          ? "the disk is full"
                                          : "";
                             }});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "the disk is full");
  EXPECT_EQ(r.stopped, "the disk is full");
  EXPECT_FALSE(r.timed_out);
  EXPECT_GE(asked, 1);
  const pid_t grandchild = std::stoi(testkit::ReadFile(dir.Sub("pid")));
  EXPECT_TRUE(testkit::WaitFor([&] { return ::kill(grandchild, 0) != 0; }, 5s));

  std::ostringstream quiet;
  auto fine = base::Run(Command{.argv = {"sh", "-c", "echo one; exit 0"},
                                .stdout_writer = &quiet,
                                .watch = [] { return std::string(); }});
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.stopped, "");
  EXPECT_EQ(quiet.str(), "one\n");
}

TEST(RunTest, ChildStartsWithDefaultSignals) {
  // Our process ignores SIGPIPE and may block signals; the child must see neither.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto prev = ::signal(SIGPIPE, SIG_IGN);
  auto r = base::Run(Command{.argv = {"sh", "-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status"}});
  ::signal(SIGPIPE, prev);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  // SIGPIPE is signal 13: bit 12 of the ignore mask.
  EXPECT_EQ(r.out.find("SigIgn:\t0000000000001000"), std::string::npos) << r.out;
}

TEST(ChildTest, PipesBothWays) {
  auto c = Child::Start(
      Child::Options{.argv = {"tr", "a-z", "A-Z"}, .pipe_stdin = true, .pipe_stdout = true});
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(::write(c->StdinFd(), "hello", 5), 5);
  c->CloseStdin();
  char buf[16];
  ssize_t n = ::read(c->StdoutFd(), buf, sizeof buf);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, 5), "HELLO");
  auto info = c->Wait();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->Success());
}

// The deadline ends the child's whole process group, first with SIGTERM and after the grace
// with SIGKILL, and a child that its deadline ended never counts as a success, whatever it
// exits with.
TEST(DeadlineTest, EndsTheGroupAndNamesTheCommand) {
  struct Case {
    std::string what;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"ends on SIGTERM", "sleep 30"},
      // The ignored signal is inherited: the last sleep too ends only by SIGKILL.
      {"ignores SIGTERM", "trap '' TERM; sleep 30"},
      {"exits 0 on SIGTERM", "trap 'exit 0' TERM; sleep 30 & wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    // The grandchild writes its pid, so the case can see that it ended with the group.
    const std::string script = "sleep 30 & echo $! > " + dir.Sub("pid") + "; " + c.script;
    auto start = std::chrono::steady_clock::now();
    // A second leaves the shell time to start its child and write the pid on a busy machine.
    auto r = base::Run(Command{
        .argv = {"sh", "-c", script}, .timeout = 1s, .kill_grace = 300ms, .name = "pg_dump shop"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exit.Success());
    EXPECT_EQ(r.error->code, std::errc::timed_out);
    EXPECT_EQ(r.error->message, "pg_dump shop: no answer within 1s");
    const std::string pid = testkit::ReadFile(dir.Sub("pid"));
    ASSERT_FALSE(base::TrimSpace(pid).empty()) << "the shell never wrote its child's pid";
    const pid_t grandchild = std::stoi(pid);
    EXPECT_TRUE(testkit::WaitFor([&] { return ::kill(grandchild, 0) != 0; }, 5s));
  }
}

TEST(DeadlineTest, DefaultAndNone) {
  EXPECT_EQ(DefaultDeadline(), kQuickLook);
  SetDefaultDeadline(200ms);
  auto quick = base::Run(Command{.argv = {"sleep", "30"}, .name = "docker inspect app-web"});
  auto none = base::Run(Command{.argv = {"sleep", "0.5"}, .timeout = kNoDeadline});
  SetDefaultDeadline(kQuickLook);
  ASSERT_TRUE(quick.error.has_value());
  EXPECT_EQ(quick.error->message, "docker inspect app-web: no answer within 200ms");
  EXPECT_TRUE(none.ok()) << none.error->message;
  EXPECT_FALSE(none.timed_out);
}

TEST(DeadlineTest, CommandName) {
  EXPECT_EQ(CommandName({"docker", "inspect", "app-web"}), "docker inspect app-web");
  EXPECT_EQ(CommandName({"sh", "-c", "set -e\necho a"}), "sh -c set -e echo a");
  const std::string long_name = CommandName({"sh", "-c", std::string(500, 'x')});
  EXPECT_EQ(long_name, "sh -c " + std::string(114, 'x') + "…");
}

// A child driven through pipes of its own is held to its deadline too: a blocked read of its
// output ends when the deadline ends the child.
TEST(DeadlineTest, ChildDrivenThroughItsPipes) {
  auto c = Child::Start(Child::Options{.argv = {"sh", "-c", "sleep 30"},
                                       .pipe_stdout = true,
                                       .timeout = 300ms,
                                       .name = "pg_dump shop"});
  ASSERT_TRUE(c.has_value());
  auto start = std::chrono::steady_clock::now();
  char buf[16];
  EXPECT_EQ(::read(c->StdoutFd(), buf, sizeof buf), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto info = c->Wait();
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->Success());
  EXPECT_EQ(ExitError(*info).message, "pg_dump shop: no answer within 300ms");

  // One that ends in time carries no trace of the deadline.
  auto quick = Child::Start(Child::Options{.argv = {"true"}, .timeout = 10s});
  ASSERT_TRUE(quick.has_value());
  auto done = quick->Wait();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->Success());
  EXPECT_EQ(done->overdue, "");
}

TEST(CaptureTest, KeepsTheTailAndSaysItWasCut) {
  auto r = base::Run(Command{
      .argv = {"sh", "-c", "seq 1 100000; echo last"}, .combined = true, .capture_limit = 1000});
  ASSERT_TRUE(r.ok());
  const std::string note = "[output cut: the first ";
  ASSERT_TRUE(r.out.starts_with(note)) << r.out.substr(0, 80);
  EXPECT_TRUE(r.out.ends_with("99999\n100000\nlast\n"));
  const size_t body = r.out.size() - (r.out.find('\n') + 1);
  EXPECT_EQ(body, 1000u);
  EXPECT_EQ(r.cut, 588900u - 1000u);
  EXPECT_NE(r.out.find(fmt::format("{} bytes are left out]", r.cut)), std::string::npos);

  auto small = base::Run(Command{.argv = {"echo", "hi"}, .capture_limit = 1000});
  EXPECT_EQ(small.out, "hi\n");
  EXPECT_EQ(small.cut, 0u);
}

TEST(RunTest, OutputToDescriptor) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("out");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.Valid());
  auto r =
      base::Run(Command{.argv = {"sh", "-c", "echo data; echo note >&2"}, .stdout_fd = fd.Get()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testkit::ReadFile(path), "data\n");
  EXPECT_EQ(r.err, "note\n");
}

// A lock whose descriptor the children inherit stays held while they run, also after its
// holder let go of it (as when the holder is killed).
TEST(ChildrenInheritTest, LockOutlivesItsHolder) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("locks/run.lock");
  auto lock = FileLock::Lock(path, 0ms);
  ASSERT_TRUE(lock.has_value());
  std::optional<Child> child;
  {
    ChildrenInherit inherit(lock->Fd());
    auto started = Child::Start(Child::Options{.argv = {"sleep", "30"}, .timeout = 20s});
    ASSERT_TRUE(started.has_value());
    child.emplace(std::move(*started));
  }
  // A child started after the guard went inherits nothing.
  auto later = Child::Start(Child::Options{.argv = {"sleep", "30"}, .timeout = 20s});
  ASSERT_TRUE(later.has_value());
  lock->Unlock();
  EXPECT_FALSE(FileLock::Lock(path, 0ms).has_value());
  child->Kill(SIGKILL);
  (void)child->Wait();
  EXPECT_TRUE(FileLock::Lock(path, 0ms).has_value());
}

TEST(SignalChildrenTest, ReachesTheGroupsOfRunningChildren) {
  auto c = Child::Start(Child::Options{.argv = {"sleep", "30"}, .timeout = 20s});
  ASSERT_TRUE(c.has_value());
  SignalChildren(SIGTERM);
  auto info = c->Wait();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->signal, SIGTERM);
}

TEST(RunTest, OwnProcessGroupUnlessReadingOurInput) {
  const std::string pgrp = "cut -d' ' -f5 /proc/$$/stat";
  auto own = base::Run(Command{.argv = {"sh", "-c", pgrp}});
  auto shared = base::Run(Command{.argv = {"sh", "-c", pgrp}, .inherit_stdin = true});
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(shared.ok());
  EXPECT_NE(std::string(TrimSpace(own.out)), std::to_string(::getpgrp()));
  EXPECT_EQ(std::string(TrimSpace(shared.out)), std::to_string(::getpgrp()));
}

}  // namespace
}  // namespace stavelin::base
