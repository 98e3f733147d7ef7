#pragma once

#include <string>
#include <string_view>

namespace stavelin::base {

// Hex is bytes in lower-case hexadecimal, two digits a byte.
[[nodiscard]] std::string Hex(std::string_view bytes);

// SHA256Hex is the SHA-256 digest of data in lower-case hexadecimal (64 digits), as sha256sum
// prints it.
[[nodiscard]] std::string SHA256Hex(std::string_view data);

}  // namespace stavelin::base
