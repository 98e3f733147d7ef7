#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/deploy/deployer.h"

// Helpers of the app lifecycle operations, shared with their tests only.
namespace stavelin::apps {

// deployerFor is the Deployer of the node the app is assigned to (its node setting, else the
// configuration's defaultNode): the zero Deployer for the control node. A node that is no
// longer registered: "app assigned to unknown node <name>".
[[nodiscard]] base::Result<deploy::Deployer> deployerFor(const std::string& data_dir,
                                                         const std::string& app);

// parseDockerSize reads a size as `docker images` prints it ("1.5GB", "512kB", "0B"); a text
// it cannot read counts 0.
[[nodiscard]] int64_t parseDockerSize(std::string_view text);

// buildLogApp is the app a builds/ entry belongs to ("web-api" for web-api-0123456789ab.log),
// or "" when the name is not a build log (no ".log" ending, or no "-").
[[nodiscard]] std::string buildLogApp(std::string_view name);

// queueFileApp is the app a queue/ file names: the part after the first "-", less ".json",
// then less ".running".
[[nodiscard]] std::string queueFileApp(std::string_view name);

// containerStates reads one engine's answer to `docker inspect --type container -f
// "{{.Name}}\t{{.State.Status}}" <names...>`: for every name asked, Docker's state word (empty
// when Docker gave none); kNotDeployed when Docker answered that it has no such container;
// "unknown (<why>)" when the engine or its node did not say. Each name is read from its own
// line, so one that is odd or missing leaves the others as Docker told them.
[[nodiscard]] std::map<std::string, std::string> containerStates(
    const std::vector<std::string>& names, const base::Outcome& out);

}  // namespace stavelin::apps
