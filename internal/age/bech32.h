#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stavelin::age {

// Bech32 (the original checksum, not Bech32m) as age writes its keys: no limit on the length
// of the string, since age's keys are longer than the 90 characters the Bitcoin rules allow.
struct Bech32Data {
  std::string hrp;  // in the case the text was written in
  std::vector<unsigned char> data;
};

// Bech32Encode writes hrp, "1", the data regrouped into 5-bit words and the checksum. The
// output has the case of hrp (which must not mix cases); the checksum is always computed over
// the lower-case form.
[[nodiscard]] std::string Bech32Encode(std::string_view hrp, std::span<const unsigned char> data);

// Bech32Decode checks the case, the characters, the checksum and the padding bits and returns
// the human-readable part and the 8-bit data. Messages never repeat the text, which may be a
// secret key.
[[nodiscard]] base::Result<Bech32Data> Bech32Decode(std::string_view text);

}  // namespace stavelin::age
