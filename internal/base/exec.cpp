#include "internal/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "internal/base/strings.h"
#include "internal/base/time.h"

extern char** environ;

namespace stavelin::base {

namespace {

std::atomic<int64_t> g_default_deadline_ms{kQuickLook.count()};

// resolveLimit turns a caller's limit into the one that applies.
std::chrono::milliseconds resolveLimit(std::chrono::milliseconds limit) {
  return limit.count() == 0 ? DefaultDeadline() : limit;
}

}  // namespace

std::chrono::milliseconds DefaultDeadline() {
  return std::chrono::milliseconds(g_default_deadline_ms.load());
}

void SetDefaultDeadline(std::chrono::milliseconds limit) {
  g_default_deadline_ms.store(limit.count() > 0 ? limit.count() : kQuickLook.count());
}

std::string CommandName(const std::vector<std::string>& argv) {
  constexpr size_t kMax = 120;
  std::string name;
  for (const auto& word : argv) {
    if (!name.empty()) name += ' ';
    name += word;
    if (name.size() > kMax) break;
  }
  for (char& c : name) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (name.size() > kMax) {
    // Cut at a character boundary: the name goes into messages that are UTF-8 text.
    size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name = name.substr(0, end) + "…";
  }
  return name;
}

Error DeadlineError(std::string_view name, std::chrono::milliseconds limit) {
  return Error{.message = fmt::format("{}: no answer within {}", name, FormatDuration(limit)),
               .code = std::make_error_code(std::errc::timed_out)};
}

Error ExitError(const ExitInfo& info) {
  if (!info.overdue.empty()) {
    return Error{.message = info.overdue, .code = std::make_error_code(std::errc::timed_out)};
  }
  if (info.signal != 0) {
    const char* name = nullptr;
    switch (info.signal) {
      case SIGKILL:
        name = "killed";
        break;
      case SIGTERM:
        name = "terminated";
        break;
      case SIGINT:
        name = "interrupt";
        break;
      case SIGPIPE:
        name = "broken pipe";
        break;
      case SIGSEGV:
        name = "segmentation fault";
        break;
      case SIGABRT:
        name = "aborted";
        break;
      case SIGHUP:
        name = "hangup";
        break;
      default:
        break;
    }
    return Error{.message = name ? fmt::format("signal: {}", name)
                                 : fmt::format("signal: {}", info.signal)};
  }
  return Error{.message = fmt::format("exit status {}", info.code), .exit_status = info.code};
}

std::optional<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (auto& dir : Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    std::string p = JoinPath(dir.empty() ? "." : dir, name);
    if (executable(p)) return p;
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> buildEnv(const std::optional<std::vector<std::string>>& env,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  if (env) {
    out = *env;
  } else {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  for (const auto& kv : extra) {
    std::string name = kv.substr(0, kv.find('='));
    std::erase_if(out, [&](const std::string& o) {
      return o.size() > name.size() && o.compare(0, name.size(), name) == 0 &&
             o[name.size()] == '=';
    });
    out.push_back(kv);
  }
  return out;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Errno("pipe", errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

namespace {

// The descriptors that children started by this thread inherit (ChildrenInherit).
thread_local std::vector<int> t_inherited;

// The process groups of our running children, for a stop signal to reach them. A signal
// handler reads the table, so it is a fixed array of lock-free slots; a child that finds no
// free slot only misses the forwarding.
constexpr size_t kGroupSlots = 512;
std::array<std::atomic<pid_t>, kGroupSlots> g_groups{};

void addGroup(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pgid)) return;
  }
}

void dropGroup(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t mine = pgid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

extern "C" void onStopSignal(int sig) {
  SignalChildren(sig);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Watch enforces the deadlines of children that their owners drive themselves (through pipes
// of their own), so no blocked read of theirs can outlast a deadline. One thread serves the
// process. An entry stays until its owner reaps the child; the owner takes it off before the
// reaping, so a signal never reaches a process id that the system has handed on.
class Watch {
 public:
  static Watch& Get() {
    // Never destroyed: its thread may still wait while static objects go at exit.
    static Watch* w = new Watch();
    return *w;
  }

  void Add(pid_t pid, bool group, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
           std::string message) {
    std::lock_guard lock(mu_);
    entries_[pid] = Entry{.group = group,
                          .next = std::chrono::steady_clock::now() + limit,
                          .grace = grace,
                          .message = std::move(message)};
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_all();
  }

  // Forget takes the child off the watch and returns the deadline's message when its deadline
  // came, else nothing.
  std::string Forget(pid_t pid) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(pid);
    if (it == entries_.end()) return "";
    std::string overdue = it->second.stage > 0 ? std::move(it->second.message) : "";
    entries_.erase(it);
    return overdue;
  }

 private:
  struct Entry {
    bool group = false;
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds grace{0};
    std::string message;
    int stage = 0;  // 0: running, 1: sent SIGTERM, 2: sent SIGKILL
  };

  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      auto now = std::chrono::steady_clock::now();
      auto wake = std::chrono::steady_clock::time_point::max();
      for (auto& [pid, e] : entries_) {
        if (e.stage >= 2) continue;
        if (e.next <= now) {
          const int sig = e.stage == 0 ? SIGTERM : SIGKILL;
          if (e.group) ::kill(-pid, sig);
          ::kill(pid, sig);
          ++e.stage;
          e.next = now + e.grace;
          if (e.stage >= 2) continue;
        }
        wake = std::min(wake, e.next);
      }
      if (wake == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, wake);
      }
    }
  }

  // Guards entries_ and started_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<pid_t, Entry> entries_;
  bool started_ = false;
};

ExitInfo decodeStatus(int status) {
  if (WIFSIGNALED(status)) return ExitInfo{.code = -1, .signal = WTERMSIG(status)};
  return ExitInfo{.code = WEXITSTATUS(status), .signal = 0};
}

}  // namespace

ChildrenInherit::ChildrenInherit(int fd) : fd_(fd) { t_inherited.push_back(fd); }

ChildrenInherit::~ChildrenInherit() {
  auto it = std::find(t_inherited.rbegin(), t_inherited.rend(), fd_);
  if (it != t_inherited.rend()) t_inherited.erase(std::next(it).base());
}

void SignalChildren(int sig) {
  for (auto& slot : g_groups) {
    pid_t pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, sig);
  }
}

void ForwardStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      watched_(o.watched_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    watched_ = o.watched_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() {
  stdin_.Reset();
  stdout_.Reset();
  stderr_.Reset();
  if (pid_ > 0) {
    Kill(SIGKILL);
    (void)Wait();  // reaped on every path; its outcome has no one to go to
  }
}

void Child::Kill(int sig) {
  if (pid_ <= 0) return;
  if (group_) ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

void Child::Release() {
  if (pid_ <= 0) return;
  if (watched_) (void)Watch::Get().Forget(pid_);
  if (group_) dropGroup(pid_);
  pid_ = -1;
}

ExitInfo Child::reap() {
  // The child has exited and is not reaped yet, so its id cannot have been handed on while the
  // watch and the group table still name it.
  std::string overdue = watched_ ? Watch::Get().Forget(pid_) : "";
  if (group_) dropGroup(pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  ExitInfo info = decodeStatus(status);
  info.overdue = std::move(overdue);
  return info;
}

Result<ExitInfo> Child::Wait() {
  if (pid_ <= 0) return Fail("wait: child not started");
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return std::unexpected(Errno("wait", errno));
  }
  return reap();
}

std::optional<ExitInfo> Child::TryWait() {
  if (pid_ <= 0) return std::nullopt;
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::nullopt;
  }
  if (si.si_pid == 0) return std::nullopt;
  return reap();
}

Result<Child> Child::Start(const Options& opts) {
  if (opts.argv.empty()) return Fail("exec: no command");
  Child child;
  UniqueFd child_in, child_out, child_err;
  if (opts.pipe_stdin) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    child_in = std::move(p->first);
    child.stdin_ = std::move(p->second);
  }
  if (opts.pipe_stdout) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    child.stdout_ = std::move(p->first);
    child_out = std::move(p->second);
  }
  if (opts.pipe_stderr) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    child.stderr_ = std::move(p->first);
    child_err = std::move(p->second);
  }
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.Valid()) return std::unexpected(Errno("open /dev/null", errno));

  auto pick = [&](const UniqueFd& piped, int given, bool inherit, int own) {
    if (piped.Valid()) return piped.Get();
    if (given >= 0) return given;
    if (inherit) return own;
    return devnull.Get();
  };
  int in_fd = pick(child_in, opts.stdin_fd, opts.inherit_stdin, 0);
  int out_fd = pick(child_out, opts.stdout_fd, opts.inherit_stdout, 1);
  int err_fd =
      opts.stderr_to_stdout ? out_fd : pick(child_err, opts.stderr_fd, opts.inherit_stderr, 2);

  // Every set-up call reports a failure as its result, an errno value; the first one stops the
  // start, since a child with a wrong descriptor or signal state must not run.
  const std::string prepare_what = fmt::format("fork/exec {}: preparing the child", opts.argv[0]);
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return std::unexpected(Errno(prepare_what, rc));
  }
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    (void)posix_spawn_file_actions_destroy(
        &actions);  // freeing cannot fail in a way we could act on
    return std::unexpected(Errno(prepare_what, rc));
  }
  int setup = 0;
  auto check = [&setup](int rc) {
    if (setup == 0) setup = rc;
  };
  // dup2 onto 0, 1 and 2 clears close-on-exec on the copies; every other descriptor of ours is
  // close-on-exec, so the child inherits nothing else.
  check(posix_spawn_file_actions_adddup2(&actions, in_fd, 0));
  check(posix_spawn_file_actions_adddup2(&actions, out_fd, 1));
  check(posix_spawn_file_actions_adddup2(&actions, err_fd, 2));
  if (!opts.dir.empty()) check(posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str()));

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  check(posix_spawnattr_setsigmask(&attr, &empty));
  check(posix_spawnattr_setsigdefault(&attr, &defaults));
  // A child that reads our standard input stays in our process group: that input may be a
  // terminal, which a background group cannot read.
  const bool group = opts.new_process_group && !opts.inherit_stdin;
  // dup2 of a descriptor onto itself clears close-on-exec in the child alone.
  for (int fd : t_inherited) check(posix_spawn_file_actions_adddup2(&actions, fd, fd));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&attr, 0));
  }
  check(posix_spawnattr_setflags(&attr, flags));

  std::vector<std::string> argv = opts.argv;
  std::vector<std::string> env = buildEnv(opts.env, opts.extra_env);
  auto cargv = cstrings(argv);
  auto cenv = cstrings(env);
  pid_t pid = -1;
  int rc = setup;
  if (setup == 0)
    rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  // Freeing the two cannot fail in a way we could act on.
  (void)posix_spawn_file_actions_destroy(&actions);
  (void)posix_spawnattr_destroy(&attr);
  if (setup != 0) return std::unexpected(Errno(prepare_what, setup));
  if (rc != 0) {
    if (rc == ENOENT && opts.argv[0].find('/') == std::string::npos) {
      return std::unexpected(Error{
          .message =
              fmt::format("exec: {}: executable file not found in $PATH", Quote(opts.argv[0])),
          .code = std::error_code(rc, std::generic_category())});
    }
    return std::unexpected(Errno(fmt::format("fork/exec {}", opts.argv[0]), rc));
  }
  child.pid_ = pid;
  child.group_ = group;
  if (group) addGroup(pid);
  const auto limit = resolveLimit(opts.timeout);
  if (limit != kNoDeadline) {
    child.watched_ = true;
    Watch::Get().Add(
        pid, group, limit, opts.kill_grace,
        DeadlineError(opts.name.empty() ? CommandName(opts.argv) : opts.name, limit).message);
  }
  return child;
}

