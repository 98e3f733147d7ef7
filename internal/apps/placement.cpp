/*
 * Resolves where an app or a named node runs and how it is reached. AppNode takes the "node" key
 * of the app's settings, or else the configuration's DefaultNode. FindPlacement turns that name
 * into either the control node, which is an empty Placement, or a registered node, which
 * PlaceRegistered turns into an SSH Deployer. PlaceApp and PlaceNode turn an unknown name into
 * their own error. DNSPointing reads the configuration, then the token, then the node record, and
 * stores each failure in the returned pointing instead of failing.
 */
#include "internal/apps/placement.h"

#include <fmt/format.h>

#include "internal/apps/config.h"
#include "internal/base/files.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/deploy/node_key.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"

namespace stavelin::apps {

namespace {

// The one key of the settings file that places an app. A wrong type among the others (a
// hand-edited "port": "8080") is for the deploy to report; it must not keep the app's jobs, logs
// and domains from finding where it runs.
struct placementKeys {
  std::string Node;
};
const auto& JSONFields(const placementKeys*) {
  // The table is built on the first call and reused. "Config" is the type name that parse errors
  // report, as in "field Config.node of type string".
  static const base::json::Fields t("Config", base::json::Field{"node", &placementKeys::Node});
  return t;
}

}  // namespace

// "control" is not listed here, so an app whose settings say "control" is placed on an
// unregistered node of that name; only PlaceNode accepts it.
bool IsControlNode(std::string_view node) { return node.empty() || node == "local"; }

base::Result<std::string> AppNode(const std::string& data_dir, std::string_view app) {
  auto settings = ReadSettingsFile(data_dir, std::string(app));
  if (!settings) return std::unexpected(std::move(settings.error()));
  placementKeys keys;
  if (auto read = JSONFields(&keys).Read(*settings, keys); !read) {
    return std::unexpected(
        base::Wrap(std::move(read.error()), fmt::format("parsing apps/{}.json", app)));
  }
  // An empty "node", whether absent or written as "", falls through to the default, so {"node":""}
  // with default "alpha" places on alpha.
  if (!keys.Node.empty()) return keys.Node;
  auto cfg = state::LoadConfig(data_dir);
  // A configuration that cannot be loaded gives "", the control node, rather than an error.
  if (cfg.error) return std::string();
  return cfg.value.DefaultNode;
}

base::Result<Placement> PlaceRegistered(const std::string& data_dir, const state::Node& node) {
  // Only registered nodes reach this call, so placing on the control node never creates the key.
  auto key = deploy::EnsureNodeKey(data_dir);
  if (!key) return std::unexpected(std::move(key.error()));
  return Placement{
      .Node = node.Name,
      .Deployer = deploy::Deployer{.Host = node.Address,
                                   .Port = node.Port,
                                   .KeyPath = key->key,
                                   .KnownHosts = base::JoinPath(data_dir, "known_hosts")},
      .Control = false};
}

base::Result<std::optional<Placement>> FindPlacement(const std::string& data_dir,
                                                     std::string_view node) {
  // Placement{} has Control true, Node "" and a zero Deployer. No registry is read, so a broken
  // nodes.json cannot affect the control node.
  if (IsControlNode(node)) return Placement{};
  auto found = state::FindNode(data_dir, std::string(node));
  if (!found) return std::unexpected(std::move(found.error()));
  // An unknown name succeeds with nullopt, so each caller words its own error.
  if (!found->has_value()) return std::optional<Placement>();
  auto placed = PlaceRegistered(data_dir, **found);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return std::move(*placed);
}

base::Result<Placement> PlaceApp(const std::string& data_dir, std::string_view app) {
  auto node = AppNode(data_dir, app);
  if (!node) return std::unexpected(std::move(node.error()));
  auto placed = FindPlacement(data_dir, *node);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (!placed->has_value())
    return base::Failf("app assigned to unknown node {}", base::Quote(*node));
  return std::move(**placed);
}

base::Result<Placement> PlaceNode(const std::string& data_dir, std::string_view node) {
  // "control" is checked before FindPlacement, so it skips the registry entirely.
  if (node == "control") return Placement{};
  auto placed = FindPlacement(data_dir, node);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (!placed->has_value()) {
    return base::Failf("no such node {} (stavelin nodes list)", base::Quote(std::string(node)));
  }
  return std::move(**placed);
}

domains::Pointing DNSPointing(const std::string& data_dir, std::string_view app) {
  // Read in the order that registering a host needs them: without a token no address is.
  domains::Pointing at;
  auto cfg = state::LoadConfig(data_dir);
  if (cfg.error) {
    at.token = std::unexpected(*cfg.error);
    return at;
  }
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) {
    at.token = std::unexpected(std::move(reserved.error()));
    return at;
  }
  at.token = reserved->CFAPIToken;
  // With an empty token, at.ip is left as Pointing initialises it and no node is looked up.
  if (at.token->empty()) return at;
  auto assigned = AppNode(data_dir, app);
  // A settings error is dropped here: the records go to the default node, unlike PlaceApp, which
  // fails.
  const std::string node = assigned ? *assigned : cfg.value.DefaultNode;
  std::optional<state::Node> record;
  // An unregistered name gives a found result holding nullopt, so record stays empty, just as it
  // does for the control node. TargetIP then falls back to the configuration.
  if (!IsControlNode(node)) {
    auto found = state::FindNode(data_dir, node);
    if (!found) {
      at.ip = std::unexpected(std::move(found.error()));
      return at;
    }
    record = std::move(*found);
  }
  at.ip = domains::TargetIP(cfg.value, record);
  return at;
}

}  // namespace stavelin::apps
