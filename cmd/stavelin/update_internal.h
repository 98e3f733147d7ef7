// Package-private parts of the update command, for its tests.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace stavelin::cmd::internal {

// download streams url into a new file at tmp (mode 0755) and returns its SHA-256 digest as
// lowercase hexadecimal. More than limit bytes, a refusal or a cut transfer is an error. The
// file is synced and closed before this returns, and removed on any failure.
[[nodiscard]] base::Result<std::string> download(const std::string& url, const std::string& asset,
                                                 const std::string& tmp, int64_t limit);

}  // namespace stavelin::cmd::internal
