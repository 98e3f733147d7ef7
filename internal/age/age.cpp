#include "internal/age/age.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/age/bech32.h"
#include "internal/age/chunks.h"
#include "internal/base/base64.h"
#include "internal/base/strings.h"

namespace stavelin::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kX25519Type = "X25519";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::string_view kSecretKeyHrp = "AGE-SECRET-KEY-";
constexpr std::string_view kRecipientHrp = "age";

constexpr size_t kKeyLen = 32;
constexpr size_t kFileKeyLen = 16;
constexpr size_t kTagLen = 16;
constexpr size_t kPayloadNonceLen = 16;
constexpr size_t kAeadNonceLen = 12;
constexpr size_t kEncChunkSize = kChunkSize + kTagLen;
constexpr size_t kBodyColumns = 64;

// Secret holds key material that is wiped when it goes out of scope, on every return path.
template <size_t N>
struct Secret {
  std::array<unsigned char, N> b{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(b.data(), N); }
  unsigned char* data() { return b.data(); }
  const unsigned char* data() const { return b.data(); }
  static constexpr size_t size() { return N; }
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// libcrypto failures are internal (out of memory, a provider missing); their queue is cleared
// so it does not leak into later, unrelated calls.
std::unexpected<base::Error> cryptoFail(std::string_view what) {
  ERR_clear_error();
  return base::Failf("libcrypto: {} failed", what);
}

// The algorithms are fetched once: a fetch by name on every call costs more than a small
// file's whole encryption. Fetched algorithms may be shared between threads.
struct Algorithms {
  EVP_CIPHER* chacha = nullptr;
  EVP_KDF* hkdf = nullptr;
  EVP_MAC* hmac = nullptr;
};

base::Result<const Algorithms*> algorithms() {
  static const Algorithms algs = [] {
    Algorithms a;
    a.chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    a.hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ERR_clear_error();
    return a;
  }();
  if (algs.chacha == nullptr) return base::Fail("libcrypto: ChaCha20-Poly1305 is not available");
  if (algs.hkdf == nullptr) return base::Fail("libcrypto: HKDF is not available");
  if (algs.hmac == nullptr) return base::Fail("libcrypto: HMAC is not available");
  return &algs;
}

// age writes base64 unpadded, and reads only that canonical form, so that every value has
// exactly one encoding (a changed header character can never decode to the same bytes).
void appendB64(std::string& out, const unsigned char* p, size_t n) {
  out += base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(p), n), false);
}

// appendUnB64 decodes s onto out; padding, characters outside the alphabet, and unused bits
// that are not zero are refused.
[[nodiscard]] bool appendUnB64(std::vector<unsigned char>& out, std::string_view s) {
  auto bytes = base::DecodeBase64(s, false);
  if (!bytes) return false;
  out.insert(out.end(), bytes->begin(), bytes->end());
  return true;
}

[[nodiscard]] base::Result<> randomBytes(unsigned char* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) return cryptoFail("reading random bytes");
  return base::Ok();
}

[[nodiscard]] base::Result<PkeyPtr> x25519Private(const unsigned char* secret) {
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, kKeyLen));
  if (!k) return cryptoFail("loading an X25519 secret key");
  return k;
}

[[nodiscard]] base::Result<std::array<unsigned char, kKeyLen>> x25519Public(EVP_PKEY* priv) {
  std::array<unsigned char, kKeyLen> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(priv, pub.data(), &len) != 1 || len != pub.size()) {
    return cryptoFail("computing an X25519 public key");
  }
  return pub;
}

enum class Agreement { kOk, kZero, kFailed };

