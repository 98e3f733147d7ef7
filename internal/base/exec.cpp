#include "internal/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "internal/base/strings.h"

extern char** environ;

namespace stavelin::base {

Error ExitError(const ExitInfo& info) {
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

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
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
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

void Child::Kill(int sig) {
  if (pid_ <= 0) return;
  if (group_) ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

namespace {
ExitInfo decodeStatus(int status) {
  if (WIFSIGNALED(status)) return ExitInfo{.code = -1, .signal = WTERMSIG(status)};
  return ExitInfo{.code = WEXITSTATUS(status), .signal = 0};
}
}  // namespace

Result<ExitInfo> Child::Wait() {
  if (pid_ <= 0) return Fail("wait: child not started");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Errno("wait", errno));
  }
  pid_ = -1;
  return decodeStatus(status);
}

std::optional<ExitInfo> Child::TryWait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return std::nullopt;
  pid_ = -1;
  return decodeStatus(status);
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
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_process_group) {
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
  child.group_ = opts.new_process_group;
  return child;
}

Outcome Run(const Command& cmd) {
  Outcome result;
  Child::Options opts{.argv = cmd.argv,
                      .env = cmd.env,
                      .extra_env = cmd.extra_env,
                      .dir = cmd.dir,
                      .stdin_fd = cmd.stdin_fd,
                      .pipe_stdin = cmd.stdin_text.has_value(),
                      .pipe_stdout = !cmd.inherit_output,
                      .pipe_stderr = !cmd.inherit_output && !cmd.combined,
                      .inherit_stdin = cmd.inherit_stdin,
                      .inherit_stdout = cmd.inherit_output,
                      .inherit_stderr = cmd.inherit_output,
                      .stderr_to_stdout = cmd.combined && !cmd.inherit_output,
                      .new_process_group = cmd.new_process_group};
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

  using SteadyClock = std::chrono::steady_clock;
  const bool limited = cmd.timeout.count() > 0;
  auto deadline = SteadyClock::now() + cmd.timeout;
  // After a kill, grandchildren may still hold the pipes open; stop reading after a grace.
  std::optional<SteadyClock::time_point> drain_until;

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
    int wait_ms = -1;
    auto now = SteadyClock::now();
    if (drain_until) {
      if (now >= *drain_until) break;
      wait_ms =
          static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now).count()) +
          1;
    } else if (limited) {
      if (now >= deadline) {
        child.Kill(SIGKILL);
        result.timed_out = true;
        child.CloseStdin();
        drain_until = now + std::chrono::seconds(2);
        continue;
      }
      wait_ms = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
                1;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result.error = Errno("poll", errno);
      return result;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::ostream* writer, std::string& sink) {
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
        sink.append(buf, static_cast<size_t>(got));
      }
    };
    drain(idx_out, out, cmd.stdout_writer, result.out);
    std::ostream* err_writer = cmd.stderr_writer;
    drain(idx_err, err, err_writer, result.err);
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
  // The child may outlive its pipes; keep the time limit while we wait for it.
  if (limited && !result.timed_out) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.Pid(), 0)));
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (pidfd.Valid()) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      int rc = 0;
      do {
        rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        child.Kill(SIGKILL);
        result.timed_out = true;
      }
    }
  }
  auto waited = child.Wait();
  if (!waited) {
    result.error = waited.error();
    return result;
  }
  result.exit = *waited;
  if (!result.exit.Success()) result.error = ExitError(result.exit);
  return result;
}

Outcome RunCombined(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  return Run(Command{.argv = std::move(argv), .combined = true, .timeout = timeout});
}

}  // namespace stavelin::base
