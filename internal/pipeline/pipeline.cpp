#include "internal/pipeline/pipeline.h"

#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>

#include "internal/apps/placement.h"
#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/deploy/registry.h"
#include "internal/deploy/registry_gc.h"
#include "internal/dns/dns.h"
#include "internal/domains/domains.h"
#include "internal/gitserver/repos.h"
#include "internal/ingress/ingress.h"
#include "internal/notify/notify.h"
#include "internal/pipeline/history.h"
#include "internal/pipeline/settings.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"

namespace stavelin::pipeline {

namespace {

base::Result<Job> decodeJob(const std::string& text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  Job job;
  if (auto read = JSONFields(&job).Read(*parsed, job); !read)
    return std::unexpected(std::move(read.error()));
  // The job's values become file names and command arguments; check them before any use.
  if (!gitserver::ValidRepoName(job.App))
    return base::Failf("invalid app name {}", base::Quote(job.App));
  if (!ValidCommitID(job.SHA)) return base::Failf("invalid commit id {}", base::Quote(job.SHA));
  if (!job.Key.empty() && !gitserver::ValidRepoName(job.Key))
    return base::Failf("invalid key name {}", base::Quote(job.Key));
  return job;
}

std::string sha12(const std::string& sha) { return sha.substr(0, 12); }

// The time to the nearest whole second, halves away from zero.
int64_t roundSeconds(std::chrono::nanoseconds d) {
  return static_cast<int64_t>(std::llround(static_cast<double>(d.count()) / 1e9));
}

// appendFailure ends the build log with the reason of a failed run: the log is what `apps logs`
// and the dashboard show the person who pushed. A log that cannot be written only misses it;
// the daemon log and the alert carry the reason too.
void appendFailure(const std::string& data_dir, const std::string& app, const std::string& sha,
                   const std::string& reason) {
  auto log = ContinueBuildLog(data_dir, app, sha);
  if (log) log->W() << fmt::format("\ndeploy FAILED: {}\n", reason);
}

// ingressRunning says whether the node's Traefik container runs, so that the closing lines
// announce a route only where one can exist.
bool ingressRunning(const deploy::Deployer& target) {
  auto got = deploy::Capture(target.Docker(
      {"container", "inspect", "-f", "{{.State.Running}}", deploy::kTraefikContainer}));
  return got.ok() && base::TrimSpace(got.out) == "true";
}

// mainCommit is the commit that the repository's main branch names, or "" when it has none.
std::string mainCommit(const std::string& repo) {
  auto got = base::Run(base::Command{.argv = {"git", "--git-dir", repo, "rev-parse", "--verify",
                                              "--quiet", "refs/heads/main^{commit}"},
                                     .timeout = std::chrono::seconds(60)});
  if (!got.ok()) return "";
  std::string sha(base::TrimSpace(got.out));
  return ValidCommitID(sha) ? sha : "";
}

// queuedCommits lists app@sha of every job in the queue, waiting, claimed or being written. The
// file of a job whose write a kill cut off before its rename is no job, as no worker claims it:
// it goes, so that its commit is queued again.
std::set<std::string> queuedCommits(const std::string& queue) {
  std::set<std::string> out;
  auto names = base::ListDir(queue);
  if (!names) return out;
  for (const auto& n : *names) {
    if (!n.ends_with(".json") && !n.ends_with(".running") && !n.ends_with(".tmp")) continue;
    const std::string path = base::JoinPath(queue, n);
    if (n.ends_with(".tmp") && base::AbandonedTemp(path)) {
      if (auto gone = base::RemoveFile(path); gone)
        base::Logf("pipeline: removed {}, a job whose write was cut off", path);
      continue;
    }
    auto text = base::ReadFile(path);
    if (!text) continue;
    auto job = decodeJob(*text);
    if (job) out.insert(job->App + "@" + job->SHA);
  }
  return out;
}

// prepareNode readies a deploy node for the image: its ingress, the registry, the image pushed
// and the node logged in to the registry. It returns the reference the target runs: the image
// itself on the control node, the pushed one on a deploy node.
base::Result<std::string> prepareNode(const std::string& data_dir, const DeployInputs& in,
                                      const std::string& image, std::ostream& log,
                                      const deploy::RegistryOptions& registry) {
  if (!in.node) return image;
  const state::Config& cfg = in.cfg;
  const state::Node& node = *in.node;
  ingress::Config icfg{.Dir = ingress::kNodeACMEDir,
                       .AppsDomain = cfg.AppsDomain,
                       .ACMEEmail = cfg.ACMEEmail,
                       .HTTPPort = node.HTTPPort != 0 ? node.HTTPPort : cfg.HTTPPort,
                       .HTTPSPort = node.HTTPSPort != 0 ? node.HTTPSPort : cfg.HTTPSPort,
                       .CertsDir = base::JoinPath(data_dir, "certs"),
                       .CFToken = in.reserved.CFAPIToken};
  if (auto r = ingress::EnsureOn(in.target, icfg); !r) {
    return base::WrapFail(r.error(), "ensuring ingress on node " + base::Quote(in.settings.Node));
  }
  auto abs = base::AbsPath(data_dir);
  if (!abs) return std::unexpected(abs.error());
  if (auto r = deploy::EnsureRegistry(*abs, cfg.RegistryAddr, registry); !r)
    return std::unexpected(r.error());
  auto pushed = deploy::PushImage(data_dir, cfg.RegistryAddr, image, log, registry);
  if (!pushed) return std::unexpected(pushed.error());
  if (auto r = deploy::LoginNode(in.target, data_dir, cfg.RegistryAddr); !r)
    return std::unexpected(r.error());
  return *pushed;
}

// pointDNS is the one step that writes DNS: the app's own name under the apps domain at the
// node that runs it (web apps only, with a zone and a token), then its custom hosts, which are
// registered again whether or not the first ran. Its failures are warnings in the log.
void pointDNS(const std::string& app, const DeployInputs& in, std::ostream& log,
              std::chrono::milliseconds limit) {
  const state::Config& cfg = in.cfg;
  const std::string& token = in.reserved.CFAPIToken;
  const std::optional<state::Node>& node = in.node;
  if (!cfg.ZoneID.empty() && !token.empty() && in.settings.Kind != "worker") {
    dns::Client client{.Token = token, .ZoneID = cfg.ZoneID};
    const std::string name = app + "." + cfg.AppsDomain;
    if (node && !node->PublicIP.empty()) {
      auto r = client.Upsert(
          dns::DeadlineAfter(limit),
          dns::Record{.Type = "A", .Name = name, .Content = node->PublicIP, .TTL = 60});
      if (!r) {
        log << fmt::format("dns: WARNING: could not place {} on {}: {}\n", app, node->PublicIP,
                           r.error().message);
      } else {
        log << fmt::format("dns: {}.{} \u2192 {} (node {})\n", app, cfg.AppsDomain, node->PublicIP,
                           node->Name);
      }
    } else if (!node && !cfg.PublicIP.empty()) {
      auto r = client.Sync(dns::DeadlineAfter(limit), name, {cfg.PublicIP}, false, 60);
      if (!r) {
        log << fmt::format("dns: WARNING: could not repoint {} to the control node: {}\n", app,
                           r.error().message);
      } else {
        log << fmt::format("dns: {}.{} \u2192 {} (control node)\n", app, cfg.AppsDomain,
                           cfg.PublicIP);
      }
    }
  }
  const domains::Pointing at{.token = token, .ip = domains::TargetIP(cfg, node)};
  for (const auto& line : domains::RepointApp(in.domains, at)) log << line << "\n";
}

// tidyUp removes what the new version replaced: the app's older images on the target, on a
// deploy node the registry's older tags, and the app's copies on every other node.
void tidyUp(const std::string& data_dir, const std::string& app, const DeployInputs& in,
            const base::Result<std::vector<state::Node>>& nodes, std::ostream& log,
            const deploy::GCOptions& gc) {
  pruneImages(in.target, app, 5, log);
  if (in.node) {
    if (auto r = deploy::GCRegistry(data_dir, in.cfg.RegistryAddr, 5, log, gc); !r) {
      log << "registry gc: WARNING: " << r.error().message << "\n";
    }
  }
  stopOtherCopies(data_dir, app, in.node, nodes, log);
}

// announce writes the closing lines: where the app now answers, to the build log and the daemon
// log.
void announce(const std::string& app, const std::string& short_sha, const DeployInputs& in,
              const std::string& address, std::ostream& log) {
  const state::Config& cfg = in.cfg;
  if (in.settings.Kind == "worker") {
    log << fmt::format("\nlive as a worker (no http route) on {}\n",
                       in.settings.Node.empty() ? "control node" : in.settings.Node);
    base::Logf("pipeline: {}@{} live as worker", app, short_sha);
  } else if (const char* scheme = in.tls.TLS ? "https" : "http"; ingressRunning(in.target)) {
    log << fmt::format("\nlive on http://{} (direct) and {}://{}.{} (routed)\n", address, scheme,
                       app, cfg.AppsDomain);
    base::Logf("pipeline: {}@{} live on {}://{}.{}", app, short_sha, scheme, app, cfg.AppsDomain);
  } else {
    // Without the ingress the direct address is the only way in, and Docker picks its port anew
    // at every deploy and restart; announcing the route would send people to nothing.
    const std::string where = in.node ? "node " + in.node->Name : "the control node";
    log << fmt::format(
        "\nlive on http://{} (direct; its port changes at every deploy and restart)\n"
        "not routed: no ingress ({}) is running on {}, so {}://{}.{} does not reach the app\n",
        address, deploy::kTraefikContainer, where, scheme, app, cfg.AppsDomain);
    base::Logf("pipeline: {}@{} live on http://{} (direct; no ingress running on {})", app,
               short_sha, address, where);
  }
}

}  // namespace

Pipeline::Pipeline(std::string data_dir, PipelineOptions opts)
    : data_dir_(std::move(data_dir)), opts_(std::move(opts)) {}

base::Result<> Pipeline::Enqueue(const std::string& app, const std::string& sha,
                                 const std::string& key) {
  std::string queue = base::JoinPath(data_dir_, "queue");
  if (auto r = base::MkdirAll(queue, 0700); !r) return r;
  Job job{.App = app, .SHA = sha, .Key = key};
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string name = QueueFileName(now.count(), app);
  return base::WriteFileAtomic(base::JoinPath(queue, name + ".json"),
                               base::json::Write(base::json::ToJSON(job)), 0600,
                               base::JoinPath(queue, name + ".tmp"));
}

std::vector<std::string> Pipeline::QueueMissedPushes() {
  std::vector<std::string> queued;
  auto repos = gitserver::ListRepos(data_dir_);
  if (!repos) {
    base::Logf("pipeline: looking for undeployed pushes: {}", repos.error().message);
    return queued;
  }
  const std::set<std::string> waiting = queuedCommits(base::JoinPath(data_dir_, "queue"));
  for (const auto& app : *repos) {
    if (!gitserver::ValidRepoName(app)) continue;
    const std::string sha = mainCommit(gitserver::RepoPath(data_dir_, app));
    if (sha.empty()) continue;
    // A run of the commit, failed or not, left its meta file; a job waits for it; or it is the
    // running image (a deploy from before meta files, or whose meta file is gone).
    if (base::Exists(BuildMetaPath(data_dir_, app, sha))) continue;
    if (waiting.contains(app + "@" + sha)) continue;
    // A node that cannot say what runs has the push queued: deploying a commit again is safe,
    // leaving a push undeployed is not.
    const auto live = liveImageSHA(data_dir_, app);
    if (live && *live == sha) continue;
    if (auto r = Enqueue(app, sha); !r) {
      base::Logf("pipeline: queueing {}@{}: {}", app, sha12(sha), r.error().message);
      continue;
    }
    base::Logf(
        "pipeline: queued {}@{}: main moved without a deploy (a push cut off by a stop, or one "
        "the queue could not take)",
        app, sha12(sha));
    queued.push_back(app + "@" + sha);
  }
  return queued;
}

void Pipeline::Start(std::stop_token stop) {
  // A push that moved main while the daemon was down, or as it stopped, has no job: the push
  // callback never ran. It is queued before the first look at the queue.
  (void)QueueMissedPushes();  // each one queued is logged
  stop_ = stop;
  std::mutex mu;  // guards nothing but the wait itself
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    auto claimed = claimOne();
    if (claimed.error) base::Logf("pipeline: {}", claimed.error->message);
    if (claimed.value) continue;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, opts_.idle_poll, [] { return false; });
  }
}

