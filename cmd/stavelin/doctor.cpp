// stavelin doctor: whether the control node is ready. Critical checks fail the run; warnings
// name what is merely missing or risky. It only reads state and runs a few programs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "cmd/stavelin/app_names.h"
#include "cmd/stavelin/commands.h"
#include "cmd/stavelin/doctor_internal.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitserver/repos.h"
#include "internal/nodes/provision.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"

namespace stavelin::cmd {

namespace {

// The ports that must never be reachable from the public side, with why.
const std::map<std::string, std::string>& sensitivePorts() {
  static const std::map<std::string, std::string> ports{
      {"80", "traefik http (closed by design — only 443 is public)"},
      {"2222", "git ssh (must be tailnet-only)"},
      {"5000", "registry (must be tailnet-only)"},
      {"8080", "api/ui (must be tailnet-only)"},
      {"5432", "postgres (must be private)"},
      {"6379", "redis (must be private)"},
      {"3900", "garage s3 (must be private)"},
  };
  return ports;
}

// A hung engine must not hang the check list: each program gets this long.
constexpr std::chrono::seconds kProgramLimit{30};

bool succeeds(const std::vector<std::string>& argv) {
  return base::Run(base::Command{.argv = argv, .timeout = kProgramLimit}).ok();
}

// Loopback, or an address the tailnet hands out (100.64.0.0/10, the shared address space that
// Tailscale uses); neither is reachable from the public side. A zone suffix ("%lo") is not part
// of the address.
bool privateHost(std::string host) {
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  if (host == "127.0.0.1" || host == "::1") return true;
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  const uint32_t ip = ntohl(a.s_addr);
  return (ip & 0xFFC00000u) == 0x64400000u;
}

}  // namespace

namespace internal {

std::optional<PublicListener> firstPublicListener(const std::string& ss_output) {
  for (const auto& line : base::Split(ss_output, "\n")) {
    auto fields = base::Fields(line);
    if (fields.size() < 4) continue;
    const std::string& local = fields[3];
    std::string host, port;
    if (local.starts_with("[")) {
      auto close = local.find("]:");
      if (close == std::string::npos) continue;
      host = local.substr(1, close - 1);
      port = local.substr(close + 2);
    } else {
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      host = local.substr(0, colon);
      port = local.substr(colon + 1);
    }
    auto it = sensitivePorts().find(port);
    if (it == sensitivePorts().end() || privateHost(host)) continue;
    return PublicListener{.address = local, .description = it->second};
  }
  return std::nullopt;
}

bool dirWritable(const std::string& dir) {
  std::string path = dir + "/.doctor-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  (void)::unlink(path.c_str());  // a leftover probe file is harmless
  return true;
}

}  // namespace internal

base::Result<> runDoctor(const Args& args) {
  base::FlagSet fs("doctor");
  std::string& data = DataFlag(fs);
  fs.Parse(args);

  bool failed = false;
  auto critical = [&](bool ok, const std::string& label, const std::string& hint) {
    if (ok) {
      std::cout << "ok    " << label << "\n";
    } else {
      std::cout << "FAIL  " << label << " — " << hint << "\n";
      failed = true;
    }
  };
  auto warn = [&](bool ok, const std::string& label, const std::string& hint) {
    if (ok) {
      std::cout << "ok    " << label << "\n";
    } else {
      std::cout << "warn  " << label << " — " << hint << "\n";
    }
  };

  // Unreadable state changes no check's line: the checks then see the defaults or nothing,
  // and a warning on standard error names the file.
  const state::Config cfg = LoadConfigOrWarn(data);
  auto registered = state::LoadNodes(data);
  if (!registered) WarnUnreadable(registered.error(), "checking as if no node were registered");
  const bool has_nodes = registered && !registered->empty();
  auto reserved = secrets::ReadReserved(data);
  if (!reserved) WarnUnreadable(reserved.error(), "checking as if no secret were set");
  const secrets::Reserved keys = reserved ? *reserved : secrets::Reserved{};

  critical(succeeds({"docker", "info"}), "docker daemon reachable", "install/start docker");
  critical(succeeds({"git", "--version"}), "git present", "install git");
  critical(internal::dirWritable(data), "data dir writable", "check permissions on " + data);
  auto key = base::Stat(data + "/secrets.key");
  critical(key && !key->is_dir && (key->mode & 07777) == 0600, "secrets.key present with 0600",
           "start the daemon once");

  warn(base::Exists(data + "/node_key"), "node deploy key generated",
       "generated on first nodes add / remote deploy");
  warn(cfg.AppsDomain != "apps.local", "appsDomain configured (" + cfg.AppsDomain + ")",
       "stavelin config set appsDomain <domain>");
  warn(!keys.CFAPIToken.empty(), "cloudflare token set",
       "stavelin config set cfToken <token> (needed for TLS)");
  warn(!cfg.ACMEEmail.empty(), "acme email set",
       "stavelin config set acmeEmail <email> (needed for TLS)");
  warn(!cfg.ZoneID.empty(), "cloudflare zone id set", "stavelin config set cfZoneId <zone>");
  warn(!keys.ResticRepository.empty(), "restic repository configured",
       "stavelin config set resticRepository/resticPassword (needed for backups)");
  // Only with an OAuth client stored: without tags, every key it mints is refused.
  if (!keys.TailscaleOAuthClientID.empty() || !keys.TailscaleOAuthClientSecret.empty()) {
    const std::string problem = nodes::TailscaleOAuthProblem(keys);
    warn(problem.empty(), "tailscale oauth client has tags", problem);
  }
  warn(succeeds({"docker", "container", "inspect", "stavelin-traefik"}), "traefik running",
       "start the daemon");

  auto ss = base::Run(base::Command{.argv = {"ss", "-tlnH"}, .timeout = kProgramLimit});
  if (!ss.ok()) {
    warn(true, "public listeners (skipped: ss unavailable)", "");
  } else {
    auto found = internal::firstPublicListener(ss.out);
    warn(!found, "no sensitive ports on public interfaces",
         found ? fmt::format("listening publicly: {} ({}) — check the firewall", found->address,
                             found->description)
               : "");
  }

  // Apps stored before the name rule may share names with another app's objects; a deploy or a
  // deletion leaves the other app's objects alone and stops, and this says which apps meet.
  if (auto stored = gitserver::ListRepos(data); stored && !stored->empty()) {
    const auto clashes = NameClashes(data, cfg, *stored);
    if (clashes.empty()) warn(true, "app names keep their objects apart", "");
    for (const auto& c : clashes) {
      if (c.shared.kind == "dns name" && c.second.empty()) {
        warn(false,
             fmt::format("app {} lists the apps domain {} as its own host", base::Quote(c.first),
                         c.shared.name),
             fmt::format("stavelin domains remove {} {}", c.first, c.shared.name));
      } else if (c.shared.kind == "dns name") {
        warn(false,
             fmt::format("app {} lists app {}'s own host {}", base::Quote(c.second),
                         base::Quote(c.first), c.shared.name),
             fmt::format("stavelin domains remove {} {}", c.second, c.shared.name));
      } else {
        warn(false,
             fmt::format("apps {} and {} share the {} {}", base::Quote(c.first),
                         base::Quote(c.second), c.shared.kind, c.shared.name),
             "give one of them another name (create the new app, push its code, delete the old "
             "one)");
      }
    }
  }

  if (has_nodes) {
    warn(succeeds({"docker", "container", "inspect", "stavelin-registry"}),
         "registry running (nodes registered)", "start the daemon / a remote deploy");
    warn(base::Exists(data + "/known_hosts"), "known_hosts present",
         "re-add nodes to register host keys");
  }

  if (failed) return base::Fail("preflight failed");
  std::cout << "doctor: all critical checks passed\n";
  return base::Ok();
}

}  // namespace stavelin::cmd
