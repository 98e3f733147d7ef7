#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stavelin::cmd {

// The build's version text, fixed when the executable is built.
inline constexpr std::string_view version = STAVELIN_VERSION;

using Args = std::vector<std::string>;

// Command handlers: each gets the words after its command word and prints its own output.
[[nodiscard]] base::Result<> runDaemon(const Args& args);
// runBuildHook is the hidden `_build` command that a repository's pre-receive hook runs.
[[nodiscard]] base::Result<> runBuildHook(const Args& args);

// UsageText is the text printed when the command word is missing or unknown.
[[nodiscard]] std::string UsageText();

}  // namespace stavelin::cmd
