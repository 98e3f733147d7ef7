#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/deploy/spec.h"

namespace stavelin::deploy {

// The shared network of the system's own containers on the control node.
inline constexpr const char* kSharedNetwork = "stavelin-net";
// The node's ingress container, which every app network is linked to.
inline constexpr const char* kTraefikContainer = "stavelin-traefik";

// AppNetworkName is the per-app Docker network, "app-net-<app>".
[[nodiscard]] std::string AppNetworkName(const std::string& app);

// ValidNodeAddress checks that a deploy node's address is a plain ssh destination, [user@]host:
// no leading "-" (ssh would read it as an option), no blank or control character, a host part.
[[nodiscard]] base::Result<> ValidNodeAddress(const std::string& address);

// kContainerStartLimit is the deadline of a `docker run` that may first pull its image (from
// Docker Hub or the internal registry) and then starts the container; kImageTransferLimit that of
// moving a whole image (docker push, pull, save and load).
inline constexpr std::chrono::minutes kContainerStartLimit{10};
inline constexpr std::chrono::minutes kImageTransferLimit{30};
// kRestartLimit is that of `docker restart`: docker waits 10 s for the stop, then starts it.
inline constexpr std::chrono::minutes kRestartLimit{2};

// Deployer says where commands run: the zero value is the control node, a Host a deploy node
// reached through one ssh call per command. It carries no state and is passed by value.
//
// The prepared commands are base::Command values that have not been started: the caller sets
// their input, outputs, working folder and time limit and runs them with base::Run. Without a
// limit of its own a command has the default deadline of a quick look; long work sets one where
// it is started. ssh gives up connecting after 10 s. A refused node address is the error of
// SSHRun and Docker.
struct Deployer {
  std::string Host;        // [user@]host as nodes.json holds it; empty = the control node
  int Port = 0;            // handed to ssh only when above 0
  std::string KeyPath;     // ssh identity file, when not empty
  std::string KnownHosts;  // ssh known-hosts file, when not empty

  [[nodiscard]] bool IsLocal() const { return Host.empty(); }

  // SSHRun prepares a shell line: `sh -c <text>` on the control node, one ssh call on a deploy
  // node (whose login shell runs the text). Every value in the text is the caller's to quote
  // with base::ShellQuote.
  [[nodiscard]] base::Result<base::Command> SSHRun(const std::string& text) const;
  // Docker prepares `docker <args>`: directly on the control node, and on a deploy node as a
  // shell line with every argument single-quoted, so each reaches docker as it stands.
  [[nodiscard]] base::Result<base::Command> Docker(std::vector<std::string> args) const;

  // EnsureSharedNetwork makes the shared network stavelin-net on this node when missing. One
  // that another process made between the look and the create is success.
  [[nodiscard]] base::Result<> EnsureSharedNetwork() const;
  // EnsureAppNetwork makes app-net-<app> on this node when missing and links the node's ingress
  // container to it (when the ingress runs there).
  [[nodiscard]] base::Result<> EnsureAppNetwork(const std::string& app) const;
  // ConnectService puts an existing container on the app's network; a container that does not
  // exist on the node, or is already connected, is success.
  [[nodiscard]] base::Result<> ConnectService(const std::string& app,
                                              const std::string& container) const;

  // Deploy replaces the app's live container by one of spec.Image without a gap in service and
  // returns the app's direct address on the node ("127.0.0.1:<port>"), or "worker" for a worker
  // app. Every step reports on w.
  [[nodiscard]] base::Result<std::string> Deploy(std::ostream& w, const Spec& spec) const;
  [[nodiscard]] base::Result<std::string> Deploy(std::ostream& w, const Spec& spec,
                                                 const DeployOptions& opts) const;
};

// Running prepared commands. A command refused before it could start (a bad node address) is a
// failed outcome carrying that error.
// Succeeds runs it for its exit status alone, its output discarded.
[[nodiscard]] bool Succeeds(const base::Result<base::Command>& cmd);
// Combined collects both streams; a refused command gives its error as the output. The output
// ends at its last word: docker ends every answer with a line break, which would otherwise leave
// the rest of a message standing on a line of its own.
[[nodiscard]] base::Outcome Combined(base::Result<base::Command> cmd);
// Capture collects standard output and standard error apart.
[[nodiscard]] base::Outcome Capture(const base::Result<base::Command>& cmd);

// Absent tells docker's own answer that there is no such object (container, image) from every
// other failure. Only that answer means absence: an engine or a node that does not answer, or
// answers something else, says nothing about what exists.
[[nodiscard]] bool Absent(const base::Outcome& out);
// Remove runs a removal whose object may well be gone already (docker rm -f, rmi -f, network
// rm, network disconnect): docker's answer that there is no such object, or that the container
// is not on the network, is the state the caller wants and shows nothing; any other output (the
// names removed, a refusal, a deadline) is written to w once the command has ended.
[[nodiscard]] base::Outcome Remove(base::Result<base::Command> cmd, std::ostream& w);
// Reason is why a command failed, in its program's own words where it gave some: the deadline
// ("no answer within 30s"), the last line that docker or ssh wrote on standard error, or the
// exit status.
[[nodiscard]] std::string Reason(const base::Outcome& out);
// Exists runs an inspection: true when docker shows the object, false when docker answers that
// there is none, and otherwise an error "<command>: <reason>".
[[nodiscard]] base::Result<bool> Exists(const base::Result<base::Command>& inspect);

// ContainerApp asks the node which app holds a container name: none when docker has no container
// of that name, else the container's stavelin.app label ("" for a container without one). A
// look that docker could not answer is an error "<command>: <reason>".
[[nodiscard]] base::Result<std::optional<std::string>> ContainerApp(const Deployer& d,
                                                                    const std::string& name);

// Check runs a yes-or-no question (does the store hold this key, does the image carry that
// tool): true when the command succeeds, false when it ran and said no (a non-zero exit), and
// an error "<command>: <reason>" when it could not be asked: no answer in time, ssh's 255, a
// signal, or a command that could not start.
[[nodiscard]] base::Result<bool> Check(const base::Result<base::Command>& question);

// EnsureNetwork makes the shared network stavelin-net on the control node when missing.
[[nodiscard]] base::Result<> EnsureNetwork();

}  // namespace stavelin::deploy
