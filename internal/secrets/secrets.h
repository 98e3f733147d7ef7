#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// Secret sets: one map of environment variables per app, plus the system's own credentials in
// the reserved set, each kept as an age file in env/ of the data directory and encrypted to
// the single identity in secrets.key.
namespace stavelin::secrets {

// The set that holds the system's own credentials; no app name can take this form.
inline constexpr std::string_view kReservedSet = "_stavelin";

// SetPath is the file of a set, env/<name>.age; its writers' lock file is beside it, with ".lock"
// added.
[[nodiscard]] std::string SetPath(const std::string& data_dir, const std::string& name);

// Get reads a set. A set that was never written is empty, and reading it creates nothing.
[[nodiscard]] base::Result<std::map<std::string, std::string>> Get(const std::string& data_dir,
                                                                   const std::string& name);

// Set merges pairs into a set, after checking every pair; an empty map still rewrites the set.
// Writers of one set are serialised across processes by a lock file beside it.
[[nodiscard]] base::Result<> Set(const std::string& data_dir, const std::string& name,
                                 const std::map<std::string, std::string>& pairs);

// SetOnce stores value under key unless the set already holds a non-empty value there, and
// returns the value that the set holds afterwards. It reads and writes under the writers' lock,
// so of two first callers, in one process or two, one makes the value and both return it.
[[nodiscard]] base::Result<std::string> SetOnce(const std::string& data_dir,
                                                const std::string& name, const std::string& key,
                                                const std::string& value);

// Delete removes the listed keys (absent ones are ignored). A missing or empty set is left
// untouched; otherwise the set is rewritten, also when nothing was removed.
[[nodiscard]] base::Result<> Delete(const std::string& data_dir, const std::string& name,
                                    const std::vector<std::string>& keys);

}  // namespace stavelin::secrets
