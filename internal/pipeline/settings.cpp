/*
 * Gathers what a deploy needs for one image of an app and cleans up around it. readStored reads
 * the settings file, configuration, node registry and domains once and keeps each read's error.
 * appConfig turns these into DeploySettings: defaults, a checked health path, a default node, and
 * a port from the file or the image. prepareDeploy adds the variables, reserved secrets, TLS
 * decision, hosts and target Deployer, and deploySpec turns that into a deploy::Spec.
 * stopOtherCopies and pruneImages run docker rm and rmi, locally or through a node's Deployer, and
 * only report on the stream.
 */
#include "internal/pipeline/settings.h"

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ostream>

#include "internal/apps/config.h"
#include "internal/apps/placement.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/certs/certs.h"
#include "internal/deploy/names.h"
#include "internal/domains/domains.h"
#include "internal/secrets/secrets.h"
#include "internal/state/config.h"

namespace stavelin::pipeline {

namespace {

// Built once on first use. The path must start with a slash and then hold only these path and
// query characters, so "/status?x=1" passes and "/a b" fails.
const RE2& healthPathPattern() {
  static const RE2 re("^/[A-Za-z0-9/_.?&=~%+-]*$");
  return re;
}

// portFromImage takes the container port from the image's exposed ports: the lowest TCP port.
base::Result<int> portFromImage(const std::string& app, const std::string& image) {
  // The output is the image's exposed ports as a JSON object keyed like "8080/tcp", or null when
  // the image exposes none.
  auto out = base::Run(base::Command{
      .argv = {"docker", "image", "inspect", "-f", "{{json .Config.ExposedPorts}}", image}});
  // A failed inspect, such as a missing image, is wrapped with the quoted image, e.g. `inspecting
  // image "web:abc": exit status 1`.
  if (!out.ok()) return base::WrapFail(*out.error, "inspecting image " + base::Quote(image));
  // The doubled braces print literal braces, so the message shows {"port": <port>}.
  auto unknown = [&] {
    return base::Failf("unknown container port for {}: set apps/{}.json to {{\"port\": <port>}}",
                       app, app);
  };
  // Zero means no usable TCP port: no ports, UDP only, or output that is not a JSON object.
  const int best = lowestExposedPort(out.out);
  if (best == 0) return unknown();
  return best;
}

// findNode is the registered node of that name, as nodes.json lists them.
std::optional<state::Node> findNode(const std::vector<state::Node>& nodes,
                                    const std::string& name) {
  // First node with that exact name; the record is returned as a copy.
  for (const auto& n : nodes) {
    if (n.Name == name) return n;
  }
  return std::nullopt;
}

// docker may print the message on either stream, so both are searched.
bool noSuchContainer(const base::Outcome& o) {
  return o.out.find("No such container") != std::string::npos ||
         o.err.find("No such container") != std::string::npos;
}

// stdout followed by stderr, trimmed, for the cleanup messages.
std::string bothStreams(const base::Outcome& o) {
  return std::string(base::TrimSpace(o.out + o.err));
}

}  // namespace

// Any input that does not parse to a JSON object, "null" included, gives 0. Example:
// {"9000/tcp":{},"53/udp":{},"3000/tcp":{}} skips the udp key, takes 9000, then replaces it with
// 3000.
int lowestExposedPort(std::string_view exposed_ports) {
  auto parsed = base::json::Parse(base::TrimSpace(exposed_ports));
  if (!parsed || !parsed->is_object()) return 0;
  int best = 0;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& key = it.key();
    if (!key.ends_with("/tcp")) continue;
    long long port = 0;
    // Drops the four characters of "/tcp" and keeps the number in front.
    std::string num = key.substr(0, key.size() - 4);
    // Signs are refused before parsing, so "+80/tcp" and "-1/tcp" are skipped, and only 1 to 65535
    // is kept, which also keeps the cast to int in range.
    if (num.empty() || num[0] == '+' || num[0] == '-' || !base::ParseInt(num, port) || port <= 0 ||
        port > 65535) {
      continue;
    }
    if (best == 0 || port < best) best = static_cast<int>(port);
  }
  return best;
}

