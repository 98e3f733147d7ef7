#pragma once

// Helpers of package nodes, shared by its files and its tests; not for other packages.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/deploy/deployer.h"

namespace stavelin::nodes::internal {

// What a Hetzner call without a stored token says.
inline constexpr const char* kNoToken = "no Hetzner token: stavelin config set hcloudToken <token>";

// deployerForName turns a node name, or "control", into the Deployer its commands run through.
[[nodiscard]] base::Result<deploy::Deployer> deployerForName(const std::string& data_dir,
                                                             const std::string& name);

// assignedApps maps each node name to the apps whose settings file names it, in file order.
[[nodiscard]] std::map<std::string, std::vector<std::string>> assignedApps(
    const std::string& data_dir);

// humanBytes is whole MiB below 1 GiB ("512M"), whole GiB above ("12G").
[[nodiscard]] std::string humanBytes(uint64_t n);

// parseDf reads `df -h --output=pcent,avail / | tail -1`: a percentage, blanks and one word.
[[nodiscard]] bool parseDf(const std::string& out, int& pct, std::string& avail);

// pinnedLines keeps the host-key lines of ssh-keyscan's output whose fingerprint equals want in
// full; got collects `ssh-keygen -l`'s line for every key.
[[nodiscard]] base::Result<std::vector<std::string>> pinnedLines(const std::string& scanned,
                                                                 const std::string& want,
                                                                 std::string& got);

}  // namespace stavelin::nodes::internal
