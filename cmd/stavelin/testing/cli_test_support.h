// Test support for the administrator commands: the real executable on a temporary data
// directory, with its exit status and both streams.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::clitest {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const Ran& r) {
  return os << "status " << r.status << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
}

// Stavelin runs the executable with the words as given; standard input is the text, or empty.
inline Ran Stavelin(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                    const std::string& dir = "") {
  using namespace std::chrono_literals;
  args.insert(args.begin(), testkit::StavelinBin());
  auto o = base::Run(
      base::Command{.argv = args, .dir = dir, .stdin_text = input.value_or(""), .timeout = 60s});
  return Ran{.status = o.exit.code, .out = o.out, .err = o.err};
}

// CommandTest gives each test a fresh data directory and runs commands on it.
class CommandTest : public ::testing::Test {
 protected:
  // Run puts "-data <dir>" after the command and subcommand words: words[0] and words[1], or
  // words[0] alone for a command without subcommands (at = 1).
  Ran Run(std::vector<std::string> words, std::optional<std::string> input = std::nullopt,
          size_t at = 2) {
    at = std::min(at, words.size());
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), {"-data", data_});
    return Stavelin(std::move(words), std::move(input));
  }

  testkit::TempDir dir_;
  std::string data_ = dir_.Sub("data");
};

// A case of the grammar: the words, the exit status and the exact standard error (standard
// output is empty in every such case).
struct UsageCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

inline void CheckUsageCases(const std::vector<UsageCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Stavelin(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, "");
    if (c.status == 2) {
      // The parser's own wording is free; the listing must be the subcommand's.
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// TmuxPane runs one shell line in a terminal: a detached tmux session on a socket of its own
// that keeps the pane after the line ends, so its screen can still be read.
class TmuxPane {
 public:
  TmuxPane(const testkit::TempDir& dir, const std::string& line) : sock_(dir.Sub("tmux.sock")) {
    testkit::WriteFile(dir.Sub("tmux.conf"), "set -g remain-on-exit on\n");
    auto started =
        base::Run(base::Command{.argv = {"tmux", "-S", sock_, "-f", dir.Sub("tmux.conf"),
                                         "new-session", "-d", "-x", "100", "-y", "20", line},
                                .combined = true});
    started_ = started.ok();
    EXPECT_TRUE(started_) << started.out;
  }
  ~TmuxPane() {
    if (started_)
      (void)base::Run(base::Command{.argv = {"tmux", "-S", sock_, "kill-server"}});  // cleanup only
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  static bool Available() { return base::LookPath("tmux").has_value(); }

  // Screen is what the pane shows, with the lines scrolled into its history (the dead pane's
  // notice scrolls the first line away).
  std::string Screen() const {
    return base::Run(base::Command{.argv = {"tmux", "-S", sock_, "capture-pane", "-p", "-S", "-"}})
        .out;
  }
  // WaitForScreen waits until the pane shows text; tmux reads the terminal on its own time.
  bool WaitForScreen(const std::string& text) const {
    return testkit::WaitFor([&] { return Screen().find(text) != std::string::npos; });
  }
  // Keys sends tmux key names ("C-c", "C-d") or, with literal, text, without a line break.
  void Keys(const std::string& keys, bool literal = false) const {
    std::vector<std::string> argv = {"tmux", "-S", sock_, "send-keys"};
    if (literal) argv.push_back("-l");
    argv.push_back(keys);
    (void)base::Run(base::Command{.argv = std::move(argv)});  // seen on the screen
  }
  // Echo tells whether the pane's terminal echoes what is typed; none when it cannot be read.
  std::optional<bool> Echo() const {
    auto tty = base::Run(
        base::Command{.argv = {"tmux", "-S", sock_, "display-message", "-p", "#{pane_tty}"}});
    if (!tty.ok()) return std::nullopt;
    return EchoIn(base::Run(base::Command{.argv = {"stty", "-a", "-F",
                                                   std::string(base::TrimSpace(tty.out))}})
                      .out);
  }
  // EchoIn reads the echo flag from the output of `stty -a`.
  static std::optional<bool> EchoIn(const std::string& stty) {
    for (const auto& word : base::Fields(stty)) {
      if (word == "echo") return true;
      if (word == "-echo") return false;
    }
    return std::nullopt;
  }
  // KeepingTheShell wraps a command line so that a Ctrl-C ends the command only: the shell
  // around it ignores the signal, writes what `stty -a` then says to <stty>, and the command's
  // exit status to <status>, each file put in place whole.
  static std::string KeepingTheShell(const std::string& command, const std::string& stty,
                                     const std::string& status) {
    return "trap '' INT; (trap - INT; exec " + command + "); s=$?; stty -a > " +
           base::ShellQuote(stty + ".tmp") + "; mv " + base::ShellQuote(stty + ".tmp") + " " +
           base::ShellQuote(stty) + "; echo status=$s > " + base::ShellQuote(status + ".tmp") +
           "; mv " + base::ShellQuote(status + ".tmp") + " " + base::ShellQuote(status);
  }
  void Type(const std::string& keys) const {
    (void)base::Run(base::Command{
        .argv = {"tmux", "-S", sock_, "send-keys", "-l", keys}});  // seen on the screen
    (void)base::Run(
        base::Command{.argv = {"tmux", "-S", sock_, "send-keys", "Enter"}});  // seen on the screen
  }

 private:
  std::string sock_;
  bool started_ = false;
};

}  // namespace stavelin::clitest
