#include "internal/deploy/deployer.h"

#include <string_view>

#include "internal/base/strings.h"

namespace stavelin::deploy {
namespace {

std::vector<std::string> sshArgs(const Deployer& d) {
  std::vector<std::string> args{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
  if (!d.KeyPath.empty()) {
    args.push_back("-i");
    args.push_back(d.KeyPath);
  }
  // No host-key option: in batch mode ssh refuses a node whose key is not in this file.
  if (!d.KnownHosts.empty()) {
    args.push_back("-o");
    args.push_back("UserKnownHostsFile=" + d.KnownHosts);
  }
  if (d.Port > 0) {
    args.push_back("-p");
    args.push_back(std::to_string(d.Port));
  }
  return args;
}

}  // namespace

std::string AppNetworkName(const std::string& app) { return "app-net-" + app; }

bool Succeeds(const base::Result<base::Command>& cmd) {
  if (!cmd) return false;
  return base::Run(*cmd).ok();
}

base::Outcome Combined(base::Result<base::Command> cmd) {
  if (!cmd) return base::Outcome{.out = cmd.error().message, .error = cmd.error()};
  cmd->combined = true;
  auto out = base::Run(*cmd);
  // Messages quote the output up to its last word: docker ends every answer with a line break,
  // which would leave the rest of a log line standing on a line of its own.
  const auto end = out.out.find_last_not_of(" \t\r\n");
  out.out.erase(end == std::string::npos ? 0 : end + 1);
  return out;
}

base::Outcome Capture(const base::Result<base::Command>& cmd) {
  if (!cmd) return base::Outcome{.error = cmd.error()};
  return base::Run(*cmd);
}

base::Result<> ValidNodeAddress(const std::string& address) {
  auto refuse = [&] {
    return base::Failf("invalid node address {}: want [user@]host", base::Quote(address));
  };
  if (address.empty() || address.front() == '-') return refuse();
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7f) return refuse();
  }
  // ssh splits user and host at the last at sign.
  auto at = address.rfind('@');
  if (at != std::string::npos) {
    std::string_view host = std::string_view(address).substr(at + 1);
    if (at == 0 || host.empty() || host.front() == '-') return refuse();
  }
  return base::Ok();
}

base::Result<base::Command> Deployer::SSHRun(const std::string& text) const {
  if (Host.empty()) return base::Command{.argv = {"sh", "-c", text}};
  if (auto ok = ValidNodeAddress(Host); !ok) return std::unexpected(ok.error());
  base::Command cmd{.argv = {"ssh"}};
  for (auto& a : sshArgs(*this)) cmd.argv.push_back(std::move(a));
  // "--" ends ssh's options, so the destination can never be read as one.
  cmd.argv.push_back("--");
  cmd.argv.push_back(Host);
  cmd.argv.push_back(text);
  return cmd;
}

base::Result<base::Command> Deployer::Docker(std::vector<std::string> args) const {
  if (Host.empty()) {
    base::Command cmd{.argv = {"docker"}};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    return cmd;
  }
  std::string text = "docker";
  for (const auto& a : args) {
    text += ' ';
    text += base::ShellQuote(a);
  }
  return SSHRun(text);
}

base::Result<> Deployer::EnsureSharedNetwork() const {
  if (Succeeds(Docker({"network", "inspect", kSharedNetwork}))) return base::Ok();
  auto created = Combined(Docker({"network", "create", kSharedNetwork}));
  // Another process starting at the same moment may have made it since the look.
  if (!created.ok() && !Succeeds(Docker({"network", "inspect", kSharedNetwork}))) {
    return base::Failf("creating docker network {}: {}", base::Quote(kSharedNetwork), created.out);
  }
  return base::Ok();
}

base::Result<> Deployer::EnsureAppNetwork(const std::string& app) const {
  const std::string net = AppNetworkName(app);
  if (!Succeeds(Docker({"network", "inspect", net}))) {
    auto created = Combined(Docker({"network", "create", net}));
    // Another process may have made it since the look (the engine then refuses the name).
    if (!created.ok() && !Succeeds(Docker({"network", "inspect", net})))
      return base::Failf("creating app network {}: {}", base::Quote(net), created.out);
  }
  return ConnectService(app, kTraefikContainer);
}

base::Result<> Deployer::ConnectService(const std::string& app,
                                        const std::string& container) const {
  if (!Succeeds(Docker({"inspect", container}))) return base::Ok();
  const std::string net = AppNetworkName(app);
  auto connected = Combined(Docker({"network", "connect", net, container}));
  if (connected.ok() || connected.out.find("already exists") != std::string::npos)
    return base::Ok();
  return base::Failf("connecting {} to {}: {}", container, net, connected.out);
}

base::Result<> EnsureNetwork() {
  // Always the control node: the shared network carries the registry there.
  return Deployer().EnsureSharedNetwork();
}

}  // namespace stavelin::deploy
