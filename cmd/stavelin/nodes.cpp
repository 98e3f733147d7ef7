// stavelin nodes: register, create, list and remove the deploy nodes, report on them, and
// drive the power, size, package upgrades and reboots of every machine, the control node too.
#include "internal/nodes/nodes.h"

#include <fmt/format.h>

#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/base/strings.h"
#include "internal/hcloud/context.h"
#include "internal/nodes/ops.h"
#include "internal/nodes/provision.h"
#include "internal/state/nodes.h"

namespace stavelin::cmd {

namespace {

struct NodesFlags {
  explicit NodesFlags(base::FlagSet& fs)
      : data(DataFlag(fs)),
        port(fs.Int("port", 22, "ssh port")),
        http_port(
            fs.Int("http-port", 0, "public HTTP port on the node (default: stavelin httpPort)")),
        https_port(
            fs.Int("https-port", 0, "public HTTPS port on the node (default: stavelin httpsPort)")),
        public_ip(fs.String("public-ip", "", "node's public IP for per-app DNS records")),
        host_key(fs.String("host-key", "",
                           "expected SSH host key fingerprint (SHA256:...) — verified at "
                           "registration")),
        type(fs.String("type", "cpx22", "create: Hetzner server type (e.g. cpx22, cx23)")),
        location(fs.String("location", "fsn1", "create: Hetzner location")),
        to(fs.String("to", "", "scale: target server type (e.g. cpx32)")),
        disk(fs.Bool("disk", false, "scale: also grow the disk (permanent, no downgrade)")),
        reserved(fs.Bool("reserved", false,
                         "add: manage the node (status, scale, power, update) but never deploy "
                         "apps to it")) {}
  std::string& data;
  int& port;
  int& http_port;
  int& https_port;
  std::string& public_ip;
  std::string& host_key;
  std::string& type;
  std::string& location;
  std::string& to;
  bool& disk;
  bool& reserved;
};

base::Result<> nodesAdd(const NodesFlags& f, const std::string& name, const std::string& address) {
  state::Node node{.Name = name,
                   .Address = address,
                   .Port = f.port,
                   .HTTPPort = f.http_port,
                   .HTTPSPort = f.https_port,
                   .PublicIP = f.public_ip,
                   .Reserved = f.reserved};
  if (auto r = nodes::Add(f.data, node, f.host_key); !r) return r;
  // The port as typed: the registry turns 0 into 22, this line does not.
  std::cout << fmt::format("added node {} ({}:{})\n", base::Quote(name), address, f.port);
  return base::Ok();
}

base::Result<> nodesList(const std::string& data) {
  auto registered = state::LoadNodes(data);
  if (!registered) return std::unexpected(std::move(registered.error()));
  for (const auto& n : *registered)
    std::cout << fmt::format("{}\t{}:{}\n", n.Name, n.Address, n.Port);
  return base::Ok();
}

base::Result<> nodesStatus(const std::string& data) {
  auto statuses = nodes::Statuses(data);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  for (const auto& s : *statuses) {
    std::string apps = s.Apps.empty() ? "-" : base::Join(s.Apps, ",");
    const char* health = !s.Reachable ? "UNREACHABLE" : s.Docker ? "ok" : "docker down";
    std::cout << fmt::format("{}\t{}\t{}\tapps: {}\n", s.Node.Name, s.Node.Address, health, apps);
  }
  return base::Ok();
}

}  // namespace

base::Result<> runNodes(const Args& args) {
  if (args.empty()) {
    return base::Fail(
        "usage: stavelin nodes <add|create|delete|list|remove> [-data dir] [name address] [--port "
        "n]");
  }
  const std::string& sub = args[0];
  base::FlagSet fs("nodes " + sub);
  NodesFlags f(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);

  if (sub == "add") {
    if (pos.size() != 2) {
      return base::Fail(
          "usage: stavelin nodes add [-data dir] [--port n] [--http-port n] [--https-port n] "
          "[--public-ip ip] [--reserved] <name> <user@host>");
    }
    return nodesAdd(f, pos[0], pos[1]);
  }
  if (sub == "create") {
    if (pos.size() != 1) {
      return base::Fail(
          "usage: stavelin nodes create [-data dir] [--type cpx22] [--location fsn1] <name>");
    }
    // No deadline: the provisioning's own waits bound it.
    auto node = nodes::Provision(hcloud::Context{}, f.data, pos[0], f.type, f.location);
    if (!node) return std::unexpected(std::move(node.error()));
    std::cout << fmt::format(
        "provisioned node {} at {} — install completes via cloud-init; verified over ssh\n",
        base::Quote(node->Name), node->Address);
    return base::Ok();
  }
  if (sub == "delete") {
    if (pos.size() != 1) return base::Fail("usage: stavelin nodes delete [-data dir] <name>");
    if (auto r = nodes::Delete(hcloud::Context{}, f.data, pos[0]); !r) return r;
    std::cout << fmt::format("deleted node {}\n", base::Quote(pos[0]));
    return base::Ok();
  }
  if (sub == "list") return nodesList(f.data);
  if (sub == "remove") {
    if (pos.size() != 1) return base::Fail("usage: stavelin nodes remove [-data dir] <name>");
    return state::RemoveNode(f.data, pos[0]);
  }
  if (sub == "status") return nodesStatus(f.data);
  if (sub == "power") {
    if (pos.size() != 2 || (pos[1] != "on" && pos[1] != "off"))
      return base::Fail("usage: stavelin nodes power [-data dir] <name|control> on|off");
    return nodes::Power(f.data, pos[0], pos[1] == "on");
  }
  if (sub == "scale") {
    if (pos.size() != 1 || f.to.empty())
      return base::Fail(
          "usage: stavelin nodes scale [-data dir] <name|control> --to <type> [--disk]");
    // The daemon's runs take the same lock: one rescale or update of a machine at a time.
    auto lock = nodes::LockMachine(f.data, pos[0]);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return nodes::Scale(f.data, pos[0], f.to, f.disk);
  }
  if (sub == "update") {
    if (pos.size() != 1)
      return base::Fail("usage: stavelin nodes update [-data dir] <name|control>");
    auto lock = nodes::LockMachine(f.data, pos[0]);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return nodes::Update(f.data, pos[0]);
  }
  if (sub == "reboot") {
    if (pos.size() != 1)
      return base::Fail("usage: stavelin nodes reboot [-data dir] <name|control>");
    // Announced first: the machine goes away mid-call, and a failure is reported after it.
    std::cout << fmt::format("rebooting {} — back in about a minute\n", pos[0]);
    return nodes::Reboot(f.data, pos[0]);
  }
  return base::Failf("unknown nodes subcommand {}", base::Quote(sub));
}

}  // namespace stavelin::cmd
