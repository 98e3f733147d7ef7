#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/deploy/deployer.h"
#include "internal/domains/domains.h"
#include "internal/state/nodes.h"

namespace stavelin::apps {

// Placement answers "which node runs this, and how is it reached".
struct Placement {
  std::string Node;           // the registered node's name; "" for the control node
  deploy::Deployer Deployer;  // the zero Deployer for the control node
  bool Control = true;        // commands run on the control node itself
};

// IsControlNode: "" and "local", the names that an app's settings and defaultNode use for the
// control node.
[[nodiscard]] bool IsControlNode(std::string_view node);

// AppNode is the name of the node the app is assigned to: "node" of apps/<app>.json (no other
// key of it is read), else config.json's "defaultNode" (none when the configuration cannot be
// loaded). A missing settings file assigns nothing; one that cannot be read or parsed, or whose
// "node" is not text, gives that error.
[[nodiscard]] base::Result<std::string> AppNode(const std::string& data_dir, std::string_view app);

// PlaceRegistered reaches a registered node: its address and port, the node key (made by
// EnsureNodeKey on first need, whose error is the only one) and <data>/known_hosts.
[[nodiscard]] base::Result<Placement> PlaceRegistered(const std::string& data_dir,
                                                      const state::Node& node);

// FindPlacement places a node name as an app's settings name it: IsControlNode names the control
// node, any other name a registered node; nullopt when no node has that name. The errors of
// FindNode and EnsureNodeKey are returned unchanged.
[[nodiscard]] base::Result<std::optional<Placement>> FindPlacement(const std::string& data_dir,
                                                                   std::string_view node);

// PlaceApp places the app on its AppNode. A node name that is not registered fails with "app
// assigned to unknown node <name>"; a settings file that does not parse gives the JSON error.
[[nodiscard]] base::Result<Placement> PlaceApp(const std::string& data_dir, std::string_view app);

// PlaceNode places a node named in a node operation: "", "local" and "control" are the control
// node (nothing is read); any other name must be registered, else "no such node <name> (stavelin
// nodes list)".
[[nodiscard]] base::Result<Placement> PlaceNode(const std::string& data_dir, std::string_view node);

// DNSPointing is where the records of the app's custom hosts point, for domains::RegisterDNS:
// the Cloudflare token and, with one, TargetIP of the node the app is assigned to (AppNode; a
// settings file that cannot be read or parsed leaves the records on the default node, and a
// node name that is not registered on the control node's publicIP). Errors of the
// configuration, the reserved set and the node registry stand in the pointing.
[[nodiscard]] domains::Pointing DNSPointing(const std::string& data_dir, std::string_view app);

}  // namespace stavelin::apps
