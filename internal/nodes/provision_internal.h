#pragma once

// Helpers of provisioning, shared with the package's tests; not for other packages.

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/hcloud/context.h"
#include "internal/secrets/reserved.h"
#include "internal/state/nodes.h"

namespace stavelin::nodes::internal {

// resolveAuthKey is the stored auth key, or one minted with the stored OAuth client.
[[nodiscard]] base::Result<std::string> resolveAuthKey(const hcloud::Context& ctx,
                                                       const secrets::Reserved& reserved);

// mintAuthKey makes a one-use, pre-authorised auth key with the tags that lives 300 s.
[[nodiscard]] base::Result<std::string> mintAuthKey(const hcloud::Context& ctx,
                                                    const std::string& client_id,
                                                    const std::string& client_secret,
                                                    const std::string& tags);

// oneLine reports a value that may stand on one line of a new server's user data as it is:
// well-formed UTF-8 with no character that YAML takes for a line break or does not read;
// oneWord one that is not empty and has no blanks either (an auth key).
[[nodiscard]] bool oneLine(std::string_view s);
[[nodiscard]] bool oneWord(std::string_view s);

// splitTags splits at commas, trims blanks and drops empty pieces; never null in JSON.
[[nodiscard]] std::vector<std::string> splitTags(std::string_view tags);

// doJSON sends the request and decodes at most 1 MiB of a 2xx answer into target; any other
// status fails with "<method> <path>: <status line>: <body>".
[[nodiscard]] base::Result<> doJSON(const base::HttpRequest& req, base::json::Value& target);

// Tailnet tells the peer of a new server from older ones: only a peer that was not in the
// tailnet when provisioning began, and that was not created before then, counts.
struct Tailnet {
  std::set<std::string> known;  // peer keys seen before the server was created
  base::Time since{};           // when provisioning began; zero: no time check
};

// snapshotTailnet records the peers of the tailnet now.
[[nodiscard]] Tailnet snapshotTailnet();

// tailscaleIP is the tailnet IPv4 address of the online peer that is the new node, from
// `tailscale status --json`; "" when there is none. A tailscale that fails, or whose answer does
// not read as tailscale writes it (a value of another type), is an error that names it.
[[nodiscard]] base::Result<std::string> tailscaleIP(const std::string& name,
                                                    const Tailnet& tailnet);

// waitTailscaleIP asks at once and then every poll until tailscaleIP answers with an address;
// a look that failed counts as no answer yet, and the error at the limit says why the last one
// failed (it is also the error's cause).
[[nodiscard]] base::Result<std::string> waitTailscaleIP(const hcloud::Context& ctx,
                                                        const std::string& name,
                                                        const Tailnet& tailnet,
                                                        std::chrono::milliseconds limit,
                                                        std::chrono::milliseconds poll);

// waitSSH registers the node with Add (no fingerprint), trying again every poll until limit.
[[nodiscard]] base::Result<> waitSSH(const hcloud::Context& ctx, const std::string& data_dir,
                                     std::chrono::milliseconds limit,
                                     std::chrono::milliseconds poll, const state::Node& node);

}  // namespace stavelin::nodes::internal
