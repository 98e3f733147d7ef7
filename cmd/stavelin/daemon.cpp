#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "cmd/stavelin/commands.h"
#include "internal/api/http_server.h"
#include "internal/api/server.h"
#include "internal/backup/backup.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cron/cron.h"
#include "internal/gitserver/server.h"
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
  // Wait returns the first error, or none when the stop came first.
  std::optional<base::Error> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || !errors_.empty(); });
    if (!errors_.empty()) return errors_.front();
    return std::nullopt;
  }

 private:
  // Guards stopped_ and errors_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<base::Error> errors_;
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
    std::thread([this, &events, set = set_] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      source_.request_stop();
      // Nothing waits for the children, but none may run on unsupervised once the daemon
      // has gone: each gets the signal in its process group.
      base::SignalChildren(SIGTERM);
      events.Stop();
    }).detach();
  }
  [[nodiscard]] std::stop_token Token() const { return source_.get_token(); }

 private:
  sigset_t set_;
  std::stop_source source_;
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

}  // namespace

base::Result<> runDaemon(const Args& args) {
  base::FlagSet flags("daemon");
  std::string& addr =
      flags.String("addr", ":2222", "git SSH listen address (must be firewalled to Tailscale)");
  std::string& data = flags.String("data", "./data", "data directory");
  flags.Parse(args);
  raiseOpenFileLimit();

  // The daemon outlives every task it starts; they share these for the life of the process.
  static DaemonEvents events;
  static StopSignal stop(events);
  std::stop_token token = stop.Token();

  static pipeline::Pipeline worker(data);
  std::thread([token] { worker.Start(token); }).detach();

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
    std::thread([token, b = backup::Backuper(data), hour = cfg.BackupHour]() mutable {
      backup::Schedule(token, std::move(b), hour);
    }).detach();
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
    std::thread([data, api_addr, token = *token] {
      auto server = api::New(data, token);
      // No write limit: a rollback holds its request open and runtime logs stream.
      events.Put(api::ListenAndServe(api_addr, server->Handler(),
                                     api::ServeLimits{.header = std::chrono::seconds(10),
                                                      .request = std::chrono::seconds(30),
                                                      .idle = std::chrono::seconds(60)}));
    }).detach();
  }

  // The background loops are given the data directory in its absolute form; when it cannot be
  // made, none of them starts.
  if (auto abs = base::AbsPath(data)) {
    std::thread([token, dir = *abs] {
      uptime::Loop(token, dir, std::chrono::seconds(60));
    }).detach();
    std::thread([token, dir = *abs] { cron::Loop(token, dir); }).detach();
    std::thread([token, dir = *abs] {
      metrics::Loop(token, dir, std::chrono::seconds(60));
    }).detach();
    // The weekly package upgrade of every machine runs only when asked for.
    if (cfg.AutoUpdate) {
      std::thread([token, dir = *abs] { nodes::AutoUpdateLoop(token, dir); }).detach();
    }
  }

  // The git server learns nothing of a failed enqueue: the push stays accepted.
  auto git = gitserver::New(
      gitserver::Config{.Addr = addr,
                        .DataDir = data,
                        .OnPush = [](const std::string& app, const std::string& commit) {
                          if (auto r = worker.Enqueue(app, commit); !r) {
                            base::Logf("pipeline: enqueueing {}: {}", app, r.error().message);
                          }
                        }});
  if (!git) return std::unexpected(git.error());
  base::Logf("git server listening on {} (data: {})", addr, data);
  std::thread([server = std::move(*git)]() mutable {
    events.Put(server.ListenAndServe());
  }).detach();

  auto err = events.Wait();
  if (err) return std::unexpected(*err);
  return base::Ok();
}

}  // namespace stavelin::cmd