// x25519Shared computes the shared secret with a peer's public key. A low-order peer point
// gives the all-zero secret, which would make the wrap key a constant anyone can compute.
// libcrypto refuses it itself; the explicit check keeps that true whatever libcrypto does.
[[nodiscard]] Agreement x25519Shared(EVP_PKEY* priv, const unsigned char* peer_public,
                                     Secret<kKeyLen>& out) {
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, kKeyLen));
  if (!peer) return Agreement::kFailed;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) <= 0) {
    return Agreement::kFailed;
  }
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    // libcrypto refuses an all-zero result with this one reason; tell it apart from a
    // failure of libcrypto itself.
    const unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PROV &&
        ERR_GET_REASON(err) == PROV_R_FAILED_DURING_DERIVATION) {
      return Agreement::kZero;
    }
    return Agreement::kFailed;
  }
  static const std::array<unsigned char, kKeyLen> zero{};
  if (CRYPTO_memcmp(out.data(), zero.data(), zero.size()) == 0) return Agreement::kZero;
  return Agreement::kOk;
}

[[nodiscard]] base::Result<> hkdf(const Algorithms& a, const unsigned char* ikm, size_t ikm_len,
                                  const unsigned char* salt, size_t salt_len, std::string_view info,
                                  Secret<kKeyLen>& out) {
  KdfCtxPtr ctx(EVP_KDF_CTX_new(a.hkdf));
  if (!ctx) return cryptoFail("HKDF");
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm),
                                           ikm_len);
  // An absent salt is the HKDF default, a block of zeros, the same as an empty salt.
  if (salt_len > 0) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt),
                                             salt_len);
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                           info.size());
  *p = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) return cryptoFail("HKDF");
  return base::Ok();
}

[[nodiscard]] base::Result<std::array<unsigned char, 32>> hmacSha256(const Algorithms& a,
                                                                     const Secret<kKeyLen>& key,
                                                                     std::string_view data) {
  MacCtxPtr ctx(EVP_MAC_CTX_new(a.hmac));
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  std::array<unsigned char, 32> mac{};
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), mac.data(), &len, mac.size()) != 1 || len != mac.size()) {
    return cryptoFail("HMAC-SHA-256");
  }
  return mac;
}

// Aead is one ChaCha20-Poly1305 key, used for many messages under different nonces without
// setting the key up again.
class Aead {
 public:
  [[nodiscard]] static base::Result<Aead> New(const Algorithms& a, const Secret<kKeyLen>& key,
                                              bool encrypt) {
    Aead aead;
    aead.ctx_.reset(EVP_CIPHER_CTX_new());
    if (!aead.ctx_ || EVP_CipherInit_ex2(aead.ctx_.get(), a.chacha, key.data(), nullptr,
                                         encrypt ? 1 : 0, nullptr) != 1) {
      return cryptoFail("ChaCha20-Poly1305 set-up");
    }
    return aead;
  }

  // Seal writes n bytes of ciphertext and the 16-byte tag to out.
  [[nodiscard]] bool Seal(const unsigned char* nonce, const unsigned char* in, size_t n,
                          unsigned char* out) {
    int len = 0;
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce, -1, nullptr) != 1) return false;
    if (n > 0 && EVP_CipherUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)) != 1) {
      return false;
    }
    if (EVP_CipherFinal_ex(ctx_.get(), out + n, &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, out + n) == 1;
  }

  // Open checks and decrypts n bytes (ciphertext and tag) into out (n - 16 bytes). On failure
  // out may hold unauthenticated bytes, which the caller wipes.
  [[nodiscard]] bool Open(const unsigned char* nonce, const unsigned char* in, size_t n,
                          unsigned char* out) {
    if (n < kTagLen) return false;
    const size_t m = n - kTagLen;
    int len = 0;
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce, -1, nullptr) != 1) return false;
    if (m > 0 && EVP_CipherUpdate(ctx_.get(), out, &len, in, static_cast<int>(m)) != 1) {
      return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen,
                            const_cast<unsigned char*>(in + m)) != 1) {
      return false;
    }
    unsigned char tail[16];
    const bool ok = EVP_CipherFinal_ex(ctx_.get(), tail, &len) == 1;
    if (!ok) ERR_clear_error();
    return ok;
  }

 private:
  CipherCtxPtr ctx_;
};