base::WithError<bool> Pipeline::claimOne() {
  std::string queue = base::JoinPath(data_dir_, "queue");
  auto names = base::ListDir(queue);
  if (!names) {
    if (base::IsNotExist(names.error())) return {false, std::nullopt};
    return {false, names.error()};
  }
  std::vector<std::string> paths;
  for (const auto& n : *names) {
    if (n.ends_with(".json") || n.ends_with(".running")) paths.push_back(base::JoinPath(queue, n));
  }
  // Names begin with the enqueue time in nanoseconds, all of one length, so text order is
  // push order; of two files with the same stem the ".json" one sorts first.
  std::sort(paths.begin(), paths.end());
  // A job file that cannot be claimed is reported once and passed over, so it never holds up
  // the jobs behind it; it is tried again at every look.
  static std::mutex reported_mu;  // guards reported
  static std::set<std::string> reported;
  for (const auto& path : paths) {
    std::string claimed = path;
    if (!path.ends_with(".running")) {
      claimed = path.substr(0, path.size() - 5) + ".running";
      if (auto r = base::Rename(path, claimed); !r) {
        std::lock_guard lock(reported_mu);
        if (reported.insert(path).second)
          base::Logf("pipeline: cannot claim {}: {}", path, r.error().message);
        continue;
      }
    }
    auto text = base::ReadFile(claimed);
    if (!text) {
      // Taking an unreadable job again at once would spin on it for ever; it is set aside for
      // an administrator, and the queue goes on.
      std::string aside = claimed + ".unreadable";
      (void)base::Rename(claimed, aside);
      return {true, base::Wrap(text.error(), "setting aside unreadable job " + claimed)};
    }
    auto job = decodeJob(*text);
    if (!job) {
      (void)base::RemoveFile(claimed);
      return {true, base::Wrap(job.error(), "dropping malformed job " + claimed)};
    }
    if (auto r = run(job->App, job->SHA, job->Key); !r) {
      if (stop_.stop_requested()) {
        // The job stays claimed: the next start takes ".running" files first.
        base::Logf("pipeline: {}@{} cut off by the stop ({}); it runs again at the next start",
                   job->App, sha12(job->SHA), r.error().message);
        return {true, std::nullopt};
      }
      base::Logf("pipeline: {}@{} failed: {}", job->App, sha12(job->SHA), r.error().message);
    }
    (void)base::RemoveFile(claimed);
    return {true, std::nullopt};
  }
  return {false, std::nullopt};
}

