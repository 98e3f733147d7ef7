#include "internal/nodes/ops.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/gitserver/repos.h"
#include "internal/hcloud/context.h"
#include "internal/nodes/nodes.h"
#include "internal/nodes/nodes_internal.h"
#include "internal/nodes/ops_internal.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"

namespace stavelin::nodes {

namespace {

constexpr auto kRescaleLimit = std::chrono::minutes(12);
constexpr auto kLookupLimit = std::chrono::seconds(30);

// apt never waits on a prompt: no terminal input, and a changed configuration file keeps the
// local version (or the package's default when the local one was never touched).
constexpr const char* kUpgradeLine =
    "DEBIAN_FRONTEND=noninteractive NEEDRESTART_MODE=a apt-get update -qq </dev/null && "
    "DEBIAN_FRONTEND=noninteractive NEEDRESTART_MODE=a apt-get -y -qq "
    "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade </dev/null && "
    "([ -f /var/run/reboot-required ] && echo REBOOT-REQUIRED || echo up-to-date)";

base::Result<hcloud::Client> cloudClient(const std::string& data_dir, const OpsOptions& opts) {
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (reserved->HcloudToken.empty()) return base::Fail(internal::kNoToken);
  return hcloud::Client{.Token = reserved->HcloudToken, .Limits = opts.cloud};
}

std::string lastLine(std::string_view s) {
  auto nl = s.rfind('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
}

// The outcome of a prepared command on a machine, both streams together.
base::Outcome runOn(base::Result<base::Command> cmd, std::optional<std::string> input = {},
                    std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  if (cmd) {
    cmd->stdin_text = std::move(input);
    cmd->timeout = limit;
    cmd->new_process_group = limit.count() > 0;
  }
  return deploy::Combined(std::move(cmd));
}

// recordType gives the node its new type and moves its record to the end, in one save, so a
// failed write leaves the registry as it was.
base::Result<> recordType(const std::string& data_dir, const std::string& name,
                          const std::string& server_type) {
  auto nodes = state::LoadNodes(data_dir);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto it = std::ranges::find_if(*nodes, [&](const state::Node& n) { return n.Name == name; });
  if (it == nodes->end()) return base::Ok();
  state::Node node = *it;
  node.Type = server_type;
  nodes->erase(it);
  nodes->push_back(std::move(node));
  return state::SaveNodes(data_dir, *nodes);
}

}  // namespace

namespace internal {

base::Result<ServerRef> resolveServer(const std::string& data_dir, const std::string& name,
                                      const OpsOptions& opts) {
  auto client = cloudClient(data_dir, opts);
  if (!client) return std::unexpected(std::move(client.error()));
  const auto ctx = hcloud::Context::WithTimeout(kLookupLimit);
  std::string ip;
  if (name == kControl) {
    auto cfg = state::LoadConfig(data_dir);
    if (cfg.error) return std::unexpected(std::move(*cfg.error));
    ip = cfg.value.PublicIP;
  } else {
    auto node = state::FindNode(data_dir, name);
    if (!node) return std::unexpected(std::move(node.error()));
    if (!*node) return base::Failf("no such node {} (stavelin nodes list)", base::Quote(name));
    if ((*node)->HcloudID != 0) return ServerRef{(*node)->HcloudID, (*node)->PublicIP};
    ip = (*node)->PublicIP;
  }
  if (ip.empty())
    return base::Failf("no public IP known for {} — resolve manually", base::Quote(name));
  auto id = client->FindServerByIP(ctx, ip);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id == 0) return base::Failf("no Hetzner server with public IP {} in this project", ip);
  return ServerRef{*id, ip};
}

std::string driverScript(const DriverParams& p) {
  using base::ShellQuote;
  const std::string q = ShellQuote(p.ServerType);
  const std::string body = fmt::format("{{\"server_type\":{},\"upgrade_disk\":{}}}",
                                       base::json::Write(base::json::Value(p.ServerType)),
                                       p.UpgradeDisk ? "true" : "false");
  const std::string poll = std::to_string(p.PollSeconds);
  std::string s;
  s += "#!/bin/sh\n";
  s +=
      fmt::format("# stavelin control-node rescale driver: {} to {}.\n", p.ControlIP, p.ServerType);
  s += "# Runs detached on this node; the control node goes down at the first step, as expected.\n";
  s += "ID=" + ShellQuote(std::to_string(p.ID)) + "\n";
  s += "TYPE=" + q + "\n";
  s += "API=" + ShellQuote(p.BaseURL) + "\n";
  s += "AUTH=" + ShellQuote(p.AuthFile) + "\n";
  s += "BODY=" + ShellQuote(body) + "\n";
  s += "POLL=" + ShellQuote(poll) + "\n";
  s += "SHUTDOWN_POLLS=" + ShellQuote(std::to_string(p.ShutdownPolls)) + "\n";
  s += "OFF_POLLS=" + ShellQuote(std::to_string(p.OffPolls)) + "\n";
  s += "CHANGE_POLLS=" + ShellQuote(std::to_string(p.ChangePolls)) + "\n";
  s += "LATE_POLLS=" + ShellQuote(std::to_string(p.LatePolls)) + "\n";
  s += "ON_TRIES=" + ShellQuote(std::to_string(p.PowerOnTries)) + "\n";
  s += "SELF=\"$0\"\n";
  // The header file carries the token; it and this script go on every way out.
  s += "cleanup() { rm -f \"$AUTH\" \"$SELF\"; }\n";
  s += "trap cleanup EXIT\n";
  s += "trap 'exit 1' HUP INT TERM\n";
  // A POST always carries a body, an empty one for the plain actions, so that its length is
  // stated and no server waits for more.
  s += "api() {\n"
       "  if [ \"$1\" = POST ]; then\n"
       "    curl -s -X \"$1\" -H @\"$AUTH\" -H 'Content-Type: application/json' -d \"${3-}\" "
       "\"$API$2\"\n"
       "  else\n"
       "    curl -s -X \"$1\" -H @\"$AUTH\" -H 'Content-Type: application/json' \"$API$2\"\n"
       "  fi\n"
       "}\n";
  s += "field() { tr -d ' \\n\\t' | grep -o \"$1\" | head -n 1 | cut -d: -f2- | tr -d '\"'; }\n";
  s += "status() { api GET \"$1\" | field '\"status\":\"[a-z]*\"'; }\n";
  s += "log() { echo \"$(date +%H:%M:%S) $*\"; }\n";
  // The cloud takes a power-on with an action of its own; while another action still holds the
  // server it refuses it ("locked"), so the request is made again for a while.
  s += "power_on() {\n"
       "  n=0\n"
       "  while :; do\n"
       "    ON=$(api POST \"/servers/$ID/actions/poweron\")\n"
       "    [ -n \"$(printf '%s' \"$ON\" | field '\"id\":[0-9]*')\" ] && return 0\n"
       "    n=$((n+1))\n"
       "    if [ \"$n\" -ge \"$ON_TRIES\" ]; then\n"
       "      log \"poweron REFUSED: $ON — power the server on from the Hetzner console\"\n"
       "      return 1\n"
       "    fi\n"
       "    sleep \"$POLL\"\n"
       "  done\n"
       "}\n";
  // The control node holds every state file and possibly PostgreSQL: it is asked to shut down
  // cleanly, and its power is cut only when that has not ended in time.
  s += "log \"shutdown control ($ID)\"\n";
  s += "api POST \"/servers/$ID/actions/shutdown\" >/dev/null\n";
  s += "i=0\n";
  s += "while [ \"$i\" -lt \"$SHUTDOWN_POLLS\" ] && [ \"$(status \"/servers/$ID\")\" != off ]; do "
       "sleep \"$POLL\"; i=$((i+1)); done\n";
  s += "if [ \"$(status \"/servers/$ID\")\" != off ]; then\n"
       "  log \"no clean shutdown after $((i*POLL))s — poweroff\"\n"
       "  api POST \"/servers/$ID/actions/poweroff\" >/dev/null\n"
       "  j=0\n"
       "  while [ \"$j\" -lt \"$OFF_POLLS\" ] && [ \"$(status \"/servers/$ID\")\" != off ]; do "
       "sleep \"$POLL\"; j=$((j+1)); done\n"
       "  i=$((i+j))\n"
       "fi\n";
  s += "log \"server off after $((i*POLL))s — change_type to $TYPE\"\n";
  s += "RESP=$(api POST \"/servers/$ID/actions/change_type\" \"$BODY\")\n";
  s += "ACTION=$(printf '%s' \"$RESP\" | field '\"id\":[0-9]*')\n";
  s += "if [ -z \"$ACTION\" ]; then\n"
       "  log \"change_type REJECTED: $RESP\"\n"
       "  log \"powering back on unchanged\"\n"
       "  power_on\n"
       "  exit 1\n"
       "fi\n";
  // A change that outlasts its usual time is waited for longer: the server takes no power-on
  // while the change holds it, and left alone it would stay off.
  s += "i=0\n";
  s += "done=no\n";
  s += "while [ \"$i\" -lt \"$((CHANGE_POLLS+LATE_POLLS))\" ]; do\n"
       "  if [ \"$i\" -eq \"$CHANGE_POLLS\" ]; then\n"
       "    log \"change_type still running after $((i*POLL))s — waiting up to "
       "$((LATE_POLLS*POLL))s more before powering on\"\n"
       "  fi\n"
       "  st=$(status \"/actions/$ACTION\")\n"
       "  if [ \"$st\" = success ]; then done=yes; break; fi\n"
       "  if [ \"$st\" = error ]; then\n"
       "    log \"change_type action failed\"\n"
       "    power_on\n"
       "    exit 1\n"
       "  fi\n"
       "  sleep \"$POLL\"\n"
       "  i=$((i+1))\n"
       "done\n";
  s += "if [ \"$done\" != yes ]; then\n"
       "  log \"change_type did not complete after $((i*POLL))s — powering on\"\n"
       "  power_on\n"
       "  exit 1\n"
       "fi\n";
  s += "log \"change_type done ($TYPE) — poweron\"\n";
  s += "power_on || exit 1\n";
  s += "log \"rescale complete\"\n";
  return s;
}

base::Result<> scaleControlVia(const std::string& data_dir, const std::string& server_type,
                               bool upgrade_disk, const OpsOptions& opts) {
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  auto server = resolveServer(data_dir, kControl, opts);
  if (!server) return std::unexpected(std::move(server.error()));
  auto nodes = state::LoadNodes(data_dir);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  if (nodes->empty()) {
    return base::Fail(
        "scaling the control node needs a registered node to drive it — or rescale from the "
        "Hetzner console and update the type tag manually");
  }
  const std::string driver = nodes->front().Name;
  const std::string script_path = opts.driver_dir + "/stavelin-rescale.sh";
  const std::string auth_path = opts.driver_dir + "/stavelin-rescale.auth";
  const std::string script = driverScript(DriverParams{
      .ControlIP = server->IP,
      .ServerType = server_type,
      .Driver = driver,
      .ID = server->ID,
      .UpgradeDisk = upgrade_disk,
      .BaseURL = hcloud::DefaultBaseURL(),
      .AuthFile = auth_path,
      .PollSeconds = opts.driver_poll_seconds,
  });
  auto d = deployerForName(data_dir, driver);
  if (!d) return std::unexpected(std::move(d.error()));

  // The token travels on standard input into a file only root can read, never in the script
  // or on a command line.
  auto auth = runOn(d->SSHRun("umask 077 && cat > " + base::ShellQuote(auth_path)),
                    "Authorization: Bearer " + reserved->HcloudToken + "\n");
  if (!auth.ok()) return base::Failf("writing rescale driver on {}: {}", driver, auth.out);
  auto wrote = runOn(
      d->SSHRun(fmt::format("cat > {0} && chmod 700 {0}", base::ShellQuote(script_path))), script);
  if (!wrote.ok()) {
    (void)deploy::Succeeds(d->SSHRun("rm -f " + base::ShellQuote(auth_path)));  // best effort
    return base::Failf("writing rescale driver on {}: {}", driver, wrote.out);
  }
  auto started = runOn(
      d->SSHRun(fmt::format("nohup {} > {} 2>&1 & echo started", base::ShellQuote(script_path),
                            base::ShellQuote(opts.driver_log))));
  if (!started.ok()) {
    (void)deploy::Succeeds(d->SSHRun(  // best effort: the driver never ran
        fmt::format("rm -f {} {}", base::ShellQuote(auth_path), base::ShellQuote(script_path))));
    return base::Failf("starting rescale driver on {}: {}", driver, started.out);
  }
  fmt::print(*opts.out,
             "rescaling control ({}) to {} — driven by {} (log: {} there); the stavelin is down "
             "for a few minutes and comes back on its own\n",
             server->IP, server_type, driver, opts.driver_log);
  return base::Ok();
}

base::Result<> writeRebootMarker(const std::string& data_dir,
                                 const std::vector<std::string>& names) {
  if (auto r = base::MkdirAll(data_dir, 0700); !r) return r;
  base::json::Value list = base::json::Value::array();
  for (const auto& n : names) list.push_back(n);
  // Whole: a marker cut off reads as no reboot due on any machine.
  return base::WriteFileAtomic(rebootMarkerPath(data_dir), base::json::Write(list), 0600);
}

base::Result<> markRebootRequired(const std::string& data_dir, const std::string& name) {
  auto names = RebootRequired(data_dir);
  if (std::ranges::find(names, name) != names.end()) return base::Ok();
  names.push_back(name);
  return writeRebootMarker(data_dir, names);
}

base::Result<> clearRebootRequired(const std::string& data_dir, const std::string& name) {
  auto names = RebootRequired(data_dir);
  std::erase(names, name);
  return writeRebootMarker(data_dir, names);
}

void runWeekly(const std::string& data_dir, const OpsOptions& opts) {
  std::vector<std::string> machines = {kControl};
  if (auto nodes = state::LoadNodes(data_dir)) {
    for (const auto& n : *nodes) machines.push_back(n.Name);
  }
  for (const auto& name : machines) {
    auto lock = LockMachine(data_dir, name);
    auto r = lock ? Update(data_dir, name, opts) : base::Result<>(std::unexpected(lock.error()));
    if (!r) base::Logf("autoupdate {}: {}", name, r.error().message);
    // The audit log is a record of the run, not part of it: its failure changes nothing.
    (void)audit::Log(data_dir, "nodes", "autoupdate " + name, r ? "" : r.error().message,
                     r ? 0 : 1);
  }
}

}  // namespace internal

base::Result<> Scale(const std::string& data_dir, const std::string& name,
                     const std::string& server_type, bool upgrade_disk, const OpsOptions& opts) {
  auto client = cloudClient(data_dir, opts);
  if (!client) return std::unexpected(std::move(client.error()));
  if (!gitserver::ValidRepoName(server_type)) {
    return base::Failf("invalid server type {}", base::Quote(server_type));
  }
  if (name == kControl) return internal::scaleControlVia(data_dir, server_type, upgrade_disk, opts);
  auto server = internal::resolveServer(data_dir, name, opts);
  if (!server) return std::unexpected(std::move(server.error()));
  fmt::print(
      *opts.out,
      "rescaling {} ({}) to {}{} — the node reboots, apps on it are down for a few minutes\n", name,
      server->IP, server_type, upgrade_disk ? " (disk grows permanently)" : "");
  const auto ctx = hcloud::Context::WithTimeout(kRescaleLimit);
  if (auto r = client->Rescale(ctx, server->ID, server_type, upgrade_disk); !r) return r;
  if (auto r = recordType(data_dir, name, server_type); !r) {
    // The server has its new type already; only the registry's note of it is behind.
    fmt::print(*opts.out, "recording the new type of {}: {}\n", name, r.error().message);
  }
  fmt::print(*opts.out, "rescaled {} to {}\n", name, server_type);
  return base::Ok();
}

base::Result<base::FileLock> LockMachine(const std::string& data_dir, const std::string& name) {
  // The name becomes part of a file name. One outside the node-name rule (a record older than
  // the rule) is spelled in hex after "_", which no ruled name holds, so it stays inside locks/.
  std::string file = "node-" + name;
  if (name != kControl && !gitserver::ValidRepoName(name)) {
    file = "node_";
    for (unsigned char c : name) file += fmt::format("{:02x}", c);
  }
  auto lock = base::FileLock::Lock(base::JoinPath(data_dir, "locks/" + file + ".lock"),
                                   std::chrono::milliseconds(0));
  if (!lock && lock.error().code == std::errc::resource_unavailable_try_again) {
    return base::Failf("a rescale or update of {} is already running", base::Quote(name));
  }
  return lock;
}

base::Result<> Power(const std::string& data_dir, const std::string& name, bool on,
                     const OpsOptions& opts) {
  auto client = cloudClient(data_dir, opts);
  if (!client) return std::unexpected(std::move(client.error()));
  auto server = internal::resolveServer(data_dir, name, opts);
  if (!server) return std::unexpected(std::move(server.error()));
  const auto ctx = hcloud::Context::WithTimeout(kLookupLimit);
  if (auto r = client->Power(ctx, server->ID, on); !r) return r;
  fmt::print(*opts.out, "powered {} {} ({})\n", on ? "on" : "off", name, server->IP);
  return base::Ok();
}

base::Result<> Update(const std::string& data_dir, const std::string& name,
                      const OpsOptions& opts) {
  auto d = internal::deployerForName(data_dir, name);
  if (!d) return std::unexpected(std::move(d.error()));
  fmt::print(*opts.out, "updating packages on {} (this can take a few minutes)…\n", name);
  auto out = runOn(d->SSHRun(kUpgradeLine), std::nullopt, opts.upgrade_limit);
  if (!out.ok()) return base::Failf("apt upgrade failed: {}", out.out);
  const std::string text(base::TrimSpace(out.out));
  if (text.find("REBOOT-REQUIRED") == std::string::npos) {
    fmt::print(*opts.out, "{}: {}\n", name, lastLine(text));
    return base::Ok();
  }
  if (auto r = internal::markRebootRequired(data_dir, name); !r) return r;
  fmt::print(
      *opts.out,
      "{}: upgraded, REBOOT REQUIRED — reboot it when convenient (stavelin nodes reboot {})\n",
      name, name);
  return base::Ok();
}

base::Result<> Reboot(const std::string& data_dir, const std::string& name) {
  auto d = internal::deployerForName(data_dir, name);
  if (!d) return std::unexpected(std::move(d.error()));
  // The machine goes away mid-answer, or is out of reach: neither keeps the mark.
  (void)runOn(d->SSHRun("nohup sh -c 'sleep 1; reboot' >/dev/null 2>&1 &"), std::nullopt,
              std::chrono::seconds(60));
  return internal::clearRebootRequired(data_dir, name);
}

std::vector<std::string> RebootRequired(const std::string& data_dir) {
  auto text = base::ReadFile(rebootMarkerPath(data_dir));
  if (!text) return {};
  auto v = base::json::Parse(*text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    names.push_back(e.get<std::string>());
  }
  return names;
}

void AutoUpdateLoop(std::stop_token stop, const std::string& data_dir,
                    std::chrono::milliseconds period, const OpsOptions& opts) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
    internal::runWeekly(data_dir, opts);
    next += period;
    // Missed ticks are not made up.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
  }
}

}  // namespace stavelin::nodes
