#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stavelin::gitserver {

// ValidRepoName is the rule for app and key names: one DNS label of lower-case letters, digits
// and dashes, 1 to 63 characters, starting and ending with a letter or digit. Each name becomes
// part of a file path, so the rule also keeps names from leaving their folder.
[[nodiscard]] bool ValidRepoName(std::string_view name);

// CreateRepo makes the bare repository repos/<app>.git with branch main and its hooks.
[[nodiscard]] base::Result<> CreateRepo(const std::string& data_dir, const std::string& app);

// ListRepos names the apps that have a repository, in ascending order.
[[nodiscard]] base::Result<std::vector<std::string>> ListRepos(const std::string& data_dir);

// RepoPath is repos/<app>.git under the data directory (relative when it is).
[[nodiscard]] std::string RepoPath(const std::string& data_dir, const std::string& app);

}  // namespace stavelin::gitserver
