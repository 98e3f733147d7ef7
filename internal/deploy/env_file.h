#pragma once

#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/deploy/deployer.h"

// Package-internal: the environment file handed to `docker run --env-file`.
namespace stavelin::deploy {

// envFileText is one KEY=VALUE line per variable in ascending key order, nothing else: docker
// takes each value as it stands, without quoting. Values never hold line breaks.
[[nodiscard]] std::string envFileText(const std::map<std::string, std::string>& vars);

// writeEnvFile writes the variables to a new file "stavelin-env-<random>" of mode 0600 in the
// system temporary folder and returns its path; the caller removes it. No file is left behind
// when it fails.
[[nodiscard]] base::Result<std::string> writeEnvFile(
    const std::map<std::string, std::string>& vars);

// sendEnvFile puts the variables into a new private file on a deploy node, named prefix and ten
// random characters (prefix begins "/tmp/"), and returns its path. The file is made
// exclusively, mode 0600, under a name no other user of the node can guess; no file is left
// behind when it fails. The errors carry no context of their own.
[[nodiscard]] base::Result<std::string> sendEnvFile(const Deployer& d, const std::string& prefix,
                                                    const std::map<std::string, std::string>& vars);

// removeEnvFile removes an environment file made by writeEnvFile (control node) or sendEnvFile
// (deploy node); a failure only leaves the file behind, to be cleared with the folder.
void removeEnvFile(const Deployer& d, const std::string& path);

}  // namespace stavelin::deploy
