#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/deploy/deployer.h"

// System containers: the system's own long-lived containers on a node (Traefik, the registry,
// PostgreSQL, Redis, Garage, the download site, drill containers). Each is made from a fixed
// description whose fingerprint it carries in the label stavelin.configsha, and is made anew
// only when that description changes, so ensuring one again and again is cheap and keeps its
// data and connections.
namespace stavelin::deploy {

inline constexpr const char* kConfigSHALabel = "stavelin.configsha";

// Fingerprint is a configuration fingerprint: the first 16 hex digits of the SHA-256 of text.
// Put into text everything the container is made from (image, arguments, secret values), so that
// any change makes a new container; a secret stands in it only as part of this hash.
[[nodiscard]] std::string Fingerprint(std::string_view text);

// ConfigSHALabel is the value of the "--label" that carries a fingerprint:
// "stavelin.configsha=<sha>".
[[nodiscard]] std::string ConfigSHALabel(std::string_view sha);

// ManagedRunArgs is the start of the `docker run` of every container the system manages: "run",
// detached, named name, on network, restarted unless stopped, labelled stavelin.managed=true and
// then with each of labels ("stavelin.service=postgres", ...), then options (the container's own
// words that stand before its log limits, in their order), then kLogLimitArgs. The caller adds
// the rest (ports, secrets by name, the image and its command). A container's words keep their
// order, so that a fingerprint of them stays the same.
[[nodiscard]] std::vector<std::string> ManagedRunArgs(std::string_view name,
                                                      std::string_view network,
                                                      std::initializer_list<std::string> labels,
                                                      const std::vector<std::string>& options = {});

// ManagedRunStart is ManagedRunArgs without options and log limits, for a container whose log
// limits stand elsewhere in its words (the socket proxy has them right after "run -d") or that
// keeps the engine's default log settings (Garage on the control node).
[[nodiscard]] std::vector<std::string> ManagedRunStart(std::string_view name,
                                                       std::string_view network,
                                                       std::initializer_list<std::string> labels);

// kLogLimitArgs caps a managed container's log at three files of 10 MB, whatever the engine's
// default driver settings are.
inline constexpr std::array<const char*, 4> kLogLimitArgs = {"--log-opt", "max-size=10m",
                                                             "--log-opt", "max-file=3"};

// SystemContainer describes one system container on one node.
struct SystemContainer {
  std::string Name;       // the container's name, e.g. "stavelin-postgres"
  std::string Role;       // the word in errors: "starting <Role>: <docker's output>"
  std::string ConfigSHA;  // the Fingerprint of its configuration
  // The docker arguments that make it, from "run" on: they name it Name and hold "--label",
  // ConfigSHALabel(ConfigSHA).
  std::vector<std::string> RunArgs;
  // Secret variables that RunArgs names as "-e NAME" without a value. On the control node they
  // reach docker through its own environment; on a deploy node through a 0600 file under /tmp
  // that takes the place of the first such "-e NAME" as "--env-file <file>" and is removed after
  // the run. They never stand on a command line.
  std::map<std::string, std::string> Secrets;
  // StopGrace, when above zero, is how long a container that is made anew gets to shut down
  // cleanly (`docker stop -t`) before it is removed; docker kills it only after that. Zero
  // removes it at once.
  std::chrono::seconds StopGrace{0};
  // Prepare, when set, runs after the old container is gone and before the new one is made
  // (folders or files that it mounts); its error is returned unchanged.
  std::function<base::Result<>()> Prepare;
};

// What EnsureSystemContainer did.
enum class Ensured {
  kRunning,  // the current container was running: nothing changed
  kStarted,  // the current container was stopped and has been started
  kCreated,  // it was missing or outdated and has been made anew (connect it to networks now)
};

// EnsureSystemContainer makes sure the container runs as described on the node of d: one that
// carries ConfigSHA in its label is kept (and started when it is stopped); any other container
// of that name is stopped within StopGrace and removed (`docker rm -f`), and a new one is made from
// RunArgs. A failed start or run reads "starting <Role>: <docker's output>". For example, a service
// on the data node:
//
//   const std::string sha = deploy::Fingerprint(image + "\n" + password);
//   auto args = deploy::ManagedRunArgs("stavelin-postgres", deploy::kSharedNetwork,
//                                      {"stavelin.service=postgres", deploy::ConfigSHALabel(sha)});
//   args.insert(args.end(), {"-e", "POSTGRES_PASSWORD", image});
//   auto got = deploy::EnsureSystemContainer(d, {
//       .Name = "stavelin-postgres", .Role = "postgres", .ConfigSHA = sha,
//       .RunArgs = std::move(args), .Secrets = {{"POSTGRES_PASSWORD", password}}});
[[nodiscard]] base::Result<Ensured> EnsureSystemContainer(const Deployer& d,
                                                          const SystemContainer& c);

}  // namespace stavelin::deploy
