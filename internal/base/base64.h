#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stavelin::base {

// EncodeBase64 writes the standard alphabet ("+" and "/"), padded with "=" unless pad is false.
[[nodiscard]] std::string EncodeBase64(std::string_view data, bool pad = true);

// DecodeBase64 reads standard base64 and accepts only its canonical form: no blanks or line
// breaks, padding only at the end (with pad false: no padding at all), the bits left unused
// zero; nullopt for any other text.
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text, bool pad = true);

}  // namespace stavelin::base
