#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/state/config.h"

namespace stavelin::pipeline {

// ValidCommitID accepts a full commit id in git's lower-case spelling: 40 hex digits. Commit ids
// become file names and command arguments, so every one from outside is checked first.
[[nodiscard]] bool ValidCommitID(std::string_view s);

// BuildOptions holds the limits of one image build; tests shorten them.
struct BuildOptions {
  // How long to wait for the build lock held by another build; max() waits for ever.
  std::chrono::milliseconds lock_wait = std::chrono::milliseconds::max();
  // The limit of `docker build` or `nixpacks build`.
  std::chrono::milliseconds build_timeout = std::chrono::minutes(30);
};

// Build turns one commit of repos/<app>.git into the image <app>:<sha> (also tagged
// <app>:latest) and scans it, writing all output to w. Builds of the whole control node, from
// push hooks and the deploy worker alike, run one at a time under locks/build.lock.
[[nodiscard]] base::Result<std::string> Build(const std::string& data_dir, const std::string& app,
                                              const std::string& sha, std::ostream& w,
                                              const BuildOptions& opts = {});

// BuildInputs is what a build takes from the state files, for a caller that has read them
// already: the app's "dockerfile" setting and the configuration, whose scanEnforce decides on a
// scan that did not come out clean.
struct BuildInputs {
  std::string dockerfile;
  base::WithError<state::Config> cfg;
};

// dockerfileOf is the "dockerfile" setting in the text of the app's settings file (none: no
// file); a file that does not parse names none.
[[nodiscard]] std::string dockerfileOf(const std::string& app,
                                       const std::optional<std::string>& settings);

// ensureImage is the deploy worker's way to the image: the one the push hook built when it is
// still there, else a fresh build with the inputs the worker has read.
[[nodiscard]] base::Result<std::string> ensureImage(const std::string& data_dir,
                                                    const std::string& app, const std::string& sha,
                                                    const BuildInputs& in, std::ostream& w,
                                                    const BuildOptions& opts = {});

}  // namespace stavelin::pipeline
