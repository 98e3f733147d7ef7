#include "internal/ingress/ingress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/system_container.h"
#include "internal/ingress/run_args.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"

namespace stavelin::ingress {
namespace {

using deploy::Deployer;

// engineSocket is the host path of the socket of the engine that d's docker commands reach. On
// the control node that may be a private engine named by DOCKER_HOST: the proxy must show
// Traefik the engine that runs the apps, not whatever listens on the default socket.
std::string engineSocket(const Deployer& d) {
  if (!d.IsLocal()) return kDefaultEngineSocket;
  const char* host = std::getenv("DOCKER_HOST");
  std::string_view h = host != nullptr ? host : "";
  if (!h.starts_with("unix://") || h.size() == 7) return kDefaultEngineSocket;
  std::string path(h.substr(7));
  // A bind mount's source must be absolute.
  if (auto abs = base::AbsPath(path)) return *abs;
  return kDefaultEngineSocket;
}

// ensureProxyOn starts the socket proxy when it is missing; an existing one is never touched.
base::Result<> ensureProxyOn(const Deployer& d) {
  if (deploy::Succeeds(d.Docker({"container", "inspect", kProxyContainer}))) return base::Ok();
  auto started = deploy::Combined(d.Docker(proxyArgs(engineSocket(d))));
  if (!started.ok()) return base::Failf("starting socket proxy: {}", started.out);
  return base::Ok();
}

std::string readAll(base::UniqueFd fd) {
  std::string out;
  char buf[4096];
  while (fd.Valid()) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// pruneLine removes every entry of the current folder whose name is not in keep, so the node's
// copy holds exactly the control node's certificates: a removed certificate leaves no private
// key behind.
std::string pruneLine(const std::vector<std::string>& keep) {
  std::string cases;
  if (!keep.empty()) {
    std::vector<std::string> quoted;
    for (const auto& k : keep) quoted.push_back(base::ShellQuote(k));
    cases = base::Join(quoted, "|") + ") ;; ";
  }
  return "for f in * .[!.]* ..?*; do if [ -e \"$f\" ] || [ -h \"$f\" ]; then case \"$f\" in " +
         cases + "*) rm -rf -- \"$f\" || exit 1 ;; esac; fi; done";
}

// syncCerts mirrors the local certificates folder into the node's. The files are unpacked over
// the old ones before stale ones go, and the folder itself stays: Traefik's bind mount holds on
// to it.
base::Result<> syncCerts(const Deployer& d, const std::string& local, const std::string& node) {
  const std::string q = base::ShellQuote(node);
  if (!base::IsDir(local)) {
    auto cmd = d.SSHRun("mkdir -p " + q + " && cd " + q + " && " + pruneLine({}));
    if (!cmd) return std::unexpected(cmd.error());
    auto ran = base::Run(*cmd);
    if (!ran.ok()) return std::unexpected(*ran.error);
    return base::Ok();
  }
  auto names = base::ListDir(local);
  if (!names) return std::unexpected(names.error());
  auto remote_cmd = d.SSHRun("mkdir -p " + q + " && tar -xf - -C " + q + " && cd " + q + " && " +
                             pruneLine(*names));
  if (!remote_cmd) return std::unexpected(remote_cmd.error());

  auto tar = base::Child::Start(
      {.argv = {"tar", "-C", local, "-cf", "-", "."}, .pipe_stdout = true, .pipe_stderr = true});
  if (!tar) return base::Failf("tar: {}", tar.error().message);
  base::UniqueFd archive = tar->TakeStdout();
  auto remote = base::Child::Start({.argv = remote_cmd->argv,
                                    .env = remote_cmd->env,
                                    .extra_env = remote_cmd->extra_env,
                                    .dir = remote_cmd->dir,
                                    .stdin_fd = archive.Get()});
  // The remote side now holds the only reading end, so it sees the end of the archive when
  // tar exits, and tar a broken pipe when the remote side goes first.
  archive.Reset();
  if (!remote) return std::unexpected(remote.error());

  std::string tar_err = readAll(tar->TakeStderr());
  auto tar_exit = tar->Wait();
  if (!tar_exit) return base::Failf("tar: {}", tar_exit.error().message);
  if (!tar_exit->Success()) {
    std::string why(base::TrimSpace(tar_err));
    if (why.empty()) why = base::ExitError(*tar_exit).message;
    return base::Failf("tar: {}", why);
  }
  auto remote_exit = remote->Wait();
  if (!remote_exit) return std::unexpected(remote_exit.error());
  if (!remote_exit->Success()) return std::unexpected(base::ExitError(*remote_exit));
  return base::Ok();
}

base::Result<> prepareACME(const Deployer& d, const std::string& folder) {
  const std::string q = base::ShellQuote(folder);
  auto ran = deploy::Combined(
      d.SSHRun(fmt::format("mkdir -p {0} && touch {0}/acme.json && chmod 600 {0}/acme.json", q)));
  if (!ran.ok()) return base::Failf("preparing acme storage: {}", ran.out);
  return base::Ok();
}

base::Result<> connectAppNetworks(const Deployer& d) {
  auto listed = deploy::Capture(d.Docker({"network", "ls", "--format", "{{.Name}}"}));
  if (!listed.ok()) return base::WrapFail(*listed.error, "listing networks");
  for (const auto& raw : base::Split(listed.out, "\n")) {
    std::string net(base::TrimSpace(raw));
    if (!net.starts_with("app-net-")) continue;
    auto connected =
        deploy::Combined(d.Docker({"network", "connect", net, deploy::kTraefikContainer}));
    if (connected.ok() || connected.out.find("already exists") != std::string::npos) continue;
    return base::Failf("connecting traefik to {}: {}", net, connected.out);
  }
  return base::Ok();
}

}  // namespace

base::Result<> EnsureStavelin(const std::string& data_dir) {
  auto loaded = state::LoadConfig(data_dir);
  if (loaded.error) return std::unexpected(*loaded.error);
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) return std::unexpected(reserved.error());
  // The container mounts these folders, and docker takes a relative source for a volume name.
  auto abs = base::AbsPath(data_dir);
  if (!abs) return std::unexpected(abs.error());
  const state::Config& c = loaded.value;
  return Ensure(Config{.Dir = base::JoinPath(*abs, "services/traefik"),
                       .AppsDomain = c.AppsDomain,
                       .ACMEEmail = c.ACMEEmail,
                       .HTTPPort = c.HTTPPort,
                       .HTTPSPort = c.HTTPSPort,
                       .CertsDir = base::JoinPath(*abs, "certs"),
                       .CFToken = reserved->CFAPIToken});
}

base::Result<> Ensure(const Config& cfg) { return EnsureOn(Deployer{}, cfg); }

base::Result<> EnsureOn(const Deployer& d, const Config& cfg) {
  return EnsureOn(d, cfg, EnsureOptions{});
}

base::Result<> EnsureOn(const Deployer& d, const Config& cfg, const EnsureOptions& opts) {
  if (auto r = d.EnsureSharedNetwork(); !r) return r;
  if (auto r = ensureProxyOn(d); !r) return r;

  // Whether certificates are installed is read from the control node's folder, which a deploy
  // node's copy mirrors.
  const bool installed = installedCerts(cfg.CertsDir);
  Config run = cfg;
  if (!d.IsLocal() && !cfg.CertsDir.empty()) {
    if (auto r = syncCerts(d, cfg.CertsDir, opts.node_certs_dir); !r) {
      return base::WrapFail(r.error(), "syncing certificates to node");
    }
    run.CertsDir = opts.node_certs_dir;
  }

  const std::string sha = configSHA(run, installed);
  deploy::SystemContainer traefik{.Name = deploy::kTraefikContainer,
                                  .Role = "traefik",
                                  .ConfigSHA = sha,
                                  .RunArgs = runArgs(sha, run, installed)};
  if (run.TLSEnabled()) {
    // The token reaches docker through its environment on the control node and through a
    // short-lived file on a deploy node.
    traefik.Secrets = {{kTokenVar, run.CFToken}};
    traefik.Prepare = [&] { return prepareACME(d, run.Dir); };
  }
  auto ensured = deploy::EnsureSystemContainer(d, traefik);
  if (!ensured) return std::unexpected(std::move(ensured.error()));
  if (*ensured != deploy::Ensured::kCreated) return base::Ok();
  return connectAppNetworks(d);
}

}  // namespace stavelin::ingress
