// The zero-downtime swap of an app's container on one node.
#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string_view>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/deploy/deploy_internal.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/env_file.h"
#include "internal/deploy/names.h"
#include "internal/deploy/system_container.h"

namespace stavelin::deploy {
namespace {

// How much of a failed container's log the deploy's output shows.
constexpr int kLogLines = 20;

using Names = AppContainerNames;

// exists says whether the node has a container of that name (an image or a network of that name
// is no container).
bool exists(const Deployer& d, const std::string& name) {
  return Capture(d.Docker({"container", "inspect", name})).ok();
}

std::string firstLine(std::string_view out) {
  auto nl = out.find('\n');
  return std::string(base::TrimSpace(out.substr(0, nl)));
}

void pause(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

std::vector<std::string> traefikLabels(const Spec& spec) {
  const std::string router = TraefikRouter(spec.App);
  const std::string service = TraefikService(spec.App);
  const std::string headers = TraefikMiddleware(spec.App);
  std::string rule = fmt::format("Host(`{}`)", AppHost(spec.App, spec.AppsDomain));
  for (const auto& host : spec.Domains) rule += fmt::format(" || Host(`{}`)", host);
  std::vector<std::string> labels{
      "traefik.enable=true",
      fmt::format("traefik.docker.network={}", AppNetworkName(spec.App)),
      fmt::format("traefik.http.routers.{}.rule={}", router, rule),
      fmt::format("traefik.http.services.{}.loadbalancer.server.port={}", service, spec.Port),
      fmt::format("traefik.http.services.{}.loadbalancer.healthcheck.path={}", service,
                  spec.HealthPath),
      fmt::format("traefik.http.services.{}.loadbalancer.healthcheck.interval=2s", service),
      fmt::format("traefik.http.routers.{}.middlewares={}", router, headers),
      fmt::format("traefik.http.middlewares.{}.headers.stsSeconds=15552000", headers),
      fmt::format("traefik.http.middlewares.{}.headers.contentTypeNosniff=true", headers),
      fmt::format("traefik.http.middlewares.{}.headers.referrerPolicy=strict-origin-"
                  "when-cross-origin",
                  headers),
  };
  if (spec.TLS && !spec.CustomCert) {
    labels.push_back(fmt::format("traefik.http.routers.{}.tls.certresolver=le", router));
  } else if (spec.TLS) {
    // No resolver: the router terminates TLS with the installed certificate of Traefik's store.
    labels.push_back(fmt::format("traefik.http.routers.{}.tls=true", router));
  }
  labels.push_back(fmt::format("traefik.http.routers.{}.entrypoints={}", router,
                               spec.TLS ? "websecure" : "web"));
  return labels;
}

// sendAppEnvFile puts the app's variables into a private file on a deploy node.
base::Result<std::string> sendAppEnvFile(const Deployer& d, const Spec& spec) {
  auto path = sendEnvFile(d, "/tmp/stavelin-env-" + spec.App + "-", spec.Env);
  if (!path) return base::WrapFail(std::move(path.error()), "transferring env file to node");
  return path;
}

base::Result<> runContainer(const Deployer& d, const std::string& name, const Spec& spec,
                            std::ostream& w) {
  const std::string net = AppNetworkName(spec.App);
  std::vector<std::string> args = ManagedRunArgs(name, net, {"stavelin.app=" + spec.App});
  if (!spec.Worker) {
    args.push_back("-p");
    args.push_back(fmt::format("127.0.0.1::{}", spec.Port));
  }
  if (spec.MemoryMB >= 1) {
    args.push_back("--memory");
    args.push_back(fmt::format("{}m", spec.MemoryMB));
  }
  if (spec.PidsLimit > 0) {
    args.push_back("--pids-limit");
    args.push_back(std::to_string(spec.PidsLimit));
  }
  if (!spec.AppsDomain.empty() && !spec.Worker) {
    for (auto& label : traefikLabels(spec)) {
      args.push_back("--label");
      args.push_back(std::move(label));
    }
  }

  // The env file lives only as long as `docker run`, which reads it; it goes on every path.
  std::string env_path;
  if (!spec.Env.empty()) {
    auto path = d.IsLocal() ? writeEnvFile(spec.Env) : sendAppEnvFile(d, spec);
    if (!path) return std::unexpected(path.error());
    env_path = *path;
    args.push_back("--env-file");
    args.push_back(env_path);
  }
  args.push_back(spec.Image);

  auto run = d.Docker(std::move(args));
  if (run) run->timeout = kContainerStartLimit;
  auto ran = base::RunTo(std::move(run), w);
  if (!env_path.empty()) removeEnvFile(d, env_path);
  if (!ran.ok()) return std::unexpected(*ran.error);
  return base::Ok();
}

// dockerError is a failed docker call as docker worded it: its own message when it printed
// one, else the exit status. The exit status stays on the error.
base::Error dockerError(const base::Outcome& o) {
  base::Error e = o.error.value_or(base::Error{.message = "failed"});
  std::string said(base::TrimSpace(o.err));
  if (said.empty()) said = std::string(base::TrimSpace(o.out));
  if (said.empty()) return e;
  std::replace(said.begin(), said.end(), '\n', ' ');
  e.message = said;
  return e;
}

base::Result<std::string> containerAddr(const Deployer& d, const std::string& name,
                                        const Spec& spec) {
  if (!d.IsLocal()) {
    // The probe runs on the node itself, which reaches the container on its app network.
    const std::string net = AppNetworkName(spec.App);
    auto tmpl =
        fmt::format("{{{{(index .NetworkSettings.Networks {}).IPAddress}}}}", base::Quote(net));
    auto got = Capture(d.Docker({"container", "inspect", "-f", tmpl, name}));
    if (!got.ok()) return base::WrapFail(dockerError(got), "inspecting container network");
    std::string ip(base::TrimSpace(got.out));
    if (ip.empty()) return base::Failf("container {} has no IP on {}", name, net);
    return fmt::format("{}:{}", ip, spec.Port);
  }
  auto got = Capture(d.Docker({"port", name, fmt::format("{}/tcp", spec.Port)}));
  if (!got.ok()) return base::WrapFail(dockerError(got), "docker port");
  return firstLine(got.out);
}

// httpCode is the HTTP status curl got from url on the node, or "" when it got none.
std::string httpCode(const Deployer& d, const std::string& url) {
  auto got = Capture(d.SSHRun(fmt::format(
      "curl -s -o /dev/null -w '%{{http_code}}' --max-time 2 {}", base::ShellQuote(url))));
  if (!got.ok()) return "";
  return std::string(base::TrimSpace(got.out));
}

ContainerState readState(const Deployer& d, const std::string& name) {
  ContainerState st;
  auto got =
      Capture(d.Docker({"container", "inspect", "-f", "{{.RestartCount}} {{json .State}}", name}));
  if (!got.ok()) {
    st.gone = Absent(got);
    return st;
  }
  return parseContainerState(got.out);
}

std::string describe(const ContainerState& st) {
  if (st.gone) return "the container is gone";
  if (!st.known) return "its state is unknown";
  std::string text = fmt::format("state {}, exit code {}", st.status, st.exit_code);
  if (st.restarts > 0) text += fmt::format(", restarted {} times", st.restarts);
  if (st.oom_killed) text += ", killed for lack of memory";
  if (!st.error.empty()) text += ", error: " + st.error;
  return text;
}

// showLastLogs puts the container's last log lines into the deploy's output, where the person
// who pushed reads why it never answered.
void showLastLogs(const Deployer& d, const std::string& name, std::ostream& w) {
  auto logs = Combined(d.Docker({"logs", "--tail", std::to_string(kLogLines), name}));
  if (!logs.ok()) {
    w << fmt::format("deploy: could not read the logs of {}: {}\n", name, logs.out);
    return;
  }
  if (logs.out.empty()) {
    w << fmt::format("deploy: {} logged nothing\n", name);
    return;
  }
  w << fmt::format("deploy: last log lines of {}:\n", name);
  for (const auto& line : base::Split(logs.out, "\n")) w << "  " << line << "\n";
}

base::Result<> waitHealthy(const Deployer& d, const std::string& name, const Spec& spec,
                           std::ostream& w, const DeployOptions& opts) {
  std::string url;  // the last address probed
  std::optional<base::Error> addr_error;
  ContainerState st;
  for (int i = 0; i < opts.health_tries; ++i) {
    // A container that its restart policy starts again gets a new host port (on a node, maybe
    // a new address), so the address is read again for every probe.
    auto addr = containerAddr(d, name, spec);
    if (addr) {
      addr_error.reset();
      url = "http://" + *addr + spec.HealthPath;
      // Any status counts: the app accepts connections and speaks HTTP.
      std::string code = httpCode(d, url);
      if (!code.empty() && code != "000") {
        w << fmt::format("deploy: healthy ({} at {})\n", code, url);
        return base::Ok();
      }
    } else {
      addr_error = addr.error();
    }
    st = readState(d, name);
    if (st.EndedForGood()) {
      if (!st.gone) showLastLogs(d, name, w);
      return base::Failf("container {} stopped and is not restarting ({})", name, describe(st));
    }
    pause(opts.health_pause);
  }
  showLastLogs(d, name, w);
  auto window =
      std::chrono::duration_cast<std::chrono::seconds>(opts.health_pause * opts.health_tries);
  std::string reason;
  if (!url.empty()) {
    reason = fmt::format("no HTTP response on {} within {}s", url, window.count());
  } else if (addr_error) {
    reason = fmt::format("no address within {}s: {}", window.count(), addr_error->message);
  } else {
    reason = fmt::format("no HTTP response within {}s", window.count());
  }
  return base::Failf("{} ({})", reason, describe(st));
}

// verifyRouted makes sure the node's Traefik has picked up the app's router, restarting it once
// when it has not. It only reports: a missing route never fails the deploy.
void verifyRouted(const Deployer& d, const std::string& app, std::ostream& w,
                  const DeployOptions& opts) {
  // The one router is asked for by name: Traefik pages its router list (100 a page), so a
  // router that sorts late is not on the first page. An absent router answers 404, which
  // curl -f turns into a failed run.
  const std::string router = TraefikRouter(app) + "@docker";
  const std::string line =
      "curl -fs --max-time 3 " + base::ShellQuote(opts.traefik_api + "/api/http/routers/" + router);
  auto routed = [&] {
    auto got = Capture(d.SSHRun(line));
    return got.ok() && got.out.find("\"" + router + "\"") != std::string::npos;
  };
  auto checks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (routed()) return true;
      pause(opts.route_pause);
    }
    return false;
  };
  if (checks(opts.route_checks)) return;
  w << fmt::format("deploy: traefik has not picked up {} — restarting traefik\n", app);
  auto restart = d.Docker({"restart", kTraefikContainer});
  if (restart) restart->timeout = kRestartLimit;
  auto restarted = base::RunTo(std::move(restart), w);
  if (!restarted.ok()) {
    w << fmt::format("deploy: could not restart traefik: {}\n", restarted.error->message);
    return;
  }
  if (checks(opts.route_checks_after_restart)) {
    w << fmt::format("deploy: traefik route for {} confirmed after restart\n", app);
    return;
  }
  w << fmt::format("deploy: WARNING: traefik still has no route for {} — check {} on the node\n",
                   app, kTraefikContainer);
}

void retire(const Deployer& d, const Names& n, std::ostream& w, const DeployOptions& opts) {
  // A moment for Traefik to move its traffic to the new container before the old one stops.
  pause(opts.retire_pause);
  (void)base::RunTo(d.Docker({"stop", "-t", "5", n.retiring}), w);
  (void)Remove(d.Docker({"rm", "-f", n.retiring}), w);
}

// inTheWay is the error of a deploy that finds one of the app's container names held by
// another app's container, which the deploy leaves alone: it may be that app's live one.
base::Error inTheWay(const std::string& name, const std::string& holder, const std::string& app) {
  return base::Error{.message = fmt::format(
                         "container {} is in the way: it belongs to app {}, whose container names "
                         "meet those of app {}; give one of the two apps another name",
                         name, base::Quote(holder), base::Quote(app))};
}

// checkHolders makes sure that no other app's container holds one of the app's container names
// before the deploy removes or renames anything under them. A container without an app label
// is taken for the app's own, as every deploy has labelled its containers.
base::Result<> checkHolders(const Deployer& d, const Names& n, const std::string& app) {
  for (const std::string* name : {&n.live, &n.fresh, &n.retiring}) {
    auto holder = ContainerApp(d, *name);
    if (!holder) return std::unexpected(std::move(holder.error()));
    if (holder->has_value() && !(*holder)->empty() && **holder != app) {
      return std::unexpected(inTheWay(*name, **holder, app));
    }
  }
  return base::Ok();
}

// rename gives a container a new name, docker's output going to w. A failure is docker's own
// words, which say what stood in the way; its exit status stays on the error.
base::Result<> rename(const Deployer& d, const std::string& from, const std::string& to,
                      std::ostream& w) {
  auto out = Combined(d.Docker({"rename", from, to}));
  if (!out.out.empty()) w << out.out << "\n";
  if (out.ok()) return base::Ok();
  return std::unexpected(dockerError(out));
}

// cleanUp removes what a cut-off deploy left behind. A deploy cut off between its two renames
// leaves the old version serving only as -retiring; that one is made live again, not removed.
void cleanUp(const Deployer& d, const Names& n, std::ostream& w) {
  (void)Remove(d.Docker({"rm", "-f", n.fresh}), w);
  if (!exists(d, n.live) && exists(d, n.retiring)) {
    w << fmt::format("deploy: {} is left from an interrupted deploy — restoring it as {}\n",
                     n.retiring, n.live);
    (void)rename(d, n.retiring, n.live, w);
    return;
  }
  (void)Remove(d.Docker({"rm", "-f", n.retiring}), w);
}

}  // namespace