void writeMeta(const std::string& data_dir, const std::string& app, const std::string& short_sha,
               bool ok, std::chrono::nanoseconds elapsed) {
  BuildMeta meta{
      .DurationSec = roundSeconds(elapsed), .OK = ok, .Time = base::FormatRFC3339(base::Now())};
  // Whole or not at all: the build history reads it while deploys go on.
  (void)base::WriteFileAtomic(BuildMetaPath(data_dir, app, short_sha),
                              base::json::Write(base::json::ToJSON(meta)), 0600);
}

base::Result<> Pipeline::run(const std::string& app, const std::string& sha,
                             const std::string& key) {
  auto start = std::chrono::steady_clock::now();
  auto result = runE(app, sha);
  // The daemon's stop ends its children, so a deploy in progress fails then without being at
  // fault: it is run again at the next start, and no FAILED record, alert or run record (which
  // would keep the next start from queueing the commit) is left for it.
  if (!result && stop_.stop_requested()) return std::unexpected(result.error());
  if (!result) appendFailure(data_dir_, app, sha, result.error().message);
  if (!result) {
    notify::Send(data_dir_, std::cerr, "stavelin deploy FAILED",
                 fmt::format("{}@{}: {}", app, sha12(sha), result.error().message));
  } else {
    const std::string address =
        (result->tls ? "https://" : "http://") + app + "." + result->apps_domain;
    auto took = std::chrono::seconds(roundSeconds(std::chrono::steady_clock::now() - start));
    notify::Send(data_dir_, std::cerr, "stavelin deploy OK: " + app,
                 fmt::format("{}@{} live in {} \u2192 {}", app, sha12(sha),
                             base::FormatDuration(took), address));
  }
  // The run's record comes before its audit entry, so whoever sees the entry finds the record.
  writeMeta(data_dir_, app, sha12(sha), result.has_value(),
            std::chrono::steady_clock::now() - start);
  (void)audit::Log(data_dir_, "pipeline", "deploy " + app + "@" + sha12(sha),
                   key.empty() ? "" : "pushed with key " + key, result ? 0 : 1);
  if (!result) return std::unexpected(result.error());
  return base::Ok();
}

