#include "internal/gitserver/hostkey.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>

#include "internal/base/files.h"
#include "internal/gitserver/codec.h"

namespace stavelin::gitserver {

namespace {

constexpr std::string_view kComment = "stavelin git server host key";

void putU32(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v >> 24));
  b.push_back(static_cast<char>(v >> 16));
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}

void putString(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

// generateEd25519 writes a new key in the OpenSSH private-key format (unencrypted), which
// carries the key comment; libssh's own writer leaves the comment empty.
base::Result<std::string> generateEd25519() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!pkey) return base::Fail("generating ed25519 key failed");
  unsigned char seed[32], pub[32];
  size_t seed_len = sizeof seed, pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), seed, &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pub_len) != 1 || seed_len != 32 ||
      pub_len != 32) {
    return base::Fail("reading the generated ed25519 key failed");
  }
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return base::Fail("random source failed");
  }
  std::string_view pk(reinterpret_cast<const char*>(pub), 32);
  std::string pub_blob;
  putString(pub_blob, "ssh-ed25519");
  putString(pub_blob, pk);

  std::string secret;
  putU32(secret, check);
  putU32(secret, check);
  putString(secret, "ssh-ed25519");
  putString(secret, pk);
  putString(secret, std::string(reinterpret_cast<const char*>(seed), 32) + std::string(pk));
  putString(secret, kComment);
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret.push_back(pad);
  OPENSSL_cleanse(seed, sizeof seed);

  std::string body("openssh-key-v1", 15);  // the magic includes its terminating zero byte
  putString(body, "none");
  putString(body, "none");
  putString(body, "");
  putU32(body, 1);
  putString(body, pub_blob);
  putString(body, secret);
  OPENSSL_cleanse(secret.data(), secret.size());

  std::string b64 = encodeBase64(body);
  OPENSSL_cleanse(body.data(), body.size());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

// An encrypted host key cannot be used: there is nobody to ask for its passphrase, and without
// this callback the crypto library would prompt on a terminal.
int noPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

base::Result<ssh_key_struct*> loadOrGenerateHostKey(const std::string& data_dir) {
  std::string path = base::JoinPath(data_dir, "host_key");
  auto text = base::ReadFile(path);
  if (!text) {
    if (!base::IsNotExist(text.error())) return std::unexpected(text.error());
    if (auto r = base::MkdirAll(data_dir, 0700); !r) return std::unexpected(r.error());
    auto made = generateEd25519();
    if (!made) return std::unexpected(made.error());
    if (auto r = base::WriteFileAtomic(path, *made, 0600); !r) return std::unexpected(r.error());
    text = std::move(*made);
  }
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text->c_str(), nullptr, noPassphrase, nullptr, &key);
  OPENSSL_cleanse(text->data(), text->size());
  if (rc != SSH_OK || key == nullptr)
    return base::Failf("{}: not a private key that can be read", path);
  return key;
}

}  // namespace stavelin::gitserver
