#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/age/age.h"
#include "internal/base/error.h"

namespace stavelin::age {

constexpr size_t kChunkSize = 64 * 1024;

// EncryptChunks is Encrypt with the chunk boundaries chosen by the caller: each piece (at most
// kChunkSize bytes) becomes one payload chunk and the last one carries the final flag. Encrypt
// calls it with full 64 KiB pieces; tests call it to make files that no sound writer makes
// (a short chunk before the last, an empty final chunk after a full one).
[[nodiscard]] base::Result<std::string> EncryptChunks(std::span<const std::string_view> chunks,
                                                      std::span<const Recipient> to);

}  // namespace stavelin::age