base::Result<Pipeline::RunResult> Pipeline::runE(const std::string& app, const std::string& sha) {
  const std::string short_sha = sha12(sha);
  base::Logf("pipeline: deploying {}@{}", app, short_sha);
  auto build_log = ContinueBuildLog(data_dir_, app, sha);
  if (!build_log) return std::unexpected(std::move(build_log.error()));
  std::ostream& log = build_log->W();

  // The state files are read here, each once; every step takes what it needs of them.
  const Stored stored = readStored(data_dir_, app);
  const auto image = ensureImage(
      data_dir_, app, sha,
      BuildInputs{.dockerfile = stored.settings ? dockerfileOf(app, *stored.settings) : "",
                  .cfg = stored.cfg},
      log, opts_.build);
  if (!image) return base::WrapFail(image.error(), "build");
  const auto in = prepareDeploy(data_dir_, app, *image, stored, StepContext::kWorker);
  if (!in) return std::unexpected(std::move(in.error()));
  const auto run_image = prepareNode(data_dir_, *in, *image, log, opts_.registry);
  if (!run_image) return std::unexpected(run_image.error());
  const auto address = in->target.Deploy(log, deploySpec(app, *run_image, *in), opts_.deploy);
  if (!address) return base::WrapFail(address.error(), "deploy");
  pointDNS(app, *in, log, opts_.dns_timeout);
  tidyUp(data_dir_, app, *in, stored.nodes, log, opts_.gc);
  announce(app, short_sha, *in, *address, log);
  return RunResult{.tls = in->tls.TLS, .apps_domain = in->cfg.AppsDomain};
}

std::string BuildLogPath(const std::string& data_dir, const std::string& app,
                         std::string_view sha) {
  return base::JoinPath(data_dir, fmt::format("builds/{}-{}.log", app, sha.substr(0, 12)));
}

std::string BuildMetaPath(const std::string& data_dir, const std::string& app,
                          std::string_view sha) {
  return base::JoinPath(data_dir, fmt::format("builds/{}-{}.meta.json", app, sha.substr(0, 12)));
}

constexpr mode_t kBuildsMode = 0755;

base::Result<base::RunLog> StartBuildLog(const std::string& data_dir, const std::string& app,
                                         const std::string& sha, base::Sink also) {
  return base::RunLog::Start(BuildLogPath(data_dir, app, sha), kBuildsMode, std::move(also));
}

base::Result<base::RunLog> ContinueBuildLog(const std::string& data_dir, const std::string& app,
                                            const std::string& sha) {
  return base::RunLog::Continue(BuildLogPath(data_dir, app, sha), kBuildsMode);
}

std::string QueueFileName(int64_t nanoseconds, const std::string& app) {
  return fmt::format("{}-{}", nanoseconds, app);
}

}  // namespace stavelin::pipeline