// Every file is read here even if a later step fails first. The errors stay in the struct, so the
// steps that need a file report them in their own order.
Stored readStored(const std::string& data_dir, const std::string& app) {
  Stored stored{.settings = apps::ReadSettingsText(data_dir, app),
                .cfg = state::LoadConfig(data_dir),
                .nodes = state::LoadNodes(data_dir)};
  if (auto own = domains::ForApp(data_dir, app); !own) {
    stored.domains = std::unexpected(std::move(own.error()));
  } else {
    // An app with no domains entry gets an empty list, not an error.
    stored.domains = own->value_or(std::vector<domains::Domain>{});
  }
  return stored;
}

base::Result<DeploySettings> appConfig(const std::string& data_dir, const std::string& app,
                                       const std::string& image) {
  return appConfig(app, image, readStored(data_dir, app));
}

base::Result<DeploySettings> appConfig(const std::string& app, const std::string& image,
                                       const Stored& stored) {
  // Starts from the struct defaults: port 0, health path "/", 512 MB, 256 pids, control node.
  DeploySettings s;
  // A missing settings file leaves the defaults. One that cannot be read or parsed is an error:
  // with the defaults, an app placed on a node would be deployed to the control node, and its
  // copy on its own node stopped as an old one.
  if (!stored.settings) return std::unexpected(stored.settings.error());
  // Decode errors read like "parsing apps/web.json: …".
  auto decoded = apps::DecodeConfig(app, *stored.settings);
  if (!decoded) return std::unexpected(decoded.error());
  apps::Config file = std::move(*decoded);
  s.Node = file.Node;
  s.Kind = file.Kind;
  s.Dockerfile = file.Dockerfile;
  // Only positive limits replace the defaults, so memoryMB 0 or pidsLimit -3 keep 512 and 256.
  // Larger values are capped at INT32_MAX before narrowing.
  if (file.MemoryMB > 0) s.MemoryMB = static_cast<int>(std::min<int64_t>(file.MemoryMB, INT32_MAX));
  if (file.PidsLimit > 0)
    s.PidsLimit = static_cast<int>(std::min<int64_t>(file.PidsLimit, INT32_MAX));
  if (!file.HealthPath.empty()) {
    // "status" becomes "/status". An empty value keeps "/".
    s.HealthPath = file.HealthPath[0] == '/' ? file.HealthPath : "/" + file.HealthPath;
  }
  // The defaulted path is checked, but the error quotes the file's own value, so "a b" is reported
  // as "a b" and not "/a b".
  if (!RE2::FullMatch(s.HealthPath, healthPathPattern())) {
    return base::Failf("invalid healthPath {} in apps/{}.json (path characters only)",
                       base::Quote(file.HealthPath), app);
  }
  // The default node applies only when the file names no node. A configuration that failed to load
  // is passed over here, and prepareDeploy reports its error after this step.
  if (s.Node.empty()) {
    const base::WithError<state::Config>& cfg = stored.cfg;
    if (!cfg.error && !cfg.value.DefaultNode.empty()) {
      const std::string& def = cfg.value.DefaultNode;
      // The registry is needed only when a default node is set, and its read error is reported
      // against that node's name.
      if (!stored.nodes)
        return base::WrapFail(stored.nodes.error(), "defaultNode " + base::Quote(def));
      auto node = findNode(*stored.nodes, def);
      if (!node) {
        return base::Failf(
            "defaultNode {} is not a registered node (stavelin nodes add, or config set "
            "defaultNode \"\")",
            base::Quote(def));
      }
      // A reserved node takes no app deploys, so it cannot be the default.
      if (node->Reserved) {
        return base::Failf("defaultNode {} is reserved (no app deploys) \u2014 pick another node",
                           base::Quote(def));
      }
      s.Node = def;
    }
  }
  // A worker returns with port 0 even when the file names a port, and its image is never
  // inspected.
  if (s.Kind == "worker") return s;
  // A port of 1 or more in the file wins, and the image is not inspected.
  if (file.Port >= 1) {
    s.Port = file.Port;
    return s;
  }
  auto from_image = portFromImage(app, image);
  if (!from_image) return std::unexpected(from_image.error());
  s.Port = *from_image;
  return s;
}

