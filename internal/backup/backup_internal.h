#pragma once

#include <string>
#include <string_view>

#include "internal/base/exec.h"

// Package-internal pieces that the tests check on their own.
namespace stavelin::backup {

// userInfoEscape percent-encodes everything but the unreserved characters of a URL, so a key
// holding "@", ":" or "/" stays one field of the user information.
[[nodiscard]] std::string userInfoEscape(std::string_view s);

// mirrorDestination is the mc alias URL of the mirror endpoint: http for an "http://" endpoint,
// https otherwise, the scheme's prefix removed and the escaped credentials put in front.
[[nodiscard]] std::string mirrorDestination(std::string_view endpoint, std::string_view key,
                                            std::string_view secret);

// repositoryMissing tells a restic `snapshots` failure that means "no repository here yet"
// from every other one (wrong password, a lock, an unreachable store): exit status 10 of restic
// 0.17 and later, or the not-found message of older releases.
[[nodiscard]] bool repositoryMissing(const base::ExitInfo& exit, std::string_view output);

// The script that mirrors every bucket of the store into the destination.
[[nodiscard]] std::string mirrorScript();

}  // namespace stavelin::backup
