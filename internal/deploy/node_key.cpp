#include "internal/deploy/node_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/files.h"

namespace stavelin::deploy {
namespace {

constexpr std::string_view kKeyComment = "stavelin node deploy key";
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

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct KeyPair {
  std::string seed;  // 32 bytes
  std::string pub;   // 32 bytes
};

base::Result<KeyPair> generate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          &EVP_PKEY_free);
  if (!key) return base::Fail(opensslError("generating ed25519 key"));
  KeyPair kp{.seed = std::string(32, '\0'), .pub = std::string(32, '\0')};
  size_t seed_len = kp.seed.size(), pub_len = kp.pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(kp.seed.data()), &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(kp.pub.data()), &pub_len) != 1 ||
      seed_len != 32 || pub_len != 32) {
    return base::Fail(opensslError("encoding ed25519 key"));
  }
  return kp;
}

std::string publicBlob(const KeyPair& kp) {
  std::string blob;
  putString(blob, kKeyType);
  putString(blob, kp.pub);
  return blob;
}

// privateKeyPEM encodes the key in OpenSSH's own private-key format, unencrypted.
base::Result<std::string> privateKeyPEM(const KeyPair& kp) {
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return base::Fail(opensslError("reading random bytes"));
  }
  std::string priv;
  putUint32(priv, check);  // the two equal check words let a reader spot a wrong passphrase
  putUint32(priv, check);
  putString(priv, kKeyType);
  putString(priv, kp.pub);
  putString(priv, kp.seed + kp.pub);
  putString(priv, kKeyComment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

  std::string body("openssh-key-v1", 15);  // with its terminating zero byte
  putString(body, "none");                 // cipher
  putString(body, "none");                 // kdf
  putString(body, "");                     // kdf options
  putUint32(body, 1);
  putString(body, publicBlob(kp));
  putString(body, priv);

  std::string b64 = base64(body);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return pem;
}

// writeTemp writes data to a new file of exactly mode beside path and returns its name.
base::Result<std::string> writeTemp(const std::string& dir, std::string_view data, mode_t mode) {
  std::string tmpl = base::JoinPath(dir, ".node_key-XXXXXX");
  base::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(base::Errno("open " + tmpl, errno));
  auto fail = [&](std::string_view what) {
    int err = errno;
    (void)::unlink(tmpl.c_str());
    return std::unexpected(base::Errno(std::string(what) + " " + tmpl, err));
  };
  if (::fchmod(fd.Get(), mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.Get()) != 0) return fail("sync");
  return tmpl;
}

}  // namespace

base::Result<NodeKeyPaths> EnsureNodeKey(const std::string& data_dir) {
  NodeKeyPaths paths{.key = base::JoinPath(data_dir, "node_key")};
  paths.pub = paths.key + ".pub";
  struct stat st{};
  if (::lstat(paths.key.c_str(), &st) == 0) return paths;
  if (errno != ENOENT) return std::unexpected(base::Errno("stat " + paths.key, errno));

  auto kp = generate();
  if (!kp) return std::unexpected(kp.error());
  auto pem = privateKeyPEM(*kp);
  if (!pem) return std::unexpected(pem.error());
  auto key_tmp = writeTemp(data_dir, *pem, 0600);
  if (!key_tmp) return std::unexpected(key_tmp.error());
  auto pub_tmp = writeTemp(data_dir, std::string(kKeyType) + " " + base64(publicBlob(*kp)) + "\n", 0644);
  if (!pub_tmp) {
    (void)::unlink(key_tmp->c_str());
    return std::unexpected(pub_tmp.error());
  }
  // Both halves are complete before either name appears. link() claims node_key only when it is
  // still free, so of two first creations at once exactly one pair is put in place, whole.
  int rc = ::link(key_tmp->c_str(), paths.key.c_str());
  int link_err = errno;
  (void)::unlink(key_tmp->c_str());
  if (rc != 0) {
    (void)::unlink(pub_tmp->c_str());
    if (link_err == EEXIST) return paths;
    return std::unexpected(base::Errno("link " + paths.key, link_err));
  }
  if (auto moved = base::Rename(*pub_tmp, paths.pub); !moved) {
    // Without its public half the key would be kept for ever; drop it so the next call starts over.
    (void)::unlink(pub_tmp->c_str());
    (void)::unlink(paths.key.c_str());
    return std::unexpected(moved.error());
  }
  return paths;
}

}  // namespace stavelin::deploy
