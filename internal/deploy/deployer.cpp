#include "internal/deploy/deployer.h"

#include <string_view>

#include "internal/base/strings.h"
#include "internal/base/time.h"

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
  // Callers quote the output as the reason of a failure; a deadline's is not in it.
  if (out.timed_out) out.out += (out.out.empty() ? "" : "\n") + out.error->message;
  return out;
}

base::Outcome Capture(const base::Result<base::Command>& cmd) {
  if (!cmd) return base::Outcome{.error = cmd.error()};
  return base::Run(*cmd);
}

bool Absent(const base::Outcome& out) {
  // docker exits 1 with "Error: No such object: x", "... No such container: x", "... No such
  // image: x", "... No such network: x" or, from newer engines, "network x not found" and
  // "get x: no such volume"; over ssh the remote status and text come through unchanged.
  if (out.timed_out || out.exit.signal != 0 || out.exit.code != 1) return false;
  const std::string text = base::ToLower(out.err + "\n" + out.out);
  for (std::string_view answer : {"no such object", "no such container", "no such image",
                                  "no such network", "no such volume"}) {
    if (text.find(answer) != std::string::npos) return true;
  }
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (l.starts_with("error response from daemon: network ") && l.ends_with(" not found"))
      return true;
  }
  return false;
}

std::string Reason(const base::Outcome& out) {
  if (out.timed_out) return "no answer within " + base::FormatDuration(out.limit);
  for (const std::string* stream : {&out.err, &out.out}) {
    std::string_view text = base::TrimSpace(*stream);
    if (text.empty()) continue;
    auto nl = text.rfind('\n');
    return std::string(base::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1)));
  }
  return out.error ? out.error->message : "failed";
}

namespace {

// askFailed is the error of a look that could not be answered: "<command>: <reason>" (a
// deadline's message names the command already).
base::Error askFailed(const base::Command& cmd, const base::Outcome& out) {
  base::Error e = out.error.value_or(base::Error{});
  if (!out.timed_out) {
    e.message = fmt::format("{}: {}", cmd.name.empty() ? base::CommandName(cmd.argv) : cmd.name,
                            Reason(out));
  }
  return e;
}

}  // namespace

base::Result<bool> Exists(const base::Result<base::Command>& inspect) {
  if (!inspect) return std::unexpected(inspect.error());
  auto out = base::Run(*inspect);
  if (out.ok()) return true;
  if (Absent(out)) return false;
  return std::unexpected(askFailed(*inspect, out));
}

base::Result<std::optional<std::string>> ContainerApp(const Deployer& d, const std::string& name) {
  auto cmd =
      d.Docker({"container", "inspect", "-f", "{{index .Config.Labels \"stavelin.app\"}}", name});
  if (!cmd) return std::unexpected(cmd.error());
  auto out = base::Run(*cmd);
  if (out.ok()) return std::optional<std::string>(std::string(base::TrimSpace(out.out)));
  if (Absent(out)) return std::optional<std::string>();
  return std::unexpected(askFailed(*cmd, out));
}

base::Result<bool> Check(const base::Result<base::Command>& question) {
  if (!question) return std::unexpected(question.error());
  auto out = base::Run(*question);
  if (out.ok()) return true;
  if (!out.timed_out && out.exit.signal == 0 && out.exit.code > 0 && out.exit.code != 255) {
    return false;
  }
  return std::unexpected(askFailed(*question, out));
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
  // A deadline's message names the remote command and the node, not ssh's options.
  cmd.name = base::CommandName({text}) + " on " + Host;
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
  auto cmd = SSHRun(text);
  if (cmd) {
    args.insert(args.begin(), "docker");
    cmd->name = base::CommandName(args) + " on " + Host;
  }
  return cmd;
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
  const std::string net = AppNetworkName(app);
  auto there = Exists(Docker({"container", "inspect", container}));
  if (!there)
    return base::WrapFail(std::move(there.error()),
                          fmt::format("connecting {} to {}", container, net));
  if (!*there) return base::Ok();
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
