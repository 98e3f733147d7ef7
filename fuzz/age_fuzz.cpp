// The age format as it is read from disk and from administrators: identities, recipients, and
// whole files (header stanzas, the MAC, the chunked payload) opened with a fixed identity.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz.h"
#include "internal/age/age.h"

using namespace stavelin;

namespace {

const age::Identity& fixedIdentity() {
  static const age::Identity id = [] {
    auto parsed = age::ParseIdentity(
        "AGE-SECRET-KEY-1NZXDHY485Z5AZT8ZQAECWWFT73GKFVCMYAS8G6ZUXEQHKC5C8E6QW9P3W3");
    return parsed ? std::move(*parsed) : age::Identity{};
  }();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Split(data, size);
  switch (in.selector % 4) {
    case 0:
      if (auto id = age::ParseIdentity(in.rest)) {
        auto again = age::ParseIdentity(id->String());
        fuzz::Check(again && again->secret_key == id->secret_key,
                    "an identity reads back as itself");
      }
      break;
    case 1:
      if (auto r = age::ParseRecipient(in.rest)) {
        auto again = age::ParseRecipient(r->String());
        fuzz::Check(again && again->public_key == r->public_key,
                    "a recipient reads back as itself");
      }
      break;
    case 2:
      (void)age::ParseIdentityFile(in.rest);  // only its safety is under test
      break;
    default: {
      std::span<const age::Identity> ids(&fixedIdentity(), 1);
      (void)age::Decrypt(in.rest, ids);  // only its safety is under test
      break;
    }
  }
  return 0;
}