base::Result<std::string> Deployer::Deploy(std::ostream& w, const Spec& spec) const {
  return Deploy(w, spec, DeployOptions{});
}

base::Result<std::string> Deployer::Deploy(std::ostream& w, const Spec& spec_in,
                                           const DeployOptions& opts) const {
  Spec spec = spec_in;
  if (spec.HealthPath.empty()) spec.HealthPath = "/";
  if (auto net = EnsureAppNetwork(spec.App); !net) return std::unexpected(net.error());
  const Names n = AppContainers(spec.App);
  if (auto mine = checkHolders(*this, n, spec.App); !mine) return std::unexpected(mine.error());
  cleanUp(*this, n, w);

  if (auto ran = runContainer(*this, n.fresh, spec, w); !ran)
    return base::WrapFail(ran.error(), "docker run");
  if (!spec.Worker) {
    if (auto healthy = waitHealthy(*this, n.fresh, spec, w, opts); !healthy) {
      w << fmt::format("deploy: new container unhealthy, rolling back: {}\n",
                       healthy.error().message);
      (void)Remove(Docker({"rm", "-f", n.fresh}), w);
      return base::WrapFail(healthy.error(), "deploy failed — previous version still live");
    }
  }

  const bool had_old = exists(*this, n.live);
  if (had_old) {
    if (auto moved = rename(*this, n.live, n.retiring, w); !moved) {
      // The old container keeps its name and its traffic; the new one must not share it.
      (void)Remove(Docker({"rm", "-f", n.fresh}), w);
      return base::WrapFail(std::move(moved.error()), "retiring old container");
    }
  }
  // From here the old container is retired on every way out, except when the new one could not
  // take the live name: then the old one goes back to it and keeps serving.
  auto finish = [&](base::Result<std::string> result) {
    if (had_old) retire(*this, n, w, opts);
    return result;
  };

  if (auto moved = rename(*this, n.fresh, n.live, w); !moved) {
    if (had_old) {
      if (!rename(*this, n.retiring, n.live, w)) {
        w << fmt::format("deploy: could not rename {} back to {}; the next deploy restores it\n",
                         n.retiring, n.live);
      }
    }
    (void)Remove(Docker({"rm", "-f", n.fresh}), w);
    return base::WrapFail(std::move(moved.error()), "docker rename");
  }

  if (spec.Worker) {
    w << "worker app: no port, no traefik route — health = container running\n";
    return finish(std::string("worker"));
  }
  auto port = Capture(Docker({"port", n.live, fmt::format("{}/tcp", spec.Port)}));
  if (!port.ok()) return finish(base::WrapFail(dockerError(port), "docker port"));
  std::string addr = firstLine(port.out);
  verifyRouted(*this, spec.App, w, opts);
  return finish(addr);
}

ContainerState parseContainerState(std::string_view out) {
  ContainerState st;
  std::string_view text = base::TrimSpace(out);
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return st;
  long long restarts = 0;
  if (!base::ParseInt(text.substr(0, blank), restarts)) return st;
  auto parsed = base::json::Parse(text.substr(blank + 1));
  if (!parsed || !parsed->is_object()) return st;
  base::json::ObjectReader r(*parsed, "State");
  r.Field("Status", st.status);
  r.Field("Restarting", st.restarting);
  r.Field("ExitCode", st.exit_code);
  r.Field("OOMKilled", st.oom_killed);
  r.Field("Error", st.error);
  if (!r.Status()) return ContainerState{};  // a field of another type: no state to go on
  st.restarts = restarts;
  st.known = true;
  return st;
}

}  // namespace stavelin::deploy