namespace {

// boundedSink collects one output stream, keeping at most its last `limit` bytes.
struct boundedSink {
  std::string& text;
  size_t limit;
  size_t dropped = 0;

  void Append(const char* data, size_t n) {
    text.append(data, n);
    // Trimmed in steps, so the copying stays proportional to what arrives.
    if (text.size() > limit + std::max<size_t>(limit, 64 * 1024)) trim();
  }
  void Finish() {
    trim();
    if (dropped > 0) {
      text.insert(0, fmt::format("[output cut: the first {} bytes are left out]\n", dropped));
    }
  }

 private:
  void trim() {
    if (text.size() <= limit) return;
    const size_t drop = text.size() - limit;
    text.erase(0, drop);
    dropped += drop;
  }
};

using SteadyClock = std::chrono::steady_clock;

// runDeadline is a run's deadline and its stages: running, SIGTERM sent (the grace runs),
// SIGKILL sent (the pipes are read a little longer: a process outside the group may still hold
// them).
class runDeadline {
 public:
  enum class Stage { kRunning, kTerminated, kKilled };

  runDeadline(Child& child, std::chrono::milliseconds limit, std::chrono::milliseconds kill_grace)
      : child_(child),
        kill_grace_(kill_grace),
        next_(limit == kNoDeadline ? SteadyClock::time_point::max() : SteadyClock::now() + limit) {}

