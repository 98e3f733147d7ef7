#pragma once

#include <string>

#include "internal/base/error.h"

namespace stavelin::gitserver {

// ensureHooks rewrites the repository's pre-receive and post-receive hooks for the running
// executable and the repository's data directory (its grandparent folder).
[[nodiscard]] base::Result<> ensureHooks(const std::string& repo_path, const std::string& app);

// executablePath is the absolute path of the running executable.
[[nodiscard]] base::Result<std::string> executablePath();

}  // namespace stavelin::gitserver
