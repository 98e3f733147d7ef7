// The object store of the services host: one single-node Garage cluster in stavelin-garage.
#include <thread>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/broker/broker_internal.h"
#include "internal/deploy/system_container.h"

namespace stavelin::broker {
namespace {

// Where a data node keeps the store; docker makes the folder on first use.
constexpr const char* kNodeGarageDir = "/var/lib/stavelin/garage";

// waitGarage waits until `garage status` answers and returns what it printed.
base::Result<std::string> waitGarage(const Broker& b) {
  const Options& o = b.Opts();
  for (int i = 0; i < o.garage_ready_tries; ++i) {
    auto status = deploy::Capture(garageExec(b, {"status"}));
    if (status.ok()) return status.out;
    if (o.garage_ready_pause.count() > 0) std::this_thread::sleep_for(o.garage_ready_pause);
  }
  auto window =
      std::chrono::duration_cast<std::chrono::seconds>(o.garage_ready_pause * o.garage_ready_tries);
  return base::Failf("garage did not become ready within {}s", window.count());
}

// garageRunArgs writes the configuration where the container will read it and returns the
// `docker run` that makes the container.
base::Result<std::vector<std::string>> garageRunArgs(const Broker& b, const std::string& config) {
  if (!b.Remote()) {
    auto abs = base::AbsPath(b.DataDir());
    if (!abs) return std::unexpected(abs.error());
    const std::string folder = base::JoinPath(*abs, "services/garage");
    const std::string file = base::JoinPath(folder, "garage.toml");
    if (auto made = base::MkdirAll(folder, 0700); !made) return std::unexpected(made.error());
    if (auto w = base::WriteFileAtomic(file, config, 0600); !w) return std::unexpected(w.error());
    // On the control node the store keeps the engine's default log settings.
    auto args = deploy::ManagedRunStart(kGarageContainer, deploy::kSharedNetwork,
                                        {"stavelin.service=garage"});
    args.insert(args.end(),
                {"-v", folder + ":/data", "-v", file + ":/etc/garage.toml", kGarageImage});
    return args;
  }
  // The configuration (with the RPC secret) travels on standard input, never in an argument.
  auto cmd =
      b.Docker({"run", "--rm", "-i", "-v", std::string(kNodeGarageDir) + ":/w", "alpine:3.20", "sh",
                "-c", "cat > /w/garage.toml && chmod 600 /w/garage.toml"});
  if (cmd) {
    cmd->stdin_text = config;
    cmd->timeout = deploy::kContainerStartLimit;  // the first use pulls alpine
  }
  auto wrote = deploy::Combined(std::move(cmd));
  if (!wrote.ok()) return base::Failf("writing garage config on node: {}", wrote.out);
  auto args =
      deploy::ManagedRunArgs(kGarageContainer, deploy::kSharedNetwork, {"stavelin.service=garage"},
                             {"-v", std::string(kNodeGarageDir) + ":/data", "-v",
                              std::string(kNodeGarageDir) + "/garage.toml:/etc/garage.toml"});
  args.insert(args.end(), {"-p", publishFlag(b, kGaragePort), kGarageImage});
  return args;
}

}  // namespace

base::Result<base::Command> garageExec(const Broker& b, std::vector<std::string> args) {
  args.insert(args.begin(), {"exec", kGarageContainer, "/garage"});
  return b.Docker(std::move(args));
}

std::string garageConfig(const std::string& rpc_secret) {
  return fmt::format(
      "metadata_dir = \"/data/meta\"\n"
      "data_dir = \"/data/data\"\n"
      "replication_factor = 1\n"
      "\n"
      "rpc_bind_addr = \"0.0.0.0:3901\"\n"
      "rpc_public_addr = \"{}:3901\"\n"
      "rpc_secret = \"{}\"\n"
      "\n"
      "[s3_api]\n"
      "s3_region = \"garage\"\n"
      "api_bind_addr = \"0.0.0.0:3900\"\n"
      "root_domain = \".s3.garage\"\n",
      kGarageContainer, rpc_secret);
}

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string parseGarageNodeID(std::string_view status) {
  for (const auto& line : base::Split(status, "\n")) {
    auto fields = base::Fields(line);
    if (!fields.empty() && fields[0].size() >= 16 && isHex(fields[0])) return fields[0];
  }
  return "";
}

GarageKey parseGarageKey(std::string_view output) {
  GarageKey key;
  for (const auto& line : base::Split(output, "\n")) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view label = base::TrimSpace(std::string_view(line).substr(0, colon));
    const std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    if (label == "Key ID" || label == "Access key ID") {
      key.id = value;
    } else if (label == "Secret key") {
      key.secret = value;
    }
  }
  return key;
}

