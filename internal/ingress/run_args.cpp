#include "internal/ingress/run_args.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/system_container.h"

namespace stavelin::ingress {
namespace {

// httpsEntrypoint says whether Traefik listens for TLS: with ACME, and also with installed
// certificates alone, since apps they cover are routed on "websecure" and would otherwise have
// no entrypoint at all.
bool httpsEntrypoint(const Config& cfg, bool installed_certs) {
  return cfg.TLSEnabled() || installed_certs;
}

// traefikArgs builds the list with the given words in the token's place.
std::vector<std::string> traefikArgs(const std::string& configsha, const Config& cfg,
                                     bool installed_certs,
                                     const std::vector<std::string>& token_words) {
  // The ports, the fingerprint's label and the mounts stand before the log limits.
  std::vector<std::string> options{"-p", fmt::format("{}:80", cfg.HTTPPort), "-p",
                                   "127.0.0.1:8085:8080"};
  auto option = [&](std::initializer_list<std::string> words) {
    options.insert(options.end(), words);
  };
  if (!configsha.empty()) option({"--label", "stavelin.configsha=" + configsha});
  if (!cfg.CertsDir.empty()) option({"-v", cfg.CertsDir + ":/certs:ro"});
  if (cfg.TLSEnabled()) {
    option({"-p", fmt::format("{}:443", cfg.HTTPSPort)});
    options.insert(options.end(), token_words.begin(), token_words.end());
    option({"-v", cfg.Dir + ":/acme"});
  } else if (httpsEntrypoint(cfg, installed_certs)) {
    option({"-p", fmt::format("{}:443", cfg.HTTPSPort)});
  }
  auto args = deploy::ManagedRunArgs(deploy::kTraefikContainer, deploy::kSharedNetwork,
                                     {"stavelin.service=traefik"}, options);
  auto add = [&](std::initializer_list<std::string> words) { args.insert(args.end(), words); };
  add({kTraefikImage});
  add({"--api.insecure=true", "--providers.docker=true",
       "--providers.docker.exposedbydefault=false", "--providers.docker.network=stavelin-net",
       "--providers.docker.endpoint=tcp://stavelin-socket-proxy:2375",
       "--entrypoints.web.address=:80"});
  if (!cfg.CertsDir.empty())
    add({"--providers.file.directory=/certs", "--providers.file.watch=true"});
  if (cfg.TLSEnabled()) {
    add({"--entrypoints.websecure.address=:443",
         "--certificatesresolvers.le.acme.dnschallenge.provider=cloudflare",
         "--certificatesresolvers.le.acme.dnschallenge.resolvers=1.1.1.1:53,1.0.0.1:53",
         "--certificatesresolvers.le.acme.email=" + cfg.ACMEEmail,
         "--certificatesresolvers.le.acme.storage=/acme/acme.json",
         "--entrypoints.web.http.redirections.entrypoint.to=websecure",
         "--entrypoints.web.http.redirections.entrypoint.scheme=https"});
  } else if (httpsEntrypoint(cfg, installed_certs)) {
    // No redirect: apps without a certificate are still served on "web" only.
    add({"--entrypoints.websecure.address=:443"});
  }
  return args;
}

}  // namespace

std::vector<std::string> proxyArgs(const std::string& engine_socket) {
  auto args = deploy::ManagedRunStart(kProxyContainer, deploy::kSharedNetwork,
                                      {"stavelin.service=socket-proxy"});
  // The proxy keeps its log limits right after "run -d", ahead of its name.
  args.insert(args.begin() + 2, deploy::kLogLimitArgs.begin(), deploy::kLogLimitArgs.end());
  args.insert(args.end(), {"-v", engine_socket + ":/var/run/docker.sock:ro", "-e", "CONTAINERS=1",
                           "-e", "EVENTS=1", "-e", "INFO=1", "-e", "IMAGES=0", "-e", "NETWORKS=0",
                           "-e", "VOLUMES=0", "-e", "EXEC=0", "-e", "POST=0", kProxyImage});
  return args;
}

std::vector<std::string> runArgs(const std::string& configsha, const Config& cfg,
                                 bool installed_certs, const std::string& env_file) {
  if (env_file.empty()) return traefikArgs(configsha, cfg, installed_certs, {"-e", kTokenVar});
  return traefikArgs(configsha, cfg, installed_certs, {"--env-file", env_file});
}

std::string configSHA(const Config& cfg, bool installed_certs) {
  // Formatted rather than concatenated: GCC 12 reads the concatenation of a short literal onto
  // a temporary string as a copy past its end (-Warray-bounds), a false alarm.
  auto args =
      traefikArgs("", cfg, installed_certs, {"-e", fmt::format("{}={}", kTokenVar, cfg.CFToken)});
  return deploy::Fingerprint(base::Join(args, std::string_view("\0", 1)));
}

bool installedCerts(const std::string& dir) {
  if (dir.empty()) return false;
  auto names = base::ListDir(dir);
  if (!names) return false;
  for (const auto& n : *names) {
    if (n.ends_with(".crt")) return true;
  }
  return false;
}

}  // namespace stavelin::ingress
