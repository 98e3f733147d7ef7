#pragma once

#include <sys/types.h>

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace stavelin::base {

// How a child ended: an exit code, or the signal that ended it.
struct ExitInfo {
  int code = -1;
  int signal = 0;
  [[nodiscard]] bool Success() const { return signal == 0 && code == 0; }
};

// ExitError words a failed exit as "exit status 3" or "signal: killed"; the error's
// exit_status holds the code.
[[nodiscard]] Error ExitError(const ExitInfo& info);

// One child process to run to its end.
struct Command {
  std::vector<std::string> argv;
  // The whole environment as NAME=value; absent means the child inherits ours.
  std::optional<std::vector<std::string>> env;
  // Added to (or replacing in) the inherited or given environment.
  std::vector<std::string> extra_env;
  std::string dir;
  // Standard input: a text, an open descriptor, ours, or /dev/null when none is set.
  std::optional<std::string> stdin_text;
  int stdin_fd = -1;
  bool inherit_stdin = false;
  // Output goes to these writers as it arrives instead of being collected. With combined set,
  // standard error goes wherever standard output goes.
  std::ostream* stdout_writer = nullptr;
  std::ostream* stderr_writer = nullptr;
  bool combined = false;
  // Standard output and error go straight to ours (for interactive commands).
  bool inherit_output = false;
  // Killed with SIGKILL when it runs longer; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Start the child in a process group of its own, so a time-out also ends its children.
  bool new_process_group = false;
};

struct Outcome {
  std::string out;  // standard output, or both streams in arrival order when combined
  std::string err;  // standard error when not combined
  ExitInfo exit;
  bool timed_out = false;
  // Set when the child could not start or did not exit 0.
  std::optional<Error> error;
  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

[[nodiscard]] Outcome Run(const Command& cmd);

// CombinedOutput runs argv and returns stdout and stderr together, or an error whose message is
// "exit status N" (the output is in the Outcome form of Run for callers that need both).
[[nodiscard]] Outcome RunCombined(std::vector<std::string> argv,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// LookPath finds a program on PATH, as the shell would.
[[nodiscard]] std::optional<std::string> LookPath(const std::string& name);

// A started child with optional pipes to it; killed and reaped when the handle goes while it
// still runs.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> extra_env;
    std::string dir;
    // -1: /dev/null (or our own stream with inherit_*); pipe_*: a new pipe whose other end we keep.
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
    bool pipe_stdin = false, pipe_stdout = false, pipe_stderr = false;
    bool inherit_stdin = false, inherit_stdout = false, inherit_stderr = false;
    // stderr goes where stdout goes.
    bool stderr_to_stdout = false;
    bool new_process_group = false;
  };

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] static Result<Child> Start(const Options& opts);

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // Our ends of the pipes that were asked for (-1 otherwise).
  [[nodiscard]] int StdinFd() const { return stdin_.Get(); }
  [[nodiscard]] int StdoutFd() const { return stdout_.Get(); }
  [[nodiscard]] int StderrFd() const { return stderr_.Get(); }
  void CloseStdin() { stdin_.Reset(); }
  UniqueFd TakeStdout() { return std::move(stdout_); }
  UniqueFd TakeStderr() { return std::move(stderr_); }

  // Wait blocks until the child exits and reaps it.
  [[nodiscard]] Result<ExitInfo> Wait();
  // TryWait reaps the child when it has exited; none while it still runs.
  [[nodiscard]] std::optional<ExitInfo> TryWait();
  void Kill(int sig);
  // Release gives up the handle's claim on the child: it is neither killed nor reaped here.
  void Release() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
  bool group_ = false;
  UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace stavelin::base
