#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stavelin::gitserver {

// decodeBase64 reads standard padded base64 and accepts only its canonical form.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);
[[nodiscard]] std::string encodeBase64(std::string_view data, bool pad = true);

}  // namespace stavelin::gitserver
