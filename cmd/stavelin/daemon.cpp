#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "cmd/stavelin/commands.h"
#include "internal/api/server.h"
#include "internal/backup/backup.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cron/cron.h"
#include "internal/gitserver/repos.h"
#include "internal/gitserver/server.h"
#include "internal/httpd/server.h"
#include "internal/ingress/ingress.h"
#include "internal/metrics/metrics.h"
#include "internal/nodes/ops.h"
#include "internal/pipeline/pipeline.h"
#include "internal/state/config.h"
#include "internal/uptime/uptime.h"

namespace stavelin::cmd {

namespace {

// DaemonEvents is what the start-up code waits on: the stop signal, or the first error of one
// of the two servers. Each server puts exactly one error when its serving ends; there is room
// for both, so neither blocks although only the first is read.
class DaemonEvents {
 public:
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void Put(base::Error e) {
    {
      std::lock_guard lock(mu_);
      if (errors_.size() < 2) errors_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Wait fails with the first error, and succeeds when the stop came first.
  [[nodiscard]] base::Result<> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || !errors_.empty(); });
    if (!errors_.empty()) return std::unexpected(errors_.front());
    return base::Ok();
  }

 private:
  // Guards stopped_ and errors_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<base::Error> errors_;
};

// Tasks runs the daemon's background work, each task in a std::jthread on a stop token of its
// own; a stop of the daemon's token requests every one of them, before the stop signal goes on
// to signal the children. Nothing joins them: the daemon ends through _exit (finish in
// main.cpp), so a deploy or job in progress is never waited for when the daemon stops, and a
// job cut short that way is taken again at the next start.
class Tasks {
 public:
  explicit Tasks(std::stop_token stop) : stop_(stop), on_stop_(stop, Stopper{this}) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Start runs fn(stop_token) in a task of its own.
  template <class F>
  void Start(F&& fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::forward<F>(fn));
    if (stop_.stop_requested()) threads_.back().request_stop();
  }

 private:
  struct Stopper {
    Tasks* tasks;
    void operator()() const {
      std::lock_guard lock(tasks->mu_);
      for (auto& t : tasks->threads_) t.request_stop();
    }
  };
  std::stop_token stop_;
  // Guards threads_.
  std::mutex mu_;
  std::vector<std::jthread> threads_;
  // Last, so that the tasks exist when a stop that came already runs it.
  std::stop_callback<Stopper> on_stop_;
};

// StopSignal turns the first SIGINT or SIGTERM into a stop request. The signals are blocked
// before any thread starts, so every thread inherits the mask and one thread takes them with
// sigwait; children get an empty mask when they start.
class StopSignal {
 public:
  explicit StopSignal(DaemonEvents& events) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    // A jthread whose destructor never runs (the daemon ends through _exit): a join would wait
    // for a signal that may never come.
    waiter_ = std::jthread([this, &events, set = set_] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      source_.request_stop();
      // Nothing waits for the children, but none may run on unsupervised once the daemon
      // has gone: each gets the signal in its process group.
      base::SignalChildren(SIGTERM);
      events.Stop();
    });
  }
  [[nodiscard]] std::stop_token Token() const { return source_.get_token(); }

 private:
  sigset_t set_;
  std::stop_source source_;
  std::jthread waiter_;
};

// WarnWithoutEngine logs one line when no Docker engine answers, so that an operator sees at
// start, not at the first push, why builds and deploys fail. The daemon runs on regardless: the
// engine may come up later, and every build and deploy asks it again.
void WarnWithoutEngine() {
  using namespace std::chrono_literals;
  auto probe = base::RunCombined({"docker", "version", "--format", "{{.Server.Version}}"}, 15s);
  if (probe.ok()) return;
  std::string why(base::TrimSpace(probe.out));
  if (why.empty()) why = probe.error->message;
  std::ranges::replace(why, '\n', ' ');
  base::Logf("no Docker engine reachable ({}): builds and deploys will fail until one runs", why);
}

// raiseOpenFileLimit lifts the soft limit on open files to the hard one: every git and API
// client holds a descriptor, and the usual soft limit of 1024 is soon reached.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    base::Logf("raising the open-file limit: {}", base::ErrnoText(errno));
  }
}

// clearAbandoned removes what writes and app creates cut off part-way (a kill -9, a power cut)
// left behind, which nothing else ever takes away: the temporary files of whole writes in the
// folders that hold state files (the data directory, each folder in it, the services' folders
// and the repositories' hooks), and the repositories that creates built aside. Commands run
// beside the daemon at any time, so only what no live process is writing goes (base's and
// gitserver's rules). Heavier trees (the repositories' objects, the services' data) hold no
// state files and are not walked.
void clearAbandoned(const std::string& data) {
  std::vector<std::string> folders = {data};
  auto inside = [](const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& name : base::ListDir(folder).value_or(std::vector<std::string>{})) {
      const std::string path = base::JoinPath(folder, name);
      if (base::IsDir(path)) out.push_back(path);
    }
    return out;
  };
  for (auto& folder : inside(data)) folders.push_back(std::move(folder));
  for (auto& folder : inside(base::JoinPath(data, "services")))
    folders.push_back(std::move(folder));
  for (const auto& repo : inside(base::JoinPath(data, "repos"))) {
    if (repo.ends_with(".git")) folders.push_back(base::JoinPath(repo, "hooks"));
  }
  for (const auto& folder : folders) {
    for (const auto& path : base::RemoveAbandonedTemps(folder)) {
      base::Logf("removed {}, left by a write that was cut off", path);
    }
  }
  auto creates = gitserver::ClearAbandonedCreates(data);
  if (!creates) {
    base::Logf("clearing what app creates that were cut off left: {}", creates.error().message);
    return;
  }
  for (const auto& path : *creates) {
    base::Logf("removed {}, left by an app create that was cut off", path);
  }
}

}  // namespace

