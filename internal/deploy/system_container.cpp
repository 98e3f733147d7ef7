#include "internal/deploy/system_container.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/base/digest.h"
#include "internal/base/strings.h"
#include "internal/deploy/env_file.h"

namespace stavelin::deploy {
namespace {

// withEnvFile puts "--env-file <path>" where the first "-e NAME" of a secret stands and drops
// the other "-e NAME" of secrets, which the file now carries.
base::Result<std::vector<std::string>> withEnvFile(const SystemContainer& c,
                                                   const std::string& path) {
  std::vector<std::string> out;
  bool placed = false;
  for (size_t i = 0; i < c.RunArgs.size(); ++i) {
    if (c.RunArgs[i] == "-e" && i + 1 < c.RunArgs.size() && c.Secrets.contains(c.RunArgs[i + 1])) {
      if (!placed) {
        out.insert(out.end(), {"--env-file", path});
        placed = true;
      }
      ++i;
      continue;
    }
    out.push_back(c.RunArgs[i]);
  }
  if (!placed) return base::Failf("the arguments of {} name none of its secrets", c.Name);
  return out;
}

base::Result<> create(const Deployer& d, const SystemContainer& c) {
  const std::string starting = "starting " + c.Role;
  if (c.Secrets.empty() || d.IsLocal()) {
    auto cmd = d.Docker(c.RunArgs);
    if (cmd) {
      for (const auto& [name, value] : c.Secrets) cmd->extra_env.push_back(name + "=" + value);
      cmd->timeout = kContainerStartLimit;
    }
    auto ran = Combined(std::move(cmd));
    if (!ran.ok()) return base::Failf("{}: {}", starting, ran.out);
    return base::Ok();
  }
  auto path = sendEnvFile(d, "/tmp/" + c.Name + "-env-", c.Secrets);
  if (!path)
    return base::WrapFail(std::move(path.error()), starting + ": sending env file to node");
  auto args = withEnvFile(c, *path);
  if (!args) {
    removeEnvFile(d, *path);
    return std::unexpected(std::move(args.error()));
  }
  auto run = d.Docker(std::move(*args));
  if (run) run->timeout = kContainerStartLimit;
  auto ran = Combined(std::move(run));
  // docker has read the file once the container is created, or failed; either way it goes.
  removeEnvFile(d, *path);
  if (!ran.ok()) return base::Failf("{}: {}", starting, ran.out);
  return base::Ok();
}

}  // namespace

std::string Fingerprint(std::string_view text) { return base::SHA256Hex(text).substr(0, 16); }

std::vector<std::string> ManagedRunStart(std::string_view name, std::string_view network,
                                         std::initializer_list<std::string> labels) {
  std::vector<std::string> args{"run",       "-d",
                                "--name",    std::string(name),
                                "--network", std::string(network),
                                "--restart", "unless-stopped",
                                "--label",   "stavelin.managed=true"};
  for (const auto& l : labels) args.insert(args.end(), {"--label", l});
  return args;
}

std::vector<std::string> ManagedRunArgs(std::string_view name, std::string_view network,
                                        std::initializer_list<std::string> labels,
                                        const std::vector<std::string>& options) {
  auto args = ManagedRunStart(name, network, labels);
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), kLogLimitArgs.begin(), kLogLimitArgs.end());
  return args;
}

std::string ConfigSHALabel(std::string_view sha) {
  return fmt::format("{}={}", kConfigSHALabel, sha);
}

base::Result<Ensured> EnsureSystemContainer(const Deployer& d, const SystemContainer& c) {
  // Without a fingerprint any unlabelled container would pass for current.
  if (c.ConfigSHA.empty()) return base::Failf("system container {} has no fingerprint", c.Name);
  const std::string label_template =
      fmt::format("{{{{index .Config.Labels \"{}\"}}}}", kConfigSHALabel);
  // A missing container answers with an error, which counts as no fingerprint.
  auto label = Capture(d.Docker({"container", "inspect", "-f", label_template, c.Name}));
  if (label.ok() && base::TrimSpace(label.out) == c.ConfigSHA) {
    // Current: a container that was stopped (by hand, or a crash loop given up) is started again
    // rather than left down.
    auto running = Capture(d.Docker({"container", "inspect", "-f", "{{.State.Running}}", c.Name}));
    if (running.ok() && base::TrimSpace(running.out) == "true") return Ensured::kRunning;
    auto started = Combined(d.Docker({"start", c.Name}));
    if (!started.ok()) return base::Failf("starting {}: {}", c.Role, started.out);
    return Ensured::kStarted;
  }
  // An outdated container is asked to stop first, so that a server holding data (PostgreSQL)
  // shuts down cleanly rather than being killed mid-write; only a missing one is skipped.
  if (label.ok() && c.StopGrace.count() > 0) {
    (void)Succeeds(d.Docker({"stop", "-t", std::to_string(c.StopGrace.count()), c.Name}));
  }
  // Removing a container that is not there fails harmlessly; one that cannot be removed makes
  // the run below fail on the taken name, which is reported.
  (void)Succeeds(d.Docker({"rm", "-f", c.Name}));
  if (c.Prepare) {
    if (auto r = c.Prepare(); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = create(d, c); !r) return std::unexpected(std::move(r.error()));
  return Ensured::kCreated;
}

}  // namespace stavelin::deploy