  [[nodiscard]] Stage stage() const { return stage_; }
  // bounded says whether the run has a deadline at all.
  [[nodiscard]] bool bounded() const { return next_ != SteadyClock::time_point::max(); }
  // due says whether the current stage has run out at now.
  [[nodiscard]] bool due(SteadyClock::time_point now) const { return now >= next_; }
  // advance moves to the next stage and signals the child; the first step stops its input too.
  void advance(SteadyClock::time_point now) {
    if (stage_ == Stage::kRunning) {
      child_.Kill(SIGTERM);
      terminated_ = true;
      child_.CloseStdin();
      stage_ = Stage::kTerminated;
      next_ = now + kill_grace_;
    } else if (stage_ == Stage::kTerminated) {
      child_.Kill(SIGKILL);
      stage_ = Stage::kKilled;
      next_ = now + std::chrono::seconds(2);
    }
  }
  // cut ends a running child before its deadline, with the same stages after it.
  void cut(SteadyClock::time_point now) {
    if (stage_ != Stage::kRunning) return;
    child_.Kill(SIGTERM);
    child_.CloseStdin();
    stage_ = Stage::kTerminated;
    next_ = now + kill_grace_;
  }
  // pollTimeout is poll's wait until the current stage runs out: -1 for none, else at least 1.
  [[nodiscard]] int pollTimeout(SteadyClock::time_point now) const {
    if (next_ == SteadyClock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30)) + 1;
  }
  // terminated says whether the deadline has ended the child.
  [[nodiscard]] bool terminated() const { return terminated_; }

 private:
  Child& child_;
  std::chrono::milliseconds kill_grace_;
  SteadyClock::time_point next_;
  Stage stage_ = Stage::kRunning;
  bool terminated_ = false;
};

// pumpPipes is the poll loop of a run: it writes pending_in to the child's input and moves its
// output into the command's writers or into result (within the capture limit), until every
// pipe is closed or the deadline's last stage has run out. Only a failed poll is an error; the
// output collected so far then stays in result as it is.
Result<> pumpPipes(const Command& cmd, Child& child, UniqueFd& out, UniqueFd& err,
                   std::string_view pending_in, runDeadline& deadline, Outcome& result) {
  boundedSink out_sink{result.out, cmd.capture_limit};
  boundedSink err_sink{result.err, cmd.capture_limit};
  char buf[65536];
  while (out.Valid() || err.Valid() || child.StdinFd() >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.Valid()) {
      idx_out = n;
      fds[n++] = {out.Get(), POLLIN, 0};
    }
    if (err.Valid()) {
      idx_err = n;
      fds[n++] = {err.Get(), POLLIN, 0};
    }
    if (child.StdinFd() >= 0) {
      idx_in = n;
      fds[n++] = {child.StdinFd(), POLLOUT, 0};
    }
    auto now = SteadyClock::now();
    if (deadline.due(now)) {
      if (deadline.stage() == runDeadline::Stage::kKilled) break;
      deadline.advance(now);
      continue;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), deadline.pollTimeout(now));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("poll", errno));
    }
    auto drain = [&](int idx, UniqueFd& fd, std::ostream* writer, boundedSink& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      if (got <= 0) {
        fd.Reset();
        return;
      }
      if (writer) {
        writer->write(buf, got);
        writer->flush();
      } else {
        sink.Append(buf, static_cast<size_t>(got));
      }
    };
    drain(idx_out, out, cmd.stdout_writer, out_sink);
    drain(idx_err, err, cmd.stderr_writer, err_sink);
    if (cmd.watch && result.stopped.empty() && deadline.stage() == runDeadline::Stage::kRunning) {
      if (std::string why = cmd.watch(); !why.empty()) {
        result.stopped = std::move(why);
        deadline.cut(SteadyClock::now());
      }
    }
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(child.StdinFd(), pending_in.data(), pending_in.size());
      if (put > 0) {
        pending_in.remove_prefix(static_cast<size_t>(put));
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        pending_in = {};  // the child closed its input; what it did not read is dropped
      }
      if (pending_in.empty()) child.CloseStdin();
    }
  }
  out.Reset();
  err.Reset();
  out_sink.Finish();
  err_sink.Finish();
  result.cut = out_sink.dropped + err_sink.dropped;
  return Ok();
}

}  // namespace

