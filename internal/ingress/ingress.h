#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/deploy/deployer.h"

// The ingress of a node: Traefik ("stavelin-traefik") routing public HTTP(S) traffic by host
// name to app containers, learning about them through a read-only Docker socket proxy
// ("stavelin-socket-proxy") on the shared network. Traefik is recreated only when its run
// arguments change, which a hash in its "stavelin.configsha" label records.
namespace stavelin::ingress {

// Where a deploy node keeps the ACME store and its copy of the control node's certificates.
inline constexpr const char* kNodeACMEDir = "/var/lib/stavelin/traefik";
inline constexpr const char* kNodeCertsDir = "/var/lib/stavelin/certs";

// Config is what one node's ingress is made from.
struct Config {
  std::string Dir;         // host folder of the ACME store, mounted at /acme
  std::string AppsDomain;  // carried along; not part of the container's arguments
  std::string ACMEEmail;
  int HTTPPort = 80;
  int HTTPSPort = 443;
  std::string CertsDir;  // host folder of installed certificates, mounted at /certs; empty = none
  std::string CFToken;   // Cloudflare API token for the DNS challenge

  // TLSEnabled turns on ACME: the HTTPS entrypoint, the resolver and the HTTP redirect.
  [[nodiscard]] bool TLSEnabled() const { return !CFToken.empty() && !ACMEEmail.empty(); }
};

// EnsureOptions holds what tests move elsewhere; the defaults are the production values.
struct EnsureOptions {
  // The certificates folder on a deploy node.
  std::string node_certs_dir = kNodeCertsDir;
};

// EnsureStavelin makes sure the control node's ingress runs as config.json and the reserved
// secrets (CF_API_TOKEN) describe it.
[[nodiscard]] base::Result<> EnsureStavelin(const std::string& data_dir);

// Ensure is EnsureOn for the control node.
[[nodiscard]] base::Result<> Ensure(const Config& cfg);

// EnsureOn makes sure the node has the shared network, the socket proxy and a running Traefik
// made from cfg. On a deploy node cfg.CertsDir is the control node's certificates folder, which
// is mirrored to the node first.
[[nodiscard]] base::Result<> EnsureOn(const deploy::Deployer& d, const Config& cfg);
[[nodiscard]] base::Result<> EnsureOn(const deploy::Deployer& d, const Config& cfg,
                                      const EnsureOptions& opts);

}  // namespace stavelin::ingress
