#pragma once

// The git command of an SSH session, parsed apart from the SSH service so that tests and the
// fuzz targets reach it without the SSH library.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavelin::gitserver {

// GitCommand is a git command that a client asked for over SSH.
struct GitCommand {
  std::string service;  // "upload-pack" or "receive-pack"
  std::string app;
};

// parseGitCommand reads "git-upload-pack <path>" or "git-receive-pack <path>". The path may be
// wrapped in quotes (they must pair up: the quotes before it mirror the quotes after it), may
// start with "/" and end with ".git"; what remains must be a valid app name. Errors: "malformed
// command", "only git push/fetch/clone are allowed", "invalid repository name".
[[nodiscard]] base::Result<GitCommand> parseGitCommand(std::string_view text);

}  // namespace stavelin::gitserver