// Only the Deployer is kept from the placement result.
base::Result<deploy::Deployer> nodeDeployer(const std::string& data_dir, const state::Node& node) {
  auto placed = apps::PlaceRegistered(data_dir, node);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return std::move(placed->Deployer);
}

base::Result<Target> deployTarget(const std::string& data_dir, const DeploySettings& settings,
                                  const base::Result<std::vector<state::Node>>& nodes) {
  // When IsControlNode holds, the result is an empty Target: the zero Deployer and no node record.
  // The registry is not read, so its error does not matter in that case.
  if (apps::IsControlNode(settings.Node)) return Target{};
  if (!nodes) return std::unexpected(nodes.error());
  auto node = findNode(*nodes, settings.Node);
  if (!node) {
    return base::Failf("app assigned to unknown node {} (stavelin nodes add)",
                       base::Quote(settings.Node));
  }
  // The node record is carried in the Target so callers can pass it as the target of
  // stopOtherCopies.
  auto placed = apps::PlaceRegistered(data_dir, *node);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return Target{.deployer = std::move(placed->Deployer), .node = std::move(node)};
}

void stopOtherCopies(const std::string& data_dir, const std::string& app,
                     const std::optional<state::Node>& target, std::ostream& w) {
  stopOtherCopies(data_dir, app, target, state::LoadNodes(data_dir), w);
}

void stopOtherCopies(const std::string& data_dir, const std::string& app,
                     const std::optional<state::Node>& target,
                     const base::Result<std::vector<state::Node>>& nodes, std::ostream& w) {
  // The container name comes from AppContainer ("app-web" for web in the tests), the same on every
  // node.
  const std::string container = deploy::AppContainer(app);
  // A deploy node is the target, so the control node's local copy is an old one and is removed.
  // With no target the local container is the deploy itself and is not touched.
  if (target) {
    auto out = base::Run(base::Command{.argv = {"docker", "rm", "-f", container}});
    // With --force the client reports a missing container as a warning and exits 0, so the
    // text decides, not the status.
    if (noSuchContainer(out)) {
      // there was no local copy
    } else if (out.ok()) {
      w << "stopped previous local copy of " << app << "\n";
    } else {
      w << "cleanup: could not remove local " << container << ": " << bothStreams(out) << "\n";
    }
  }
  // When the registry could not be read, only the local copy has been handled.
  if (!nodes) return;
  for (const auto& node : *nodes) {
    // The target is matched by name only.
    if (target && node.Name == target->Name) continue;
    auto d = nodeDeployer(data_dir, node);
    // A node whose Deployer cannot be built is skipped without a message.
    if (!d) continue;
    // Builds the docker command that runs for that node; in the tests it goes through ssh.
    auto cmd = d->Docker({"rm", "-f", container});
    if (!cmd) {
      w << "cleanup: could not remove " << container << " on " << node.Name << ": "
        << cmd.error().message << "\n";
      continue;
    }
    auto out = base::Run(*cmd);
    if (noSuchContainer(out)) {
      // there was no copy on that node
    } else if (out.ok()) {
      w << "stopped previous copy of " << app << " on " << node.Name << "\n";
    } else {
      std::string text = bothStreams(out);
      // If both streams are empty, such as when the command could not start, the run error's
      // message is printed instead.
      if (text.empty() && out.error) text = out.error->message;
      w << "cleanup: could not remove " << container << " on " << node.Name << ": " << text << "\n";
    }
  }
  w.flush();
}

// Lines are kept in the order docker lists them: the first `keep` matching tags stay and every
// later one is removed. Failures only end the pass or skip a line.
void pruneImages(const deploy::Deployer& d, const std::string& app, int keep, std::ostream& w) {
  auto cmd = d.Docker({"images", "--format", "{{.Repository}}:{{.Tag}}"});
  // If the listing command cannot be built or fails, nothing is pruned.
  if (!cmd) return;
  auto out = base::Run(*cmd);
  if (!out.ok()) return;
  int kept = 0;
  for (const auto& raw : base::Split(out.out, "\n")) {
    std::string line(base::TrimSpace(raw));
    // Blank lines and latest tags are skipped and are not counted toward keep.
    if (line.empty() || line.ends_with(":latest")) continue;
    // The last colon splits the tag, so "reg:5000/web:s3" gives repo "reg:5000/web".
    auto colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    std::string repo = line.substr(0, colon);
    // The repo must equal the app's repo or end in "/" plus it, so "reg:5000/web" counts for web
    // but "web-api" does not.
    if (repo != deploy::ImageRepo(app) && !repo.ends_with("/" + deploy::ImageRepo(app))) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    w << "pruning old image " << line << "\n";
    auto rmi = d.Docker({"rmi", "-f", line});
    if (!rmi) continue;
    // rmi output, both streams, goes straight to w, and its result is ignored.
    rmi->stdout_writer = &w;
    rmi->combined = true;
    (void)base::Run(*rmi);
  }
  w.flush();
}

