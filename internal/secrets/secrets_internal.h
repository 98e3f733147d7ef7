#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

// Package-internal: the plain text of a set inside its age file, exposed to the fuzz tests.
namespace stavelin::secrets {

// The longest KEY=VALUE line that docker reads from an environment file.
inline constexpr size_t kMaxEnvLine = 65535;

// validateKV refuses a key that is no environment variable name, a value with a line break and
// a pair longer than kMaxEnvLine.
[[nodiscard]] base::Result<> validateKV(const std::string& key, const std::string& value);

// parsePlaintext reads one KEY=VALUE a line (split at the first "="); lines without "=" or
// with an empty key are passed over, and a later line of a key wins.
[[nodiscard]] std::map<std::string, std::string> parsePlaintext(std::string_view text);

// formatPlaintext writes one KEY=VALUE line per pair in key order.
[[nodiscard]] std::string formatPlaintext(const std::map<std::string, std::string>& set);

}  // namespace stavelin::secrets