// The STREAM nonce: an 11-byte big-endian chunk counter and a byte that is 1 for the final
// chunk only, so that a file cut at a chunk boundary, or chunks swapped, fail to open.
void chunkNonce(uint64_t counter, bool last, unsigned char nonce[kAeadNonceLen]) {
  std::fill(nonce, nonce + kAeadNonceLen, 0);
  for (int i = 10; i >= 3; --i) {
    nonce[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  nonce[11] = last ? 1 : 0;
}

struct Stanza {
  std::vector<std::string_view> args;  // args[0] is the stanza type
  std::vector<unsigned char> body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string_view mac_input;  // the header from its start up to and including "---"
  std::array<unsigned char, 32> mac{};
  size_t payload_offset = 0;
};

std::unexpected<base::Error> headerFail(size_t line, std::string_view what) {
  return base::Failf("invalid header: line {}: {}", line, what);
}

bool isVchar(char c) { return c > 0x20 && c < 0x7f; }

[[nodiscard]] base::Result<Header> parseHeader(std::string_view file) {
  if (file.empty()) return base::Fail("empty file: not an age file");
  if (file.starts_with(kArmorBegin)) return base::Fail("armored age files are not supported");

  size_t pos = 0;
  size_t line_no = 0;
  // nextLine returns the next line without its line feed; a header line always ends in one.
  auto nextLine = [&](std::string_view& line) -> bool {
    const size_t nl = file.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = file.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    return true;
  };

  std::string_view line;
  const std::string_view version_prefix = kVersionLine.substr(0, kVersionLine.rfind('/') + 1);
  if (!file.starts_with(version_prefix)) {
    const std::string_view v1 = "age-encryption.org/v1\n";
    if (v1.starts_with(file)) return base::Fail("truncated header");
    return base::Failf("not an age file: the first line is not {}", base::Quote(kVersionLine));
  }
  if (!nextLine(line)) return base::Fail("truncated header");
  if (line != kVersionLine) {
    return base::Failf("unsupported age format version line {}", base::Quote(line));
  }

  Header h;
  for (;;) {
    const size_t line_start = pos;
    if (!nextLine(line)) return base::Fail("truncated header");
    if (line.starts_with("---")) {
      if (h.stanzas.empty()) return headerFail(line_no, "no recipient stanzas before the MAC");
      std::vector<unsigned char> mac;
      if (line.size() != 4 + 43 || line[3] != ' ' || !appendUnB64(mac, line.substr(4)) ||
          mac.size() != h.mac.size()) {
        return headerFail(line_no, "malformed MAC line");
      }
      std::copy(mac.begin(), mac.end(), h.mac.begin());
      h.mac_input = file.substr(0, line_start + 3);
      h.payload_offset = pos;
      return h;
    }
    if (!line.starts_with("-> ")) {
      return headerFail(line_no, "expected a stanza (\"-> \") or the MAC line (\"--- \")");
    }

    Stanza s;
    std::string_view rest = line.substr(3);
    for (;;) {
      const size_t sp = rest.find(' ');
      const std::string_view arg = rest.substr(0, sp);
      if (arg.empty()) return headerFail(line_no, "empty stanza argument");
      if (!std::all_of(arg.begin(), arg.end(), isVchar)) {
        return headerFail(line_no, "invalid character in stanza argument");
      }
      s.args.push_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }

    // The body is wrapped at 64 columns and always ends with a shorter line, which is empty
    // when the body fills its last line exactly.
    for (;;) {
      if (!nextLine(line)) return base::Fail("truncated header");
      if (line.size() > kBodyColumns) return headerFail(line_no, "stanza body line too long");
      if (!appendUnB64(s.body, line)) return headerFail(line_no, "invalid base64 in stanza body");
      if (line.size() < kBodyColumns) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

void appendX25519Stanza(std::string& out, const std::array<unsigned char, kKeyLen>& share,
                        const unsigned char* body, size_t body_len) {
  out.append("-> ");
  out.append(kX25519Type);
  out.push_back(' ');
  appendB64(out, share.data(), share.size());
  out.push_back('\n');
  // Bodies up to 47 bytes fit one line; the wrapped file key is 32.
  appendB64(out, body, body_len);
  out.push_back('\n');
}

// One X25519 stanza with its ephemeral share decoded.
struct X25519Stanza {
  std::array<unsigned char, kKeyLen> share{};
  const std::vector<unsigned char>* body = nullptr;
};

[[nodiscard]] base::Result<std::vector<X25519Stanza>> x25519Stanzas(const Header& h) {
  std::vector<X25519Stanza> out;
  for (const Stanza& s : h.stanzas) {
    if (s.args[0] != kX25519Type) continue;
    std::vector<unsigned char> share;
    if (s.args.size() != 2 || !appendUnB64(share, s.args[1]) || share.size() != kKeyLen ||
        s.body.size() != kFileKeyLen + kTagLen) {
      return base::Fail("invalid header: malformed X25519 stanza");
    }
    X25519Stanza x{.body = &s.body};
    std::copy(share.begin(), share.end(), x.share.begin());
    out.push_back(x);
  }
  return out;
}

// An identity ready for key agreement: its libcrypto key and its public key, which is half of
// the wrap key's salt.
struct LoadedIdentity {
  PkeyPtr key;
  std::array<unsigned char, kKeyLen> public_key{};
};

// unwrapFileKey tries every identity on every X25519 stanza. Other stanza types are skipped:
// they belong to recipients this reader has no identities for.
[[nodiscard]] base::Result<> unwrapFileKey(const Algorithms& a, const Header& h,
                                           std::span<const Identity> ids,
                                           Secret<kFileKeyLen>& file_key) {
  auto stanzas = x25519Stanzas(h);
  if (!stanzas) return std::unexpected(std::move(stanzas.error()));
  if (ids.empty()) return base::Fail("no identities to decrypt with");

  std::vector<LoadedIdentity> loaded;
  if (!stanzas->empty()) {
    loaded.reserve(ids.size());
    for (const Identity& id : ids) {
      auto key = x25519Private(id.secret_key.data());
      if (!key) return std::unexpected(std::move(key.error()));
      auto pub = x25519Public(key->get());
      if (!pub) return std::unexpected(std::move(pub.error()));
      loaded.push_back(LoadedIdentity{.key = std::move(*key), .public_key = *pub});
    }
  }

  static const unsigned char zero_nonce[kAeadNonceLen] = {};
  for (const X25519Stanza& s : *stanzas) {
    for (const LoadedIdentity& id : loaded) {
      Secret<kKeyLen> shared;
      switch (x25519Shared(id.key.get(), s.share.data(), shared)) {
        case Agreement::kOk:
          break;
        case Agreement::kZero:
          return base::Fail("invalid X25519 stanza: the shared secret is all zero");
        case Agreement::kFailed:
          return cryptoFail("X25519 key agreement");
      }
      unsigned char salt[2 * kKeyLen];
      std::copy(s.share.begin(), s.share.end(), salt);
      std::copy(id.public_key.begin(), id.public_key.end(), salt + kKeyLen);
      Secret<kKeyLen> wrap_key;
      if (auto r = hkdf(a, shared.data(), shared.size(), salt, sizeof salt, kX25519Info, wrap_key);
          !r) {
        return r;
      }
      auto aead = Aead::New(a, wrap_key, false);
      if (!aead) return std::unexpected(std::move(aead.error()));
      if (aead->Open(zero_nonce, s.body->data(), s.body->size(), file_key.data())) {
        return base::Ok();
      }
    }
  }
  OPENSSL_cleanse(file_key.data(), file_key.size());
  return base::Fail("no identity matched any of the recipients");
}

// WipeOnError clears a plaintext buffer unless it is released, so an error never leaves
// decrypted bytes behind in freed memory.
struct WipeOnError {
  std::string* s;
  ~WipeOnError() {
    if (s != nullptr) OPENSSL_cleanse(s->data(), s->size());
  }
};

[[nodiscard]] base::Result<std::string> openPayload(const Algorithms& a,
                                                    const Secret<kFileKeyLen>& file_key,
                                                    std::string_view rest) {
  if (rest.size() < kPayloadNonceLen) return base::Fail("truncated file: incomplete payload nonce");
  const auto* nonce = reinterpret_cast<const unsigned char*>(rest.data());
  const std::string_view payload = rest.substr(kPayloadNonceLen);
  if (payload.empty()) return base::Fail("truncated file: no payload chunk");

  Secret<kKeyLen> stream_key;
  if (auto r =
          hkdf(a, file_key.data(), file_key.size(), nonce, kPayloadNonceLen, "payload", stream_key);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto aead = Aead::New(a, stream_key, false);
  if (!aead) return std::unexpected(std::move(aead.error()));

  const size_t n_chunks = (payload.size() + kEncChunkSize - 1) / kEncChunkSize;
  const size_t last_len = payload.size() - (n_chunks - 1) * kEncChunkSize;
  std::string out;
  out.resize((n_chunks - 1) * kChunkSize + (last_len >= kTagLen ? last_len - kTagLen : 0));
  WipeOnError wipe{&out};

  const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  unsigned char cn[kAeadNonceLen];
  for (size_t i = 0; i < n_chunks; ++i) {
    const unsigned char* ct = in + i * kEncChunkSize;
    unsigned char* pt = dst + i * kChunkSize;
    const auto authFail = [&] {
      return base::Failf("payload chunk {} failed authentication (file damaged or truncated)", i);
    };
    if (i + 1 < n_chunks) {
      // A full chunk with more data after it.
      chunkNonce(i, false, cn);
      if (aead->Open(cn, ct, kEncChunkSize, pt)) continue;
      chunkNonce(i, true, cn);
      if (aead->Open(cn, ct, kEncChunkSize, pt)) {
        return base::Fail("trailing data after the end of the encrypted file");
      }
      return authFail();
    }
    if (last_len < kTagLen) return base::Fail("truncated file: incomplete final payload chunk");
    chunkNonce(i, true, cn);
    if (aead->Open(cn, ct, last_len, pt)) {
      // Only an empty file is one empty chunk; elsewhere an empty final chunk is refused so
      // each plaintext has exactly one encoding.
      if (last_len == kTagLen && i > 0) return base::Fail("last payload chunk is empty");
      break;
    }
    if (last_len == kEncChunkSize) {
      chunkNonce(i, false, cn);
      if (aead->Open(cn, ct, kEncChunkSize, pt)) {
        return base::Fail("truncated file: the final payload chunk is missing");
      }
    }
    return authFail();
  }
  wipe.s = nullptr;
  return out;
}

[[nodiscard]] base::Result<> appendPayload(const Algorithms& a, const Secret<kFileKeyLen>& file_key,
                                           std::span<const std::string_view> chunks,
                                           std::string& out) {
  Secret<kPayloadNonceLen> nonce;
  if (auto r = randomBytes(nonce.data(), nonce.size()); !r) return r;
  Secret<kKeyLen> stream_key;
  if (auto r = hkdf(a, file_key.data(), file_key.size(), nonce.data(), nonce.size(), "payload",
                    stream_key);
      !r) {
    return r;
  }
  auto aead = Aead::New(a, stream_key, true);
  if (!aead) return std::unexpected(std::move(aead.error()));

  size_t total = 0;
  for (std::string_view c : chunks) total += c.size() + kTagLen;
  size_t at = out.size();
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  at += nonce.size();
  out.resize(at + total);
  unsigned char cn[kAeadNonceLen];
  for (size_t i = 0; i < chunks.size(); ++i) {
    chunkNonce(i, i + 1 == chunks.size(), cn);
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + at;
    if (!aead->Seal(cn, reinterpret_cast<const unsigned char*>(chunks[i].data()), chunks[i].size(),
                    dst)) {
      return cryptoFail("ChaCha20-Poly1305 encryption");
    }
    at += chunks[i].size() + kTagLen;
  }
  return base::Ok();
}

std::string keyFail(std::string_view what, std::string_view why) {
  return fmt::format("malformed {}: {}", what, why);
}

}  // namespace

Identity::~Identity() { OPENSSL_cleanse(secret_key.data(), secret_key.size()); }

std::string Identity::String() const { return Bech32Encode(kSecretKeyHrp, secret_key); }

Recipient Identity::ToRecipient() const {
  Recipient r;
  auto key = x25519Private(secret_key.data());
  if (!key) return r;
  auto pub = x25519Public(key->get());
  if (pub) r.public_key = *pub;
  return r;
}

std::string Recipient::String() const { return Bech32Encode(kRecipientHrp, public_key); }

base::Result<Identity> GenerateIdentity() {
  Identity id;
  if (RAND_priv_bytes(id.secret_key.data(), static_cast<int>(id.secret_key.size())) != 1) {
    return cryptoFail("generating a secret key");
  }
  return id;
}

base::Result<Identity> ParseIdentity(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail(keyFail("secret key", "empty text"));
  auto d = Bech32Decode(text);
  if (!d) return base::Fail(keyFail("secret key", d.error().message));
  Identity id;
  const size_t n = d->data.size();
  if (n == id.secret_key.size()) std::copy(d->data.begin(), d->data.end(), id.secret_key.begin());
  OPENSSL_cleanse(d->data.data(), d->data.size());
  if (d->hrp != kSecretKeyHrp) {
    if (base::ToLower(d->hrp) == base::ToLower(kSecretKeyHrp)) {
      return base::Fail(keyFail("secret key", "not upper case"));
    }
    return base::Fail(keyFail("secret key", "not an age X25519 secret key (AGE-SECRET-KEY-1...)"));
  }
  if (n != id.secret_key.size()) {
    return base::Fail(keyFail("secret key", fmt::format("{} bytes, want 32", n)));
  }
  return id;
}

base::Result<Identity> ParseIdentityFile(std::string_view text) {
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = base::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (line.empty() || line.starts_with('#')) continue;
    auto id = ParseIdentity(line);
    if (!id)
      return base::WrapFail(std::move(id.error()), fmt::format("identity file line {}", line_no));
    return id;
  }
  return base::Fail("no secret key in the identity file");
}

base::Result<Recipient> ParseRecipient(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail(keyFail("recipient", "empty text"));
  // Never repeat a secret key into an error message that may be logged.
  if (base::ToLower(text).starts_with(base::ToLower(kSecretKeyHrp))) {
    return base::Fail(keyFail("recipient", "this is a secret key, not a recipient"));
  }
  auto d = Bech32Decode(text);
  if (!d) return base::Fail(keyFail("recipient", d.error().message));
  if (d->hrp != kRecipientHrp) {
    if (base::ToLower(d->hrp) == kRecipientHrp) {
      return base::Fail(keyFail("recipient", "not lower case"));
    }
    return base::Fail(keyFail("recipient", "not an age X25519 recipient (age1...)"));
  }
  Recipient r;
  if (d->data.size() != r.public_key.size()) {
    return base::Fail(keyFail("recipient", fmt::format("{} bytes, want 32", d->data.size())));
  }
  std::copy(d->data.begin(), d->data.end(), r.public_key.begin());
  return r;
}

base::Result<std::string> EncryptChunks(std::span<const std::string_view> chunks,
                                        std::span<const Recipient> to) {
  if (to.empty()) return base::Fail("no recipients to encrypt to");
  if (chunks.empty()) return base::Fail("no payload chunks");
  for (std::string_view c : chunks) {
    if (c.size() > kChunkSize) return base::Fail("payload chunk larger than 64 KiB");
  }
  auto algs = algorithms();
  if (!algs) return std::unexpected(std::move(algs.error()));
  const Algorithms& a = **algs;

  Secret<kFileKeyLen> file_key;
  if (auto r = randomBytes(file_key.data(), file_key.size()); !r) {
    return std::unexpected(std::move(r.error()));
  }

  size_t payload_len = kPayloadNonceLen;
  for (std::string_view c : chunks) payload_len += c.size() + kTagLen;
  std::string out;
  out.reserve(kVersionLine.size() + 1 + to.size() * 100 + 48 + payload_len);
  out.append(kVersionLine);
  out.push_back('\n');

  static const unsigned char zero_nonce[kAeadNonceLen] = {};
  for (const Recipient& r : to) {
    Secret<kKeyLen> ephemeral;
    if (auto e = randomBytes(ephemeral.data(), ephemeral.size()); !e) {
      return std::unexpected(std::move(e.error()));
    }
    auto key = x25519Private(ephemeral.data());
    if (!key) return std::unexpected(std::move(key.error()));
    auto share = x25519Public(key->get());
    if (!share) return std::unexpected(std::move(share.error()));
    Secret<kKeyLen> shared;
    switch (x25519Shared(key->get(), r.public_key.data(), shared)) {
      case Agreement::kOk:
        break;
      case Agreement::kZero:
        return base::Fail("invalid recipient: the shared secret is all zero (low-order point)");
      case Agreement::kFailed:
        return cryptoFail("X25519 key agreement");
    }
    unsigned char salt[2 * kKeyLen];
    std::copy(share->begin(), share->end(), salt);
    std::copy(r.public_key.begin(), r.public_key.end(), salt + kKeyLen);
    Secret<kKeyLen> wrap_key;
    if (auto e = hkdf(a, shared.data(), shared.size(), salt, sizeof salt, kX25519Info, wrap_key);
        !e) {
      return std::unexpected(std::move(e.error()));
    }
    auto aead = Aead::New(a, wrap_key, true);
    if (!aead) return std::unexpected(std::move(aead.error()));
    unsigned char body[kFileKeyLen + kTagLen];
    if (!aead->Seal(zero_nonce, file_key.data(), file_key.size(), body)) {
      return cryptoFail("ChaCha20-Poly1305 encryption");
    }
    appendX25519Stanza(out, *share, body, sizeof body);
  }

  // The MAC covers the header up to and including "---", not the space after it.
  out.append("---");
  Secret<kKeyLen> mac_key;
  if (auto e = hkdf(a, file_key.data(), file_key.size(), nullptr, 0, "header", mac_key); !e) {
    return std::unexpected(std::move(e.error()));
  }
  auto mac = hmacSha256(a, mac_key, out);
  if (!mac) return std::unexpected(std::move(mac.error()));
  out.push_back(' ');
  appendB64(out, mac->data(), mac->size());
  out.push_back('\n');

  if (auto e = appendPayload(a, file_key, chunks, out); !e) {
    return std::unexpected(std::move(e.error()));
  }
  return out;
}

base::Result<std::string> Encrypt(std::string_view plaintext, std::span<const Recipient> to) {
  // Every file has at least one chunk; an exact multiple of 64 KiB ends with a full final
  // chunk, never with an empty one.
  std::vector<std::string_view> chunks;
  chunks.reserve(plaintext.size() / kChunkSize + 1);
  size_t off = 0;
  do {
    chunks.push_back(plaintext.substr(off, kChunkSize));
    off += kChunkSize;
  } while (off < plaintext.size());
  return EncryptChunks(chunks, to);
}

base::Result<std::string> Decrypt(std::string_view file, std::span<const Identity> ids) {
  auto algs = algorithms();
  if (!algs) return std::unexpected(std::move(algs.error()));
  const Algorithms& a = **algs;

  auto header = parseHeader(file);
  if (!header) return std::unexpected(std::move(header.error()));

  Secret<kFileKeyLen> file_key;
  if (auto r = unwrapFileKey(a, *header, ids, file_key); !r) {
    return std::unexpected(std::move(r.error()));
  }

  Secret<kKeyLen> mac_key;
  if (auto r = hkdf(a, file_key.data(), file_key.size(), nullptr, 0, "header", mac_key); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto mac = hmacSha256(a, mac_key, header->mac_input);
  if (!mac) return std::unexpected(std::move(mac.error()));
  if (CRYPTO_memcmp(mac->data(), header->mac.data(), mac->size()) != 0) {
    return base::Fail("invalid header MAC: the header was changed");
  }

  return openPayload(a, file_key, file.substr(header->payload_offset));
}

}  // namespace stavelin::age
