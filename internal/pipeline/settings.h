#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/spec.h"
#include "internal/domains/domains.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"

namespace stavelin::pipeline {

// DeploySettings is what a deploy reads of apps/<app>.json, defaults applied and checked.
struct DeploySettings {
  int Port = 0;  // 0 for worker apps
  std::string HealthPath = "/";
  std::string Node;  // empty or "local": the control node
  int MemoryMB = 512;
  int PidsLimit = 256;
  std::string Kind;  // "worker": no HTTP, no route
  std::string Dockerfile;

  bool operator==(const DeploySettings&) const = default;
};

// lowestExposedPort is the lowest TCP port of the output of
// `docker image inspect -f '{{json .Config.ExposedPorts}}'`, so the choice never depends on the
// order docker lists them in; 0 when it names none.
[[nodiscard]] int lowestExposedPort(std::string_view exposed_ports);

// Stored is what a deploy reads of the state files, each file once, before any step uses them:
// the app's settings file (none when it is missing), the configuration, the node registry and
// the app's custom domains. Each read keeps its error, which the step that needs the file
// reports as it would reading the file itself.
struct Stored {
  base::Result<std::optional<std::string>> settings;
  base::WithError<state::Config> cfg;
  base::Result<std::vector<state::Node>> nodes;
  base::Result<std::vector<domains::Domain>> domains;
};
[[nodiscard]] Stored readStored(const std::string& data_dir, const std::string& app);

// appConfig reads the app's deploy settings; the container port comes from the image when the
// file names none. A missing file gives the defaults; one that cannot be read or parsed is an
// error. The second form takes the files as a deploy has read them.
[[nodiscard]] base::Result<DeploySettings> appConfig(const std::string& data_dir,
                                                     const std::string& app,
                                                     const std::string& image);
[[nodiscard]] base::Result<DeploySettings> appConfig(const std::string& app,
                                                     const std::string& image,
                                                     const Stored& stored);

// nodeDeployer is the Deployer of a registered node, with the node key (made on first need)
// and the system's known-hosts file.
[[nodiscard]] base::Result<deploy::Deployer> nodeDeployer(const std::string& data_dir,
                                                          const state::Node& node);

// Target is the node a deploy goes to: its Deployer (the zero one for the control node) and,
// for a deploy node, its record.
struct Target {
  deploy::Deployer deployer;
  std::optional<state::Node> node;
};

// deployTarget is the node the settings name, found in the node registry as read.
[[nodiscard]] base::Result<Target> deployTarget(
    const std::string& data_dir, const DeploySettings& settings,
    const base::Result<std::vector<state::Node>>& nodes);

// stopOtherCopies removes the app's container from every node but the target (none: the
// control node). It only reports on w. The second form takes the node registry as read; one
// that could not be read leaves the other nodes alone.
void stopOtherCopies(const std::string& data_dir, const std::string& app,
                     const std::optional<state::Node>& target, std::ostream& w);
void stopOtherCopies(const std::string& data_dir, const std::string& app,
                     const std::optional<state::Node>& target,
                     const base::Result<std::vector<state::Node>>& nodes, std::ostream& w);

// pruneImages keeps the newest `keep` tagged images of the app on the node and removes the
// others. It only reports on w.
void pruneImages(const deploy::Deployer& d, const std::string& app, int keep, std::ostream& w);

// TLSDecision is how an app is served: TLS when ACME is on (acmeEmail and a Cloudflare token)
// or an installed certificate covers it; CustomCert when an installed certificate does.
struct TLSDecision {
  bool TLS = false;
  bool CustomCert = false;
};
[[nodiscard]] TLSDecision decideTLS(const std::string& data_dir, const std::string& app,
                                    const std::string& acme_email, const std::string& cf_token);

// DeployInputs is what a deploy of one image of the app reads besides the image.
struct DeployInputs {
  DeploySettings settings;
  std::map<std::string, std::string> env;  // the app's variables
  state::Config cfg;
  secrets::Reserved reserved;
  TLSDecision tls;
  std::vector<domains::Domain> domains;  // the app's custom hosts, of both kinds
  std::vector<std::string> hosts;        // those of kind "app"
  deploy::Deployer target;
  std::optional<state::Node> node;  // the deploy node's record; none for the control node
};

// The worker names the step that failed; a rollback returns the errors as they come.
enum class StepContext { kWorker, kNone };

// prepareDeploy gathers the inputs the same way for the worker and a rollback, in this order:
// the settings (appConfig), the app's variables, the configuration, the reserved set, the TLS
// decision, the hosts and the target (deployTarget). With kWorker the errors of the variables,
// the configuration and the reserved set read "loading env: ", "loading config: " and "loading
// stavelin secrets: "; the hosts' always read "loading domains: ". The first form reads the
// state files itself, the second takes them as the worker has read them.
[[nodiscard]] base::Result<DeployInputs> prepareDeploy(const std::string& data_dir,
                                                       const std::string& app,
                                                       const std::string& image,
                                                       StepContext context);
[[nodiscard]] base::Result<DeployInputs> prepareDeploy(const std::string& data_dir,
                                                       const std::string& app,
                                                       const std::string& image,
                                                       const Stored& stored, StepContext context);

// deploySpec fills the deploy request of the image (the reference the target pulls) the same
// way for the worker and for a rollback.
[[nodiscard]] deploy::Spec deploySpec(const std::string& app, const std::string& image,
                                      const DeployInputs& in);

}  // namespace stavelin::pipeline
