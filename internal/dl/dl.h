#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/secrets/reserved.h"

// The download site: one container on the control node, stavelin-dl, that serves the object
// store read-only over HTTP with rclone, routed by the control node's Traefik from every
// download host to the bucket of its app.
namespace stavelin::dl {

inline constexpr const char* kContainer = "stavelin-dl";
inline constexpr const char* kImage = "rclone/rclone:1.70.3";
// The first app's server listens here, the next app's on the port after it, in app order.
inline constexpr int kFirstPort = 8080;

// Ensure makes the container match the current download hosts of domains.json: removed when
// there are none, made anew when its configuration changed, otherwise left running. tls routes
// the hosts over HTTPS with the ingress's ACME resolver.
[[nodiscard]] base::Result<> Ensure(const std::string& data_dir, bool tls);

// The container's arguments, secrets and fingerprint for a set of download hosts.
struct Site {
  std::vector<std::string> RunArgs;  // from "run" on, with the fingerprint label
  std::map<std::string, std::string> Secrets;
  std::string ConfigSHA;
};

// runArgs builds the container for hosts (app to its hosts, in stored order). Every app gets a
// server of its own whose root is its bucket, so no path can reach another app's objects.
[[nodiscard]] Site runArgs(const std::map<std::string, std::vector<std::string>>& hosts,
                           const std::string& key_id, const std::string& secret,
                           const std::string& endpoint, bool tls);

// routerName is the app, "_" and the host with each "." made "_": distinct for every pair of
// app and host, and never an app's own router name.
[[nodiscard]] std::string routerName(const std::string& app, const std::string& host);

// garageEndpoint is GARAGE_ENDPOINT_OVERRIDE when set, else the broker's store endpoint.
[[nodiscard]] base::Result<std::string> garageEndpoint(const std::string& data_dir,
                                                       const secrets::Reserved& reserved);

}  // namespace stavelin::dl