base::Result<> runDaemon(const Args& args) {
  base::FlagSet flags("daemon");
  std::string& addr =
      flags.String("addr", ":2222", "git SSH listen address (must be firewalled to Tailscale)");
  std::string& data = DataFlag(flags);
  flags.Parse(args);
  raiseOpenFileLimit();
  clearAbandoned(data);

  // The daemon outlives every task it starts; they share these for the life of the process.
  static DaemonEvents events;
  static StopSignal stop(events);
  static Tasks tasks(stop.Token());

  static pipeline::Pipeline worker(data);
  tasks.Start([](std::stop_token st) { worker.Start(st); });

  auto loaded = state::LoadConfig(data);
  const state::Config& cfg = loaded.value;
  if (loaded.error) {
    base::Logf("ingress: loading config: {}", loaded.error->message);
  } else if (auto ingress_up = ingress::EnsureStavelin(data); !ingress_up) {
    base::Logf("ingress: {} (continuing without ingress)", ingress_up.error().message);
  } else {
    base::Logf("ingress: traefik routing *.{} on ports {}/{}", cfg.AppsDomain, cfg.HTTPPort,
               cfg.HTTPSPort);
  }
  WarnWithoutEngine();

  // backupHour is read once, here: -1 (any hour below 0) means no daily backup.
  if (cfg.BackupHour >= 0) {
    tasks.Start([b = backup::Backuper(data), hour = cfg.BackupHour](std::stop_token st) mutable {
      backup::Schedule(st, std::move(b), hour);
    });
  }

  // Without a token there is no API; the git server still starts.
  if (auto token = api::EnsureToken(data); !token) {
    base::Logf("api: {} (continuing without api)", token.error().message);
  } else {
    if (cfg.APIPort == cfg.HTTPPort || cfg.APIPort == cfg.HTTPSPort) {
      base::Logf(
          "api: WARNING: apiPort {} collides with a Traefik port — one of them will fail to bind",
          cfg.APIPort);
    }
    // Logged here rather than in the task, so that it comes before the git server's lines.
    std::string api_addr = fmt::format(":{}", cfg.APIPort);
    base::Logf("api listening on {} (token: stavelin api-token)", api_addr);
    // The API serves until the process ends; it takes no stop.
    tasks.Start([data, api_addr, token = *token](std::stop_token) {
      auto server = api::New(data, token);
      // No write limit: a rollback holds its request open and runtime logs stream. The HTTP
      // server's own replies (its refusals) carry the security headers of the API's.
      events.Put(httpd::ListenAndServe(api_addr, server->Handler(),
                                       httpd::ServeLimits{.header = std::chrono::seconds(10),
                                                          .request = std::chrono::seconds(30),
                                                          .idle = std::chrono::seconds(60)},
                                       "api", api::SecurityHeaders()));
    });
  }

  // The background loops are given the data directory in its absolute form; when it cannot be
  // made, none of them starts.
  if (auto abs = base::AbsPath(data)) {
    tasks.Start(
        [dir = *abs](std::stop_token st) { uptime::Loop(st, dir, std::chrono::seconds(60)); });
    tasks.Start([dir = *abs](std::stop_token st) { cron::Loop(st, dir); });
    tasks.Start(
        [dir = *abs](std::stop_token st) { metrics::Loop(st, dir, std::chrono::seconds(60)); });
    // The weekly package upgrade of every machine runs only when asked for.
    if (cfg.AutoUpdate) {
      tasks.Start([dir = *abs](std::stop_token st) { nodes::AutoUpdateLoop(st, dir); });
    }
  }

  // A failed enqueue is logged whole; the pusher is told what failed, not where the data
  // directory is. The push stays accepted: the next start finds main moved without a deploy
  // and queues it.
  auto git = gitserver::New(gitserver::Config{
      .Addr = addr,
      .DataDir = data,
      .OnPush = [](const std::string& app, const std::string& commit,
                   const std::string& key) -> base::Result<> {
        auto r = worker.Enqueue(app, commit, key);
        if (r) return r;
        base::Logf("pipeline: enqueueing {}: {}", app, r.error().message);
        std::string why = r.error().code ? base::ErrnoText(r.error().code.value())
                                         : std::string("the daemon's log says why");
        return base::Failf(
            "the queue cannot be written ({}); the push is kept, and the daemon's next start "
            "queues it",
            why);
      }});
  if (!git) return std::unexpected(git.error());
  base::Logf("git server listening on {} (data: {})", addr, data);
  // A stop ends the git server with its connections; only a failure to serve is an event.
  tasks.Start([server = std::move(*git)](std::stop_token st) mutable {
    auto ended = server.ListenAndServe(st);
    if (!st.stop_requested()) events.Put(std::move(ended));
  });

  return events.Wait();
}

}  // namespace stavelin::cmd
