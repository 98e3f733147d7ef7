#include "internal/state/nodes.h"

#include "internal/base/files.h"
#include "internal/state/write.h"

namespace stavelin::state {

base::json::Ordered NodeToJSON(const Node& n) { return JSONFields(&n).Write(n); }

base::Result<Node> NodeFromJSON(const base::json::Value& v) {
  Node n;
  if (auto read = JSONFields(&n).Read(v, n); !read) return std::unexpected(std::move(read.error()));
  return n;
}

namespace {

base::Result<std::vector<Node>> nodesFromJSON(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<Node> nodes;
  if (parsed->is_null()) return nodes;
  if (!parsed->is_array()) {
    return base::Failf("json: cannot unmarshal {} into value of type []Node",
                       base::json::TypeName(*parsed));
  }
  for (const auto& item : *parsed) {
    auto n = NodeFromJSON(item);
    if (!n) return std::unexpected(n.error());
    nodes.push_back(std::move(*n));
  }
  return nodes;
}

}  // namespace

base::Result<std::vector<Node>> LoadNodes(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, "nodes.json");
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::vector<Node>{};
    return std::unexpected(text.error());
  }
  // A read error names the file already; a decoding error is named here.
  auto nodes = nodesFromJSON(*text);
  if (!nodes) return base::WrapFail(std::move(nodes.error()), path);
  return nodes;
}

base::Result<> SaveNodes(const std::string& data_dir, const std::vector<Node>& nodes) {
  base::json::Ordered arr = base::json::Ordered::array();
  for (const auto& n : nodes) arr.push_back(NodeToJSON(n));
  return WriteStateFile(data_dir, "nodes.json", base::json::Write(arr, true) + "\n");
}

base::Result<> AddNode(const std::string& data_dir, Node node) {
  if (node.Port == 0) node.Port = 22;
  auto nodes = LoadNodes(data_dir);
  if (!nodes) return std::unexpected(nodes.error());
  bool replaced = false;
  for (auto& n : *nodes) {
    if (n.Name == node.Name) {
      n = node;
      replaced = true;
      break;
    }
  }
  if (!replaced) nodes->push_back(std::move(node));
  return SaveNodes(data_dir, *nodes);
}

base::Result<> RemoveNode(const std::string& data_dir, const std::string& name) {
  auto nodes = LoadNodes(data_dir);
  if (!nodes) return std::unexpected(nodes.error());
  size_t before = nodes->size();
  std::erase_if(*nodes, [&](const Node& n) { return n.Name == name; });
  if (nodes->size() == before) return base::Fail("no such node " + name);
  return SaveNodes(data_dir, *nodes);
}

base::Result<std::optional<Node>> FindNode(const std::string& data_dir, const std::string& name) {
  auto nodes = LoadNodes(data_dir);
  if (!nodes) return std::unexpected(nodes.error());
  for (const auto& n : *nodes) {
    if (n.Name == name) return std::optional<Node>(n);
  }
  return std::optional<Node>();
}

}  // namespace stavelin::state
