#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace stavelin::base {

// Every child process has a deadline. At its deadline the child's process group gets SIGTERM
// and, after a grace, SIGKILL; the failure then names the program and the limit ("docker
// inspect app-web: no answer within 30s"), whatever status the child ended with.
//
// kQuickLook is the deadline of a child whose caller sets none: the looks (inspect, port, ps,
// version, df, cat, small shell lines). Long work (dumps, restic, image builds, apt,
// provisioning) sets a long but finite limit of its own, named where the work is started.
inline constexpr std::chrono::milliseconds kQuickLook{30'000};
// kNoDeadline is only for a child that the user drives from a terminal or a stream the user
// follows (a followed log); the place that sets it says why.
inline constexpr std::chrono::milliseconds kNoDeadline = std::chrono::milliseconds::max();
// kKillGrace is the time between SIGTERM and SIGKILL at a deadline.
inline constexpr std::chrono::milliseconds kKillGrace{5'000};
// kCaptureLimit bounds each collected output stream against a child that prints without end;
// the tail is kept and says it was cut. Where output is kept for a person (a job's log) the
// caller sets a smaller bound.
inline constexpr size_t kCaptureLimit = size_t{64} << 20;

// DefaultDeadline is the deadline of a child whose caller set none: kQuickLook, unless a test
// shortened it for the whole process with SetDefaultDeadline.
[[nodiscard]] std::chrono::milliseconds DefaultDeadline();
// SetDefaultDeadline sets that deadline for every later child of this process.
void SetDefaultDeadline(std::chrono::milliseconds limit);

// How a child ended: an exit code, or the signal that ended it. A child that its deadline
// ended carries the deadline's message in overdue and never counts as a success.
struct ExitInfo {
  int code = -1;
  int signal = 0;
  std::string overdue;
  [[nodiscard]] bool Success() const { return signal == 0 && code == 0 && overdue.empty(); }
};

// ExitError words a failed exit as "exit status 3" or "signal: killed" (the error's exit_status
// holds the code), or one that its deadline ended as "<command>: no answer within 30s" (code
// timed_out).
[[nodiscard]] Error ExitError(const ExitInfo& info);

// DeadlineError is the failure of a command that its deadline ended.
[[nodiscard]] Error DeadlineError(std::string_view name, std::chrono::milliseconds limit);

// CommandName is how errors name a command: its words joined by blanks, on one line, cut to a
// readable length.
[[nodiscard]] std::string CommandName(const std::vector<std::string>& argv);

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
  // Output goes to these writers as it arrives instead of being collected, or standard output
  // to an open descriptor. With combined set, standard error goes wherever standard output goes.
  std::ostream* stdout_writer = nullptr;
  std::ostream* stderr_writer = nullptr;
  int stdout_fd = -1;
  bool combined = false;
  // Standard output and error go straight to ours (for interactive commands).
  bool inherit_output = false;
  // The deadline, counted from the start; zero means DefaultDeadline(), kNoDeadline none.
  std::chrono::milliseconds timeout{0};
  // The pause between SIGTERM and SIGKILL at the deadline.
  std::chrono::milliseconds kill_grace = kKillGrace;
  // Each collected stream keeps at most this many bytes, the last ones.
  size_t capture_limit = kCaptureLimit;
  // How a deadline's error names the command; empty: CommandName(argv).
  std::string name;
  // Watch, when set, is asked after each piece of output that reaches stdout_writer or
  // stderr_writer. A reason it gives ends the child as its deadline would (SIGTERM to its
  // group, SIGKILL after the grace), and the run fails with that reason as its error's whole
  // message (Outcome::stopped): for work that its own output shows to be stuck.
  std::function<std::string()> watch;
  // Every child but one that reads our standard input (which may be a terminal, which a
  // background process group cannot read) starts in a process group of its own, so its
  // deadline also ends whatever it started. Kept for callers that ask for it by name.
  bool new_process_group = true;
};

// Outcome is the whole of a child's run: what it wrote, how it exited and whether its deadline
// ended it, beside the error; a caller that needs only the error turns it into a Result<>.
struct Outcome {
  std::string out;  // standard output, or both streams in arrival order when combined
  std::string err;  // standard error when not combined
  ExitInfo exit;
  bool timed_out = false;
  // The reason of the command's watch, when that ended the child.
  std::string stopped;
  // The deadline that applied (kNoDeadline when none).
  std::chrono::milliseconds limit{0};
  // Bytes left out at the front of out and err to keep them within the capture limit; the kept
  // tail then begins with a line that says so.
  size_t cut = 0;
  // Set when the child could not start or did not exit 0.
  std::optional<Error> error;
  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

// Run starts cmd and runs it to its end or its deadline, feeding it stdin_text and collecting
// (or passing on) its output. It never fails on its own: a child that could not start, did not
// exit 0 or was ended by its deadline has Outcome::error set ("exit status N", "<command>: no
// answer within 30s"), with whatever it printed in out and err.
[[nodiscard]] Outcome Run(const Command& cmd);

// RunCombined runs argv with standard output and error collected together in out; the error is
// that of Run ("exit status N").
[[nodiscard]] Outcome RunCombined(std::vector<std::string> argv,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// RunTo runs a prepared command with both streams going to w as they arrive, for work whose
// output is the caller's progress (a container's start, a restart). A command that could not be
// prepared (a refused node address) has its reason written to w too, so w tells of every run.
[[nodiscard]] Outcome RunTo(Result<Command> cmd, std::ostream& w);

// ChildrenInherit makes every child that this thread starts while the object lives inherit the
// descriptor (under its own number), so that a lock held through it stays held while those
// children run, also when this process dies before them.
class ChildrenInherit {
 public:
  explicit ChildrenInherit(int fd);
  ~ChildrenInherit();
  ChildrenInherit(const ChildrenInherit&) = delete;
  ChildrenInherit& operator=(const ChildrenInherit&) = delete;

 private:
  int fd_;
};

// ForwardStopSignals makes SIGINT, SIGTERM and SIGHUP reach the process groups of our running
// children before they end this process: a command stopped at the terminal must not leave its
// children running on their own. SignalChildren sends sig to those groups now.
void ForwardStopSignals();
void SignalChildren(int sig);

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
    // As in Command: the child's own process group unless it reads our standard input.
    bool new_process_group = true;
    // The deadline, counted from the start (zero: DefaultDeadline(), kNoDeadline: none), the
    // grace between SIGTERM and SIGKILL, and how the deadline's message names the command.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds kill_grace = kKillGrace;
    std::string name;
  };

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Start starts the child from opts.argv with posix_spawnp, with an empty signal mask and only
  // the descriptors asked for; a program that cannot start is the error.
  [[nodiscard]] static Result<Child> Start(const Options& opts);

  // Pid is the child's process id, -1 for an empty handle.
  [[nodiscard]] pid_t Pid() const { return pid_; }
  // Our ends of the pipes that were asked for (-1 otherwise).
  [[nodiscard]] int StdinFd() const { return stdin_.Get(); }
  [[nodiscard]] int StdoutFd() const { return stdout_.Get(); }
  [[nodiscard]] int StderrFd() const { return stderr_.Get(); }
  // CloseStdin closes our end of the input pipe: the child reads end of file. The Take calls
  // hand our end of an output pipe to the caller.
  void CloseStdin() { stdin_.Reset(); }
  UniqueFd TakeStdout() { return std::move(stdout_); }
  UniqueFd TakeStderr() { return std::move(stderr_); }

  // Wait blocks until the child exits and reaps it. A child that its deadline ended has the
  // deadline's message in ExitInfo::overdue.
  [[nodiscard]] Result<ExitInfo> Wait();
  // TryWait reaps the child when it has exited; none while it still runs.
  [[nodiscard]] std::optional<ExitInfo> TryWait();
  // Kill sends sig to the child, and to its process group when it has one of its own.
  void Kill(int sig);
  // Release gives up the handle's claim on the child: it is neither killed nor reaped here, and
  // its deadline no longer applies.
  void Release();

 private:
  // reap reaps the exited child after taking it off the deadline watch; what the watch did
  // shows in the returned information.
  ExitInfo reap();
  pid_t pid_ = -1;
  bool group_ = false;
  bool watched_ = false;
  UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace stavelin::base
