#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/hcloud/context.h"
#include "internal/hcloud/hcloud.h"
#include "internal/secrets/reserved.h"
#include "internal/state/nodes.h"

// Cloud servers as deploy nodes: a Hetzner Cloud server prepared by cloud-init, joined to the
// tailnet, reached with the node key and registered.
namespace stavelin::nodes {

// The public Tailscale API.
inline constexpr const char* kTailscaleBaseURL = "https://api.tailscale.com";

// DefaultTailscaleBaseURL is the Tailscale API address that key minting talks to: the public
// API unless SetTailscaleBaseURL changed it (a test's loopback stand-in); "" restores it. Safe
// to call from any thread.
[[nodiscard]] std::string DefaultTailscaleBaseURL();
void SetTailscaleBaseURL(std::string url);

// ProvisionOptions holds the waits of a provisioning; tests shorten them.
struct ProvisionOptions {
  hcloud::Timing cloud;
  std::chrono::milliseconds tailnet_limit{std::chrono::minutes(8)};
  std::chrono::milliseconds tailnet_poll{std::chrono::seconds(5)};
  std::chrono::milliseconds ssh_limit{std::chrono::minutes(8)};
  std::chrono::milliseconds ssh_poll{std::chrono::seconds(10)};
};

// Provision creates a Hetzner Cloud server named name (an empty type or location takes the
// cloud's defaults), behind the web-only firewall, waits until it has joined the tailnet and
// accepts the node key, and registers it; the registered record is the result. A provisioning
// that fails once the server exists (its firewall, SSH that never answers, the registration)
// deletes the server again.
[[nodiscard]] base::Result<state::Node> Provision(
    const hcloud::Context& ctx, const std::string& data_dir, const std::string& name,
    const std::string& server_type, const std::string& location, const ProvisionOptions& opts = {});

// Delete removes a registered node, and its cloud server when it has one and a Hetzner token is
// stored. The node's known_hosts lines stay.
[[nodiscard]] base::Result<> Delete(const hcloud::Context& ctx, const std::string& data_dir,
                                    const std::string& name);

// TailscaleOAuthProblem says why the stored Tailscale credentials cannot mint auth keys, empty
// when they can or when no OAuth client is stored: Tailscale refuses a key that an OAuth
// client mints without tags (there is no user to own the devices it joins), so a client needs
// TAILSCALE_TAGS. Checked where the credentials are stored, by doctor and before minting.
[[nodiscard]] std::string TailscaleOAuthProblem(const secrets::Reserved& reserved);

// The kernel settings that let a port be bound on an address the machine does not have yet. The
// data node's services and the control node's registry publish their ports on the tailnet
// address, which comes only once tailscaled is up; at boot docker starts them before that and
// does not retry a bind that failed, so without these they stay down until started by hand.
inline constexpr std::string_view kNonlocalBindPath =
    "/etc/sysctl.d/60-stavelin-nonlocal-bind.conf";
inline constexpr std::string_view kNonlocalBindConf =
    "# Services publish their ports on the tailnet address, which comes only once tailscaled is\n"
    "# up; docker starts them at boot before that and does not retry a bind that failed.\n"
    "net.ipv4.ip_nonlocal_bind = 1\n"
    "net.ipv6.ip_nonlocal_bind = 1\n";

// CloudInit is the cloud-config user data of a new node: the node key for root, Docker with the
// internal registry and a log limit, ports that may be bound before the tailnet address comes,
// Tailscale from its signed package repository joined with the auth key (read from a 0600 file that
// is removed afterwards), a host firewall that admits only web traffic from outside, and automatic
// security updates. hostname must be a valid node name and each other value a single line.
[[nodiscard]] std::string CloudInit(const std::string& hostname, const std::string& authorized_key,
                                    const std::string& auth_key, const std::string& registry);

}  // namespace stavelin::nodes
