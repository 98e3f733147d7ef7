#include "internal/gitserver/hostkey.h"

#include <openssl/crypto.h>

#include "internal/base/files.h"
#include "internal/base/ssh_key.h"
#include "internal/gitserver/libssh.h"

namespace stavelin::gitserver {

namespace {

constexpr std::string_view kComment = "stavelin git server host key";

// An encrypted host key cannot be used: there is nobody to ask for its passphrase, and without
// this callback the crypto library would prompt on a terminal.
int noPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

base::Result<ssh_key_struct*> loadOrGenerateHostKey(const std::string& data_dir) {
  auto lib = LoadLibssh();
  if (!lib) return std::unexpected(lib.error());
  std::string path = base::JoinPath(data_dir, "host_key");
  auto text = base::ReadFile(path);
  if (!text) {
    if (!base::IsNotExist(text.error())) return std::unexpected(text.error());
    if (auto r = base::MkdirAll(data_dir, 0700); !r) return std::unexpected(r.error());
    // The key is written in OpenSSH's own format, which carries the comment; libssh's writer
    // leaves it empty.
    auto made = base::NewEd25519Key(kComment);
    if (!made) return std::unexpected(made.error());
    if (auto r = base::WriteFileAtomic(path, made->PrivatePEM, 0600); !r) {
      OPENSSL_cleanse(made->PrivatePEM.data(), made->PrivatePEM.size());
      return std::unexpected(r.error());
    }
    text = std::move(made->PrivatePEM);
  }
  ssh_key key = nullptr;
  int rc =
      (*lib)->ssh_pki_import_privkey_base64(text->c_str(), nullptr, noPassphrase, nullptr, &key);
  OPENSSL_cleanse(text->data(), text->size());
  if (rc != SSH_OK || key == nullptr)
    return base::Failf("{}: not a private key that can be read", path);
  return key;
}

}  // namespace stavelin::gitserver
