#include "internal/deploy/deployer.h"

#include <algorithm>
#include <ostream>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/record.h"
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

// namedNetworks lists the IDs of the networks that carry a name on the Deployer's node.
base::Result<std::vector<std::string>> namedNetworks(const Deployer& d, const std::string& name) {
  // The engine's name filter matches a pattern; only the whole name counts.
  auto listed = Capture(d.Docker({"network", "ls", "--no-trunc", "--filter", "name=^" + name + "$",
                                  "--format", "{{.ID}} {{.Name}}"}));
  if (!listed.ok()) {
    return base::Failf("listing the networks named {}: {}", base::Quote(name), Reason(listed));
  }
  std::vector<std::string> ids;
  for (const auto& line : base::Split(listed.out, "\n")) {
    auto fields = base::Fields(line);
    if (fields.size() == 2 && fields[1] == name) ids.push_back(fields[0]);
  }
  return ids;
}

// networkUser is a container on a network, as `docker network inspect` shows it.
struct networkUser {
  std::string Name;
};
const auto& JSONFields(const networkUser*) {
  static const base::json::Fields t("deploy.networkUser",
                                    base::json::Field{"Name", &networkUser::Name});
  return t;
}

// networkUsers are the names of the containers in a network's "Containers" (by container ID,
// the ID where a container has no name); docker writes null for none. An answer of another
// shape is an error: read as no containers, it would let a network in use be removed.
base::Result<std::vector<std::string>> networkUsers(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::WrapFail(std::move(parsed.error()), "docker network inspect");
  std::vector<std::string> users;
  if (parsed->is_null()) return users;
  if (!parsed->is_object()) {
    return base::Failf("docker network inspect: json: cannot unmarshal {} into the containers",
                       base::json::TypeName(*parsed));
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    networkUser user;
    if (auto read = JSONFields(&user).Read(*it, user); !read)
      return base::WrapFail(std::move(read.error()), "docker network inspect");
    users.push_back(user.Name.empty() ? it.key() : user.Name);
  }
  return users;
}

// makeOne leaves one of the networks (ids) that carry a name: the one that containers use, or,
// when none does, the one whose ID sorts first, which another process mending them at the same
// moment keeps too; the others are removed. When containers use more than one, nothing is
// removed and the error names them. A network gone since the listing (another process mended
// first) is passed over, and a removal that fails (the same, or a container joined meanwhile)
// is left to the caller's next look.
base::Result<> makeOne(const Deployer& d, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> args = {"network", "inspect", "-f", "{{.Id}} {{json .Containers}}"};
  args.insert(args.end(), ids.begin(), ids.end());
  // docker answers for every network it finds, and fails when one is missing.
  auto looked = Capture(d.Docker(args));
  std::vector<std::string> present;
  std::vector<std::string> used;  // "<id>: <container>, ..." of each network in use
  std::string keep;
  for (const auto& id : ids) {
    for (const auto& line : base::Split(looked.out, "\n")) {
      if (!line.starts_with(id + " ")) continue;
      present.push_back(id);
      auto users = networkUsers(line.substr(id.size() + 1));
      if (!users) return base::WrapFail(std::move(users.error()), "looking at them");
      if (users->empty()) break;
      std::sort(users->begin(), users->end());
      used.push_back(id.substr(0, 12) + ": " + base::Join(*users, ", "));
      keep = id;
      break;
    }
  }
  if (present.empty() && !looked.ok()) return base::Failf("looking at them: {}", Reason(looked));
  if (used.size() > 1) {
    return base::Failf(
        "{} networks carry that name and containers use each of them ({}); keep one and remove "
        "the others (docker network rm <id>)",
        present.size(), base::Join(used, "; "));
  }
  if (keep.empty() && !present.empty()) keep = present.front();
  for (const auto& id : present) {
    if (id != keep) (void)Combined(d.Docker({"network", "rm", id}));  // the next look decides
  }
  return base::Ok();
}