GarageLayout parseGarageLayout(std::string_view show, std::string_view node) {
  GarageLayout layout;
  constexpr std::string_view kVersion = "Current cluster layout version:";
  bool current = false;
  for (const auto& line : base::Split(show, "\n")) {
    const std::string_view text = base::TrimSpace(line);
    if (text.starts_with("====")) {
      current = text == "==== CURRENT CLUSTER LAYOUT ====";
      continue;
    }
    if (text.starts_with(kVersion)) {
      long long v = 0;
      if (base::ParseInt(base::TrimSpace(text.substr(kVersion.size())), v) && v >= 0)
        layout.version = v;
      // The staged changes and the preview of the next layout follow: roles there are not yet
      // in force.
      current = false;
      continue;
    }
    if (!current) continue;
    // A role's line begins with the first 16 hex digits of the node's ID.
    const auto fields = base::Fields(text);
    if (!fields.empty() && fields[0].size() >= 16 && isHex(fields[0]) &&
        (node.starts_with(fields[0]) || std::string_view(fields[0]).starts_with(node))) {
      layout.has_role = true;
    }
  }
  return layout;
}

base::Result<> ensureGarage(const Broker& b) {
  if (auto net = ensureNetworkOn(b); !net) return net;
  if (!deploy::Succeeds(b.Docker({"container", "inspect", kGarageContainer}))) {
    auto secret = base::RandomHex(32);
    if (!secret) return std::unexpected(secret.error());
    auto args = garageRunArgs(b, garageConfig(*secret));
    if (!args) return std::unexpected(args.error());
    auto run = b.Docker(std::move(*args));
    if (run) run->timeout = deploy::kContainerStartLimit;
    auto started = deploy::Combined(std::move(run));
    if (!started.ok()) return base::Failf("starting garage: {}", started.out);
  }

  // The layout is looked at every time, not only when the container is new: a container whose
  // layout step failed once still needs it, and one made anew over the kept metadata (by hand,
  // or after a state restore) already has one, at a version past 1.
  auto status = waitGarage(b);
  if (!status) return std::unexpected(status.error());
  const std::string node = parseGarageNodeID(*status);
  if (node.empty()) return base::Failf("no garage node id in status:\n{}", *status);
  auto shown = deploy::Capture(garageExec(b, {"layout", "show"}));
  if (!shown.ok()) {
    return base::Failf("reading garage layout: {}",
                       base::TrimSpace(shown.err.empty() ? shown.out : shown.err));
  }
  const GarageLayout layout = parseGarageLayout(shown.out, node);
  if (!layout.version) return base::Failf("no garage layout version in:\n{}", shown.out);
  if (layout.has_role) return base::Ok();

  auto assigned =
      deploy::Combined(garageExec(b, {"layout", "assign", node, "-z", "dc1", "-c", "1G"}));
  if (!assigned.ok()) return base::Failf("assigning garage layout: {}", assigned.out);
  // Garage takes only the version after the current one; any other is refused.
  auto applied = deploy::Combined(
      garageExec(b, {"layout", "apply", "--version", std::to_string(*layout.version + 1)}));
  if (!applied.ok()) return base::Failf("applying garage layout: {}", applied.out);
  return base::Ok();
}

}  // namespace stavelin::broker
