#include "internal/apps/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <ostream>
#include <set>
#include <thread>
#include <tuple>

#include "internal/apps/config.h"
#include "internal/apps/hold.h"
#include "internal/apps/lifecycle_internal.h"
#include "internal/apps/placement.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/names.h"
#include "internal/domains/domains.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/servicekind.h"
#include "internal/state/config.h"

namespace stavelin::apps {

namespace {

// More engines than this are asked in rounds: each look at a deploy node is one ssh process,
// and a listing must not exhaust the process table.
constexpr size_t kMaxLooks = 64;

// RunCapture's command: ended by the container's timeout after 30 s (killed 5 s later when it
// ignores SIGTERM); the client gets the two and some room for ssh and docker before its own
// deadline. The output kept is its last MiB.
constexpr const char* kCaptureSeconds = "30";
constexpr const char* kCaptureKillAfter = "5";
constexpr std::chrono::seconds kCaptureLimit{50};
constexpr size_t kCaptureOutput = size_t{1} << 20;
// A restart stops the container (docker waits 10 s for it) and starts it again.
constexpr std::chrono::minutes kRestartLimit{2};
// Reading a log that is not followed: at most what docker keeps of it.
constexpr std::chrono::minutes kLogsLimit{5};
// A one-off command run without a terminal (a migration, a script).
constexpr std::chrono::hours kRunLimit{6};

std::string containerName(const std::string& app) { return deploy::AppContainer(app); }

// The system containers that an app's network is linked to on its node: the ingress and the
// backing services' servers.
std::vector<std::string> linkedContainers() {
  std::vector<std::string> out{deploy::kTraefikContainer};
  for (const auto& name : servicekind::Names()) {
    if (auto server = servicekind::Find(name)->server; !server.empty()) out.emplace_back(server);
  }
  return out;
}

// isTerminal tells whether this process's standard input is a terminal.
bool isTerminal() { return ::isatty(STDIN_FILENO) == 1; }

// isSigPipe tells whether a command ended because it wrote to a pipe nobody reads any more.
bool isSigPipe(const base::ExitInfo& exit) { return exit.signal == SIGPIPE; }

// deployingApps names the apps that have a waiting or a claimed job in queue/.
std::set<std::string> deployingApps(const std::string& data_dir) {
  std::set<std::string> out;
  auto names = base::ListDir(base::JoinPath(data_dir, "queue"));
  if (!names) return out;  // no queue folder: nothing is being deployed
  for (const auto& name : *names) out.insert(queueFileApp(name));
  return out;
}

// lastBuilds maps each app to the modification time of its newest build log.
std::map<std::string, base::Time> lastBuilds(const std::string& data_dir) {
  std::map<std::string, base::Time> out;
  const std::string dir = base::JoinPath(data_dir, "builds");
  auto names = base::ListDir(dir);
  if (!names) return out;  // no builds yet
  for (const auto& name : *names) {
    std::string app = buildLogApp(name);
    if (app.empty()) continue;
    auto info = base::Stat(base::JoinPath(dir, name));
    if (!info) continue;  // gone or unreadable since the listing: it tells nothing
    base::Time t = std::chrono::time_point_cast<std::chrono::nanoseconds>(info->mtime);
    auto [it, inserted] = out.emplace(app, t);
    if (!inserted && t > it->second) it->second = t;
  }
  return out;
}

// described is what the data directory knows of one app, and why its settings could not be
// read when they could not.
struct described {
  Info info;
  std::optional<base::Error> unreadable;
};

// describe fills what the data directory knows of one app; the status stays "not deployed".
described describe(const std::string& data_dir, const std::string& app, const state::Config& cfg,
                   const domains::Table& hosts, const std::map<std::string, base::Time>& builds) {
  described out{.info = Info{.Name = app,
                             .Status = std::string(kNotDeployed),
                             .URL = app + "." + cfg.AppsDomain}};
  Info& info = out.info;
  auto settings = ReadSettingsFile(data_dir, app);
  if (!settings) {
    // Neither the node nor so the state is known: the file may name any node.
    out.unreadable = std::move(settings.error());
    info.Status = UnknownStatus(out.unreadable->message);
  } else {
    // Each key is taken only when it has its own type; a stray value of another type is no
    // reason to drop the others.
    auto text = [&](const char* key) -> std::string {
      auto it = settings->find(key);
      return it != settings->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    info.Node = text("node");
    info.Stack = text("stack");
    info.Kind = text("kind");
    auto sys = settings->find("system");
    info.System = sys != settings->end() && sys->is_boolean() && sys->get<bool>();
    if (info.Node.empty()) info.Node = cfg.DefaultNode;
  }
  if (auto env = secrets::Get(data_dir, app); env) info.Services = servicekind::KindsIn(*env);
  if (auto it = hosts.find(app); it != hosts.end()) {
    for (const auto& d : it->second) info.Domains.push_back(d.Host);
  }
  if (auto it = builds.find(app); it != builds.end()) info.LastDeploy = it->second;
  return out;
}

// The look at every container of one engine: name and state of each container asked for, one
// line each; a name that is missing gets a line of its own on standard error.
constexpr const char* kStateFormat = "{{.Name}}\t{{.State.Status}}";
// The names of one look stay within this many bytes: over ssh the whole command line is one
// argument, which the kernel limits to 128 KiB. At 64 KiB even the longest app names make
// hundreds per call, so a fleet takes more than one call only when it has thousands of apps.
constexpr size_t kLookBytes = 64 * 1024;

// engineKey tells engines apart: apps whose Deployers reach the same node share one look.
using engineKey = std::tuple<std::string, int, std::string, std::string>;
engineKey keyOf(const deploy::Deployer& d) { return {d.Host, d.Port, d.KeyPath, d.KnownHosts}; }

// The apps of one engine, by their index in the listing.
struct engineLook {
  deploy::Deployer deployer;
  std::vector<size_t> apps;
};

// lookAt asks one engine for the states of its apps' containers, in as few calls as the
// command line allows, and writes each app's status.
void lookAt(const engineLook& look, std::vector<Info>& out) {
  size_t i = 0;
  while (i < look.apps.size()) {
    const size_t first = i;
    std::vector<std::string> names;
    size_t bytes = 0;
    for (; i < look.apps.size() && (names.empty() || bytes < kLookBytes); ++i) {
      names.push_back(containerName(out[look.apps[i]].Name));
      bytes += names.back().size() + 3;  // its quotes and a blank
    }
    std::vector<std::string> args = {"inspect", "--type", "container", "-f", kStateFormat};
    args.insert(args.end(), names.begin(), names.end());
    const auto states = containerStates(names, deploy::Capture(look.deployer.Docker(args)));
    for (size_t k = first; k < i; ++k) {
      Info& info = out[look.apps[k]];
      auto it = states.find(containerName(info.Name));
      if (it != states.end() && !it->second.empty()) info.Status = it->second;
    }
  }
}

// buildTag tells whether an image reference carries a tag that the image build gives: latest,
// or the 40 hexadecimal digits of a commit.
bool buildTag(std::string_view ref) {
  const auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view tag = ref.substr(colon + 1);
  if (tag == "latest") return true;
  return tag.size() == 40 && tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// checkName refuses a name that could not be an app (and would leave its folders as a path).
base::Result<> checkName(const std::string& app) {
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  return base::Ok();
}

// deployed finds the node of a deployed app for Run and RunCapture.
base::Result<deploy::Deployer> deployedOn(const std::string& data_dir, const std::string& app) {
  if (auto ok = checkName(app); !ok) return std::unexpected(ok.error());
  auto d = deployerFor(data_dir, app);
  if (!d) return d;
  auto there = deploy::Exists(d->Docker({"container", "inspect", containerName(app)}));
  if (!there) {
    return base::WrapFail(std::move(there.error()),
                          fmt::format("cannot tell whether app {} is deployed", base::Quote(app)));
  }
  if (!*there) return base::Failf("app {} is not deployed", base::Quote(app));
  return d;
}

// streamTo runs the command with both streams going to w until it ends or w stops taking text.
// In the second case the command is ended as if by a closed pipe: a followed log may stay
// silent for hours, so waiting for its next write to hit the closed pipe is no option.
base::Result<base::ExitInfo> streamTo(const base::Command& cmd, std::ostream& w) {
  auto child = base::Child::Start(base::Child::Options{.argv = cmd.argv,
                                                       .env = cmd.env,
                                                       .extra_env = cmd.extra_env,
                                                       .dir = cmd.dir,
                                                       .pipe_stdout = true,
                                                       .stderr_to_stdout = true,
                                                       .timeout = cmd.timeout,
                                                       .name = cmd.name});
  if (!child) return std::unexpected(child.error());
  base::UniqueFd out = child->TakeStdout();
  char buf[65536];
  while (true) {
    ssize_t got = ::read(out.Get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    w.write(buf, got);
    w.flush();
    if (!w) {
      out.Reset();
      child->Kill(SIGPIPE);
      break;
    }
  }
  out.Reset();
  return child->Wait();
}

}  // namespace

std::string UnknownStatus(std::string_view why) { return fmt::format("{} ({})", kUnknown, why); }

bool StatusUnknown(std::string_view status) {
  return status == kUnknown || status.starts_with(std::string(kUnknown) + " (");
}

std::map<std::string, std::string> containerStates(const std::vector<std::string>& names,
                                                   const base::Outcome& out) {
  std::map<std::string, std::string> said;
  for (const auto& line : base::Split(out.out, "\n")) {
    std::string_view l = line;
    const auto tab = l.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = l.substr(0, tab);
    if (name.starts_with('/')) name.remove_prefix(1);
    said.emplace(std::string(name), std::string(base::TrimSpace(l.substr(tab + 1))));
  }
  // docker exits 1 for a name it has not, with a line naming it; the same status comes with
  // other failures (an engine that does not answer prints its reason once per name), so only
  // the lines that say "no such" mark a name absent, and the last other line is the reason.
  std::set<std::string> absent;
  std::string why;
  const bool engine_answered = !out.timed_out && out.exit.signal == 0 && out.exit.code == 1;
  for (const auto& line : base::Split(out.err, "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (l.empty()) continue;
    const std::string lower = base::ToLower(l);
    size_t at = std::string::npos;
    for (std::string_view answer : {"no such container: ", "no such object: "}) {
      if (auto p = lower.find(answer); p != std::string::npos) {
        at = p + answer.size();
        break;
      }
    }
    if (at == std::string::npos) {
      why = std::string(l);
    } else if (engine_answered) {
      absent.insert(std::string(base::TrimSpace(l.substr(at))));
    }
  }
  if (out.timed_out) {
    why = deploy::Reason(out);
  } else if (why.empty()) {
    why = out.error ? out.error->message : "docker gave no state for it";
  }

  std::map<std::string, std::string> states;
  for (const auto& name : names) {
    if (auto it = said.find(name); it != said.end()) {
      states[name] = it->second;
    } else if (absent.contains(name)) {
      states[name] = std::string(kNotDeployed);
    } else {
      states[name] = UnknownStatus(why);
    }
  }
  return states;
}

std::string buildLogApp(std::string_view name) {
  if (!name.ends_with(".log")) return "";
  name.remove_suffix(4);
  auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return "";
  return std::string(name.substr(0, dash));
}

std::string queueFileApp(std::string_view name) {
  if (auto dash = name.find('-'); dash != std::string_view::npos) name.remove_prefix(dash + 1);
  if (name.ends_with(".json")) name.remove_suffix(5);
  if (name.ends_with(".running")) name.remove_suffix(8);
  return std::string(name);
}

int64_t parseDockerSize(std::string_view text) {
  // docker prints sizes in decimal units (a kB is 1000 bytes), with four significant digits.
  static const std::pair<std::string_view, double> kUnits[] = {
      {"TB", 1e12}, {"GB", 1e9}, {"MB", 1e6}, {"kB", 1e3}, {"B", 1.0}};
  for (const auto& [suffix, factor] : kUnits) {
    if (!text.ends_with(suffix)) continue;
    std::string_view number = text.substr(0, text.size() - suffix.size());
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) continue;
    double bytes = value * factor;
    // Beyond int64 (or not a number at all) the cast would be undefined; such a size is no size.
    if (!std::isfinite(bytes) || std::fabs(bytes) >= 9.2e18) return 0;
    // Rounded: "77.94MB" is 77940000 bytes, which the product misses by a fraction.
    return std::llround(bytes);
  }
  return 0;
}

base::Result<deploy::Deployer> deployerFor(const std::string& data_dir, const std::string& app) {
  auto placed = PlaceApp(data_dir, app);
  if (!placed) return std::unexpected(placed.error());
  return placed->Deployer;
}

base::Result<std::vector<Info>> List(const std::string& data_dir, const Unreadable& unreadable) {
  auto names = gitserver::ListRepos(data_dir);
  if (!names) return std::unexpected(names.error());
  // In app-name order: the repositories' folder names sort "web-api.git" before "web.git".
  std::sort(names->begin(), names->end());
  // A broken configuration still gives its defaults; broken domains give none.
  const state::Config cfg = state::LoadConfig(data_dir).value;
  domains::Table hosts;
  if (auto all = domains::All(data_dir); all) hosts = std::move(*all);
  const auto deploying = deployingApps(data_dir);
  const auto builds = lastBuilds(data_dir);

  std::vector<Info> out;
  out.reserve(names->size());
  std::vector<bool> placed;  // the app's node is known, so its engine can be asked
  for (const auto& app : *names) {
    described d = describe(data_dir, app, cfg, hosts, builds);
    placed.push_back(!d.unreadable);
    if (d.unreadable && unreadable) unreadable(app, *d.unreadable);
    out.push_back(std::move(d.info));
  }

  // One look per engine: the control node's for the apps placed there (and for those whose node
  // cannot be resolved: a copy may still run there), one per deploy node for its apps.
  std::map<engineKey, engineLook> looks;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!placed[i]) continue;
    deploy::Deployer d;
    if (!out[i].Node.empty()) {
      if (auto found = deployerFor(data_dir, out[i].Name); found) d = *found;
    }
    auto& look = looks[keyOf(d)];
    look.deployer = d;
    look.apps.push_back(i);
  }
  // The engines are asked at once, each task writing only the statuses of its own apps, so the
  // listing takes as long as the slowest engine.
  std::vector<const engineLook*> todo;
  for (const auto& [key, look] : looks) todo.push_back(&look);
  std::atomic<size_t> next{0};
  auto ask = [&] {
    for (size_t i = next++; i < todo.size(); i = next++) lookAt(*todo[i], out);
  };
  if (todo.size() == 1) {
    ask();
  } else {
    std::vector<std::jthread> tasks;
    const size_t n = std::min(todo.size(), kMaxLooks);
    for (size_t t = 0; t < n; ++t) tasks.emplace_back(ask);
  }
  for (auto& info : out) {
    if (deploying.contains(info.Name)) info.Status = std::string(kDeploying);
  }
  return out;
}

base::Result<> Delete(const std::string& data_dir, const std::string& app, bool keep_data,
                      std::ostream& w, const Deprovisioner& deprovision) {
  if (auto ok = checkName(app); !ok) return ok;
  if (!deprovision) return base::Fail("deleting an app needs the service deprovision step");
  // Held until the app's files are gone: a change to the app waits, then finds no app.
  auto alone = HoldAppAlone(data_dir, app);
  if (!alone) return std::unexpected(alone.error());
  auto d = deployerFor(data_dir, app);
  if (!d) return std::unexpected(d.error());

  // Docker's failures from here on are only reported: a container or image that is already
  // gone is the state we want. A container under one of the app's names that another app's
  // deploy made (that app's names meet this one's) stays where it is.
  const deploy::AppContainerNames containers = deploy::AppContainers(app);
  for (const auto& name : {containers.live, containers.fresh, containers.retiring}) {
    auto holder = deploy::ContainerApp(*d, name);
    if (!holder) {
      w << "leaving container " << name << ": " << holder.error().message << "\n";
      continue;
    }
    if (holder->has_value() && !(*holder)->empty() && **holder != app) {
      w << "leaving container " << name << ": it is app " << base::Quote(**holder) << "'s\n";
      continue;
    }
    (void)deploy::Remove(d->Docker({"rm", "-f", name}), w);  // failures show in w
  }

  if (auto r = deprovision(app, keep_data); !r) return r;

  auto loaded = state::LoadConfig(data_dir);
  if (loaded.error) {
    w << "warning: " << loaded.error->message
      << " — removing the images under the default registry address\n";
  }
  const state::Config& cfg = loaded.value;
  // An app that took the name of an image the system runs before the name was reserved lists
  // that image too: only the tags that its builds made (latest and commits) are its own.
  const bool system_image =
      (gitserver::ReservedAppName(app).kinds & gitserver::kReservedImage) != 0;
  std::set<std::string> images;
  for (const auto& ref :
       {deploy::ImageRepo(app), deploy::RegistryImageRepo(cfg.RegistryAddr, app)}) {
    auto listed =
        deploy::Capture(d->Docker({"images", ref, "--format", "{{.Repository}}:{{.Tag}}"}));
    if (!listed.ok()) {
      w << "listing images " << ref << ": " << listed.error->message << "\n";
      continue;
    }
    for (const auto& line : base::Split(listed.out, "\n")) {
      std::string image(base::TrimSpace(line));
      if (image.empty() || (system_image && !buildTag(image))) continue;
      images.insert(std::move(image));
    }
  }
  for (const auto& image : images)
    (void)deploy::Remove(d->Docker({"rmi", "-f", image}), w);  // failures show in w

  const std::string network = deploy::AppNetworkName(app);
  for (const auto& linked : linkedContainers()) {
    (void)deploy::Remove(d->Docker({"network", "disconnect", network, linked}),
                         w);  // failures show in w
  }
  (void)deploy::Remove(d->Docker({"network", "rm", network}), w);  // failures show in w

  const std::string env_set = secrets::SetPath(data_dir, app);
  for (const auto& path :
       {gitserver::RepoPath(data_dir, app), SettingsPath(data_dir, app), env_set}) {
    if (auto r = base::RemoveAll(path); !r) return r;
  }
  // The set's writers' lock file goes with the set; a leftover one holds nothing.
  (void)base::RemoveFile(env_set + ".lock");

  const std::string builds = base::JoinPath(data_dir, "builds");
  if (auto names = base::ListDir(builds); names) {
    for (const auto& name : *names) {
      if (buildLogApp(name) == app)
        (void)base::RemoveFile(base::JoinPath(builds, name));  // a log left is harmless
    }
  }
  w << "deleted app " << base::Quote(app) << "\n";
  w.flush();
  return base::Ok();
}

base::Result<> Restart(const std::string& data_dir, const std::string& app, std::ostream& w) {
  auto d = deployerFor(data_dir, app);
  if (!d) return std::unexpected(d.error());
  auto restart = d->Docker({"restart", containerName(app)});
  if (restart) restart->timeout = kRestartLimit;
  auto out = base::RunTo(std::move(restart), w);
  if (!out.ok()) return base::WrapFail(*out.error, "restart failed (is the app deployed?)");
  w << "restarted " << base::Quote(app) << "\n";
  w.flush();
  return base::Ok();
}

base::Result<> RuntimeLogs(const std::string& data_dir, const std::string& app, LogOptions opts,
                           std::ostream& w) {
  auto d = deployerFor(data_dir, app);
  if (!d) return std::unexpected(d.error());
  std::vector<std::string> args = {"logs", "--tail",
                                   std::to_string(opts.tail > 0 ? opts.tail : 200)};
  if (!opts.since.empty()) {
    args.push_back("--since");
    args.push_back(opts.since);
  }
  if (opts.timestamps) args.push_back("-t");
  if (opts.follow) args.push_back("-f");
  args.push_back(containerName(app));
  auto failed = [](base::Error e) {
    return base::WrapFail(std::move(e), "reading runtime logs (is the app deployed?)");
  };
  auto cmd = d->Docker(std::move(args));
  if (!cmd) return failed(cmd.error());
  // A followed log is a stream the user watches until they close it, which ends the command.
  cmd->timeout = opts.follow ? base::kNoDeadline : kLogsLimit;
  auto exit = streamTo(*cmd, w);
  if (!exit) return failed(exit.error());
  if (exit->Success() || isSigPipe(*exit)) return base::Ok();
  return failed(base::ExitError(*exit));
}

base::Result<DiskUsage> ImageDisk(const std::string& data_dir, const std::string& app) {
  auto d = deployerFor(data_dir, app);
  if (!d) return std::unexpected(d.error());
  auto listed = deploy::Capture(d->Docker({"images", "--format", "{{.Repository}}\t{{.Size}}"}));
  if (!listed.ok()) {
    // "exit status 255" alone names neither the look nor the node: say both, in the words of
    // docker or ssh where they gave some.
    base::Error e = listed.error.value_or(base::Error{});
    e.message = fmt::format("listing images on {}: {}", d->IsLocal() ? "the control node" : d->Host,
                            deploy::Reason(listed));
    return std::unexpected(std::move(e));
  }
  DiskUsage usage;
  const std::string remote_suffix = "/" + app;
  for (const auto& raw : base::Split(listed.out, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    auto tab = line.find('\t');
    std::string_view repo = line.substr(0, tab);
    std::string_view size =
        tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    if (repo != app && !repo.ends_with(remote_suffix)) continue;
    ++usage.Images;
    usage.Bytes += parseDockerSize(size);
  }
  return usage;
}

base::Result<> Run(const std::string& data_dir, const std::string& app,
                   const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  auto d = deployedOn(data_dir, app);
  if (!d) return std::unexpected(d.error());
  const bool interactive = isTerminal();
  std::vector<std::string> args = {"exec"};
  if (interactive) args.push_back("-it");
  args.push_back(containerName(app));
  args.insert(args.end(), words.begin(), words.end());
  auto cmd = d->Docker(std::move(args));
  if (!cmd) return std::unexpected(cmd.error());
  if (interactive) {
    // docker exec -it on a deploy node needs a terminal at the far end too, and ssh allocates
    // one for a command only when told to, twice over since its own input may not look like one.
    if (!d->IsLocal() && !cmd->argv.empty() && cmd->argv[0] == "ssh")
      cmd->argv.insert(cmd->argv.begin() + 1, "-tt");
    cmd->inherit_stdin = true;
    cmd->inherit_output = true;
    // The user drives the command from the terminal and ends it there.
    cmd->timeout = base::kNoDeadline;
  } else {
    cmd->stdout_writer = &out;
    cmd->stderr_writer = &err;
    cmd->timeout = kRunLimit;
  }
  auto done = base::Run(*cmd);
  if (!done.ok()) return std::unexpected(*done.error);
  return base::Ok();
}

base::WithError<std::string> RunCapture(const std::string& data_dir, const std::string& app,
                                        const std::string& command) {
  if (base::TrimSpace(command).empty()) return {.error = base::Error{.message = "empty command"}};
  auto d = deployedOn(data_dir, app);
  if (!d) return {.error = d.error()};
  // The container's timeout ends the command itself (a limit of ours ends only the client), and
  // its -k the command that ignores SIGTERM; our deadline ends a client whose node went quiet.
  auto cmd = d->Docker({"exec", containerName(app), "timeout", "-k", kCaptureKillAfter,
                        kCaptureSeconds, "sh", "-c", command});
  if (!cmd) return {.error = cmd.error()};
  cmd->combined = true;
  cmd->timeout = kCaptureLimit;
  cmd->capture_limit = kCaptureOutput;
  auto done = base::Run(*cmd);
  return {.value = std::move(done.out), .error = done.error};
}

}  // namespace stavelin::apps
