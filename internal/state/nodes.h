#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace stavelin::state {

// Node is one registered deploy node in nodes.json.
struct Node {
  std::string Name;
  std::string Address;  // [user@]host as handed to ssh
  int Port = 0;
  int HTTPPort = 0;
  int HTTPSPort = 0;
  std::string PublicIP;
  int64_t HcloudID = 0;
  std::string Type;
  bool Reserved = false;

  bool operator==(const Node&) const = default;
};

// The JSON keys of a Node, in the order they are written.
inline const auto& JSONFields(const Node*) {
  namespace json = base::json;
  static const json::Fields t(
      "Node", json::Field{"name", &Node::Name}, json::Field{"address", &Node::Address},
      json::Field{"port", &Node::Port}, json::Field{"httpPort", &Node::HTTPPort, json::kOmitEmpty},
      json::Field{"httpsPort", &Node::HTTPSPort, json::kOmitEmpty},
      json::Field{"publicIP", &Node::PublicIP, json::kOmitEmpty},
      json::Field{"hcloudID", &Node::HcloudID, json::kOmitEmpty},
      json::Field{"type", &Node::Type, json::kOmitEmpty},
      json::Field{"reserved", &Node::Reserved, json::kOmitEmpty});
  return t;
}

// NodeToJSON and NodeFromJSON are a Node as nodes.json holds it; reading reports a wrong type.
[[nodiscard]] base::json::Ordered NodeToJSON(const Node& n);
[[nodiscard]] base::Result<Node> NodeFromJSON(const base::json::Value& v);

// LoadNodes reads the registry, nodes.json, in its order; a missing file is no nodes, and a
// file that does not decode is an error naming it.
[[nodiscard]] base::Result<std::vector<Node>> LoadNodes(const std::string& data_dir);
// SaveNodes replaces nodes.json whole (0600) with nodes in their order.
[[nodiscard]] base::Result<> SaveNodes(const std::string& data_dir, const std::vector<Node>& nodes);
// AddNode replaces the first node of the same name in place, or appends; a port of 0 means 22.
[[nodiscard]] base::Result<> AddNode(const std::string& data_dir, Node node);
// RemoveNode removes every node of that name; none is the error "no such node <name>".
[[nodiscard]] base::Result<> RemoveNode(const std::string& data_dir, const std::string& name);
// FindNode is the first node of that name, none when there is none.
[[nodiscard]] base::Result<std::optional<Node>> FindNode(const std::string& data_dir,
                                                         const std::string& name);

}  // namespace stavelin::state
