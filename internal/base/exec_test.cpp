#include "internal/base/exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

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

TEST(RunTest, TimeLimitKills) {
  auto start = std::chrono::steady_clock::now();
  auto r = base::Run(Command{.argv = {"sleep", "30"}, .timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error->message, "signal: killed");

  // A grandchild holding the pipe open must not hold us past the limit either.
  start = std::chrono::steady_clock::now();
  auto g = base::Run(Command{.argv = {"sh", "-c", "sleep 30 & wait"}, .timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(g.timed_out);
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

}  // namespace
}  // namespace stavelin::base