Outcome Run(const Command& cmd) {
  Outcome result;
  const bool to_fd = cmd.stdout_fd >= 0 && !cmd.inherit_output;
  Child::Options opts{.argv = cmd.argv,
                      .env = cmd.env,
                      .extra_env = cmd.extra_env,
                      .dir = cmd.dir,
                      .stdin_fd = cmd.stdin_fd,
                      .stdout_fd = to_fd ? cmd.stdout_fd : -1,
                      .pipe_stdin = cmd.stdin_text.has_value(),
                      .pipe_stdout = !cmd.inherit_output && !to_fd,
                      .pipe_stderr = !cmd.inherit_output && !cmd.combined,
                      .inherit_stdin = cmd.inherit_stdin,
                      .inherit_stdout = cmd.inherit_output,
                      .inherit_stderr = cmd.inherit_output,
                      .stderr_to_stdout = cmd.combined && !cmd.inherit_output,
                      .new_process_group = cmd.new_process_group,
                      // The deadline is kept below, where the pipes are read.
                      .timeout = kNoDeadline};
  auto started = Child::Start(opts);
  if (!started) {
    result.error = started.error();
    return result;
  }
  Child child = std::move(*started);

  std::string_view pending_in =
      cmd.stdin_text ? std::string_view(*cmd.stdin_text) : std::string_view();
  if (child.StdinFd() >= 0) {
    ::fcntl(child.StdinFd(), F_SETFL, ::fcntl(child.StdinFd(), F_GETFL) | O_NONBLOCK);
    if (pending_in.empty()) child.CloseStdin();
  }
  UniqueFd out = child.TakeStdout();
  UniqueFd err = child.TakeStderr();

  const auto limit = resolveLimit(cmd.timeout);
  result.limit = limit;
  runDeadline deadline(child, limit, cmd.kill_grace);
  auto pumped = pumpPipes(cmd, child, out, err, pending_in, deadline, result);
  result.timed_out = deadline.terminated();
  if (!pumped) {
    result.error = std::move(pumped.error());
    return result;
  }

  // The child may outlive its pipes; the deadline holds while we wait for it.
  if (deadline.bounded()) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.Pid(), 0)));
    while (pidfd.Valid() && deadline.stage() != runDeadline::Stage::kKilled) {
      auto now = SteadyClock::now();
      if (deadline.due(now)) {
        deadline.advance(now);
        continue;
      }
      pollfd p{pidfd.Get(), POLLIN, 0};
      int rc = ::poll(&p, 1, deadline.pollTimeout(now));
      if (rc < 0 && errno == EINTR) continue;
      if (rc != 0) break;  // exited (or the poll failed: the wait below still reaps it)
    }
  }
  result.timed_out = deadline.terminated();  // the wait above may have reached the deadline
  auto waited = child.Wait();
  if (!waited) {
    result.error = waited.error();
    return result;
  }
  result.exit = *waited;
  if (result.timed_out) {
    result.exit.overdue =
        DeadlineError(cmd.name.empty() ? CommandName(cmd.argv) : cmd.name, limit).message;
  }
  if (!result.stopped.empty() && !result.timed_out) {
    result.error = Error{.message = result.stopped};
  } else if (!result.exit.Success()) {
    result.error = ExitError(result.exit);
  }
  return result;
}

Outcome RunCombined(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  return Run(Command{.argv = std::move(argv), .combined = true, .timeout = timeout});
}

Outcome RunTo(Result<Command> cmd, std::ostream& w) {
  if (!cmd) {
    w << cmd.error().message << "\n" << std::flush;
    return Outcome{.error = std::move(cmd.error())};
  }
  cmd->stdout_writer = &w;
  cmd->combined = true;
  return Run(*cmd);
}

}  // namespace stavelin::base
