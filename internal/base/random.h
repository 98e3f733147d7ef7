#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace stavelin::base {

// Secrets and names that must not be guessed come from the kernel's random source.
// RandomHex is 2n lower-case hex digits of n random bytes.
[[nodiscard]] Result<std::string> RandomHex(size_t n);
// RandomName is n characters of [A-Za-z0-9], each equally likely: safe in file names and shell
// words without quoting.
[[nodiscard]] Result<std::string> RandomName(size_t n);

}  // namespace stavelin::base
