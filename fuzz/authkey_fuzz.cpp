// Authorized-key lines as administrators paste them.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.h"
#include "internal/gitserver/keys.h"

using namespace stavelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = gitserver::ParseAuthorizedKey(text)) {
    fuzz::Check(!key->type.empty() && !key->blob.empty(), "a key has a type and data");
    fuzz::Check(gitserver::Fingerprint(*key).starts_with("SHA256:"), "a key has a fingerprint");
  }
  return 0;
}
