#include "internal/base/ssh_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>

#include "internal/base/base64.h"

namespace stavelin::base {
namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return code != 0 ? std::string(what) + ": " + buf : std::string(what);
}

void putUint32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// putString writes an ssh wire string: a 32-bit length, then the bytes.
void putString(std::string& out, std::string_view s) {
  putUint32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

Result<SSHKeyPair> NewEd25519Key(std::string_view comment) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return Fail(opensslError("generating ed25519 key"));
  std::string seed(32, '\0'), pub(32, '\0');
  size_t seed_len = seed.size(), pub_len = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                   &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &pub_len) != 1 ||
      seed_len != 32 || pub_len != 32) {
    wipe(seed);
    return Fail(opensslError("encoding ed25519 key"));
  }
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    wipe(seed);
    return Fail(opensslError("reading random bytes"));
  }
  std::string pub_blob;
  putString(pub_blob, kKeyType);
  putString(pub_blob, pub);

  std::string secret;
  putUint32(secret, check);  // the two equal check words let a reader spot a wrong passphrase
  putUint32(secret, check);
  putString(secret, kKeyType);
  putString(secret, pub);
  std::string both = seed + pub;
  putString(secret, both);
  wipe(both);
  wipe(seed);
  putString(secret, comment);
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret += pad;

  std::string body("openssh-key-v1", 15);  // the magic includes its terminating zero byte
  putString(body, "none");                 // cipher
  putString(body, "none");                 // kdf
  putString(body, "");                     // kdf options
  putUint32(body, 1);                      // one key
  putString(body, pub_blob);
  putString(body, secret);
  wipe(secret);

  std::string b64 = EncodeBase64(body);
  wipe(body);
  SSHKeyPair kp{.PrivatePEM = "-----BEGIN OPENSSH PRIVATE KEY-----\n"};
  for (size_t i = 0; i < b64.size(); i += 70) kp.PrivatePEM += b64.substr(i, 70) + "\n";
  kp.PrivatePEM += "-----END OPENSSH PRIVATE KEY-----\n";
  wipe(b64);
  kp.PublicLine = std::string(kKeyType) + " " + EncodeBase64(pub_blob);
  return kp;
}

}  // namespace stavelin::base