// ensureNetwork makes the network `name` on the Deployer's node when the node has none of that
// name; the error is the reason alone, for the caller's words. Processes that look at the same
// moment (the daemon, a command, a test) all find none and create it: the engine refuses the
// later creates, or (Docker 20.10, which checks the name apart from making the network) makes one
// network for each, and then finds none by the name. So a create, made or refused, is followed by
// a look, and networks that share the name are made one again. Other processes may be mending
// the same networks meanwhile, so a failed look is made again while each pass finds networks of
// the name, a few times at most.
base::Result<> ensureNetwork(const Deployer& d, const std::string& name) {
  if (Succeeds(d.Docker({"network", "inspect", name}))) return base::Ok();
  auto created = Combined(d.Docker({"network", "create", name}));
  base::Outcome looked;
  for (int pass = 0; pass < 3; ++pass) {
    looked = Combined(d.Docker({"network", "inspect", name}));
    if (looked.ok()) return base::Ok();
    auto ids = namedNetworks(d, name);
    if (!ids || ids->empty()) break;
    // With one left, another process has mended them since the look: the next look finds it.
    if (ids->size() > 1) {
      if (auto one = makeOne(d, std::move(*ids)); !one) return one;
    }
  }
  // What went wrong in docker's words: the create's refusal, else the look's.
  return base::Fail(created.ok() ? looked.out : created.out);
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

namespace {

// absentAnswer is one line (in lower case) of docker's answer that there is no such object:
// "Error: No such object: x", "... No such container: x", "... No such image: x", "... No such
// network: x" or, from newer engines, "network x not found" and "get x: no such volume".
bool absentAnswer(std::string_view line) {
  for (std::string_view answer : {"no such object", "no such container", "no such image",
                                  "no such network", "no such volume"}) {
    if (line.find(answer) != std::string_view::npos) return true;
  }
  return line.starts_with("error response from daemon: network ") && line.ends_with(" not found");
}

// alreadyGone tells a removal whose object was not there to begin with: every line docker
// wrote says so (or that the container is not on the network, for a disconnect), or is the
// client's closing "exit status 1". `rm -f` of a missing container says so and exits 0 on
// newer clients, 1 on older ones.
bool alreadyGone(const base::Outcome& out) {
  if (out.timed_out || out.exit.signal != 0 || out.exit.code < 0 || out.exit.code > 1) return false;
  bool said = false;
  for (const auto& raw : base::Split(base::ToLower(out.out + "\n" + out.err), "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line == "exit status 1") continue;
    if (!absentAnswer(line) && line.find(" is not connected to network ") == std::string::npos)
      return false;
    said = true;
  }
  return said;
}

}  // namespace

bool Absent(const base::Outcome& out) {
  // Over ssh the remote status and text come through unchanged.
  if (out.timed_out || out.exit.signal != 0 || out.exit.code != 1) return false;
  for (const auto& line : base::Split(base::ToLower(out.err + "\n" + out.out), "\n")) {
    if (absentAnswer(base::TrimSpace(line))) return true;
  }
  return false;
}

base::Outcome Remove(base::Result<base::Command> cmd, std::ostream& w) {
  if (!cmd) {
    w << cmd.error().message << "\n" << std::flush;
    return base::Outcome{.error = std::move(cmd.error())};
  }
  cmd->combined = true;
  auto out = base::Run(*cmd);
  if (alreadyGone(out)) return out;
  std::string said = out.out;
  if (out.timed_out)
    said += (said.empty() || said.ends_with('\n') ? "" : "\n") + out.error->message;
  if (!said.empty() && !said.ends_with('\n')) said += '\n';
  w << said << std::flush;
  return out;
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
  if (auto made = ensureNetwork(*this, kSharedNetwork); !made) {
    return base::Failf("creating docker network {}: {}", base::Quote(kSharedNetwork),
                       made.error().message);
  }
  return base::Ok();
}

base::Result<> Deployer::EnsureAppNetwork(const std::string& app) const {
  const std::string net = AppNetworkName(app);
  if (auto made = ensureNetwork(*this, net); !made) {
    return base::Failf("creating app network {}: {}", base::Quote(net), made.error().message);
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