// Worker is set from Kind. Domains gets only the kind "app" hosts, not every domain.
deploy::Spec deploySpec(const std::string& app, const std::string& image, const DeployInputs& in) {
  return deploy::Spec{.App = app,
                      .Image = image,
                      .Port = in.settings.Port,
                      .Env = in.env,
                      .AppsDomain = in.cfg.AppsDomain,
                      .Domains = in.hosts,
                      .TLS = in.tls.TLS,
                      .HealthPath = in.settings.HealthPath,
                      .MemoryMB = in.settings.MemoryMB,
                      .PidsLimit = in.settings.PidsLimit,
                      .Worker = in.settings.Kind == "worker",
                      .CustomCert = in.tls.CustomCert};
}

base::Result<DeployInputs> prepareDeploy(const std::string& data_dir, const std::string& app,
                                         const std::string& image, StepContext context) {
  return prepareDeploy(data_dir, app, image, readStored(data_dir, app), context);
}

base::Result<DeployInputs> prepareDeploy(const std::string& data_dir, const std::string& app,
                                         const std::string& image, const Stored& stored,
                                         StepContext context) {
  // In the worker, the step name wraps the error. For a rollback the error passes through
  // unchanged.
  const bool worker = context == StepContext::kWorker;
  auto step = [&](base::Error e, const char* what) -> std::unexpected<base::Error> {
    if (!worker) return std::unexpected(std::move(e));
    return base::WrapFail(std::move(e), what);
  };
  DeployInputs in;
  // Settings errors are never wrapped, in either context.
  auto settings = appConfig(app, image, stored);
  if (!settings) return std::unexpected(std::move(settings.error()));
  in.settings = std::move(*settings);
  auto env = secrets::Get(data_dir, app);
  if (!env) return step(std::move(env.error()), "loading env");
  in.env = std::move(*env);
  // The configuration's read error surfaces here, after appConfig passed over it.
  if (stored.cfg.error) return step(*stored.cfg.error, "loading config");
  in.cfg = stored.cfg.value;
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) return step(std::move(reserved.error()), "loading stavelin secrets");
  in.reserved = std::move(*reserved);
  // The TLS decision comes after the reserved set because it needs the Cloudflare token from it.
  in.tls = decideTLS(data_dir, app, in.cfg.ACMEEmail, in.reserved.CFAPIToken);
  // The domains error is wrapped in both contexts.
  if (!stored.domains) return base::WrapFail(stored.domains.error(), "loading domains");
  in.domains = *stored.domains;
  for (const auto& d : in.domains) {
    // Only kind "app" hosts are routed; in.domains keeps every kind.
    if (d.Kind == "app") in.hosts.push_back(d.Host);
  }
  // The target is resolved last, so an unknown or unplaceable node is reported only after every
  // file has been read.
  auto target = deployTarget(data_dir, in.settings, stored.nodes);
  if (!target) return std::unexpected(std::move(target.error()));
  in.target = std::move(target->deployer);
  in.node = std::move(target->node);
  return in;
}

TLSDecision decideTLS(const std::string& data_dir, const std::string& app,
                      const std::string& acme_email, const std::string& cf_token) {
  // ACME needs both the email and the token. An app or default certificate counts as installed.
  // E.g. email and token but no certificate gives TLS true and CustomCert false.
  bool acme = !acme_email.empty() && !cf_token.empty();
  bool installed = certs::Custom(data_dir, app) || certs::HasDefault(data_dir);
  return TLSDecision{.TLS = acme || installed, .CustomCert = installed};
}

}  // namespace stavelin::pipeline
