#pragma once

#include <map>
#include <string>

#include "internal/base/error.h"

// Package-internal: the environment file handed to `docker run --env-file`.
namespace stavelin::deploy {

// envFileText is one KEY=VALUE line per variable in ascending key order, nothing else: docker
// takes each value as it stands, without quoting. Values never hold line breaks.
[[nodiscard]] std::string envFileText(const std::map<std::string, std::string>& vars);

// writeEnvFile writes the variables to a new file "stavelin-env-<random>" of mode 0600 in the
// system temporary folder and returns its path; the caller removes it. No file is left behind
// when it fails.
[[nodiscard]] base::Result<std::string> writeEnvFile(const std::map<std::string, std::string>& vars);

}  // namespace stavelin::deploy
