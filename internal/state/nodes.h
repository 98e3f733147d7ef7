#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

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

[[nodiscard]] base::json::Ordered NodeToJSON(const Node& n);
[[nodiscard]] base::Result<Node> NodeFromJSON(const base::json::Value& v);

[[nodiscard]] base::Result<std::vector<Node>> LoadNodes(const std::string& data_dir);
[[nodiscard]] base::Result<> SaveNodes(const std::string& data_dir, const std::vector<Node>& nodes);
// AddNode replaces the first node of the same name in place, or appends; a port of 0 means 22.
[[nodiscard]] base::Result<> AddNode(const std::string& data_dir, Node node);
[[nodiscard]] base::Result<> RemoveNode(const std::string& data_dir, const std::string& name);
[[nodiscard]] base::Result<std::optional<Node>> FindNode(const std::string& data_dir,
                                                         const std::string& name);

}  // namespace stavelin::state
