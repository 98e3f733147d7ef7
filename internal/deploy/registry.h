#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "internal/base/error.h"
#include "internal/deploy/deployer.h"

// The internal image registry: a registry container on the control node ("stavelin-registry",
// plain HTTP with basic authentication, meant for the tailnet or loopback only) through which
// images built here reach the deploy nodes.
namespace stavelin::deploy {

inline constexpr const char* kRegistryContainer = "stavelin-registry";
inline constexpr const char* kRegistryImage = "registry:3.1.1";

// The registry's single account, kept in the reserved secret set as REGISTRY_USER and
// REGISTRY_PASSWORD.
struct RegistryCredentials {
  std::string user;
  std::string password;
};

// RegistryOptions holds the waits, try counts and the API address; the defaults are the
// production values, tests shorten them.
struct RegistryOptions {
  int ready_tries = 30;
  std::chrono::milliseconds ready_pause{1000};    // after every failed readiness probe
  std::chrono::milliseconds ready_timeout{2000};  // per probe, the whole request
  int login_tries = 10;
  std::chrono::milliseconds login_pause{1000};  // after every failed login
  // How long a push waits for a garbage collection that holds the registry lock.
  std::chrono::milliseconds lock_wait = std::chrono::hours(1);
  // The registry's HTTP API; "http://<address>" when empty.
  std::string api_base;
};

// RegistryCreds reads the account from the reserved set, making user "stavelin" with a fresh
// random password (48 hex digits) when no password is stored.
[[nodiscard]] base::Result<RegistryCredentials> RegistryCreds(const std::string& data_dir);

// EnsureRegistry makes sure the registry container runs with the current account and address
// on host port 5000 of the address's host, that it answers, and that the control node's Docker
// is logged in to it. A public bind address is refused before anything changes.
[[nodiscard]] base::Result<> EnsureRegistry(const std::string& data_dir,
                                            const std::string& address);
[[nodiscard]] base::Result<> EnsureRegistry(const std::string& data_dir, const std::string& address,
                                            const RegistryOptions& opts);

// PushImage tags a local image as <address>/<image>, pushes it (docker's progress going to w)
// and returns that reference, which a node pulls. It holds the registry lock of the data
// directory throughout, so no garbage collection frees the layers of a push in progress.
[[nodiscard]] base::Result<std::string> PushImage(const std::string& data_dir,
                                                  const std::string& address,
                                                  const std::string& image, std::ostream& w);
[[nodiscard]] base::Result<std::string> PushImage(const std::string& data_dir,
                                                  const std::string& address,
                                                  const std::string& image, std::ostream& w,
                                                  const RegistryOptions& opts);

// LoginNode logs the node's Docker in to the registry once; the password travels on the
// command's input (over ssh on the connection), never on a command line.
[[nodiscard]] base::Result<> LoginNode(const Deployer& d, const std::string& data_dir,
                                       const std::string& address);

}  // namespace stavelin::deploy
