#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

// The age v1 file format with X25519 recipients, on OpenSSL's libcrypto. Files are read and
// written whole in memory: they are small (secret sets), and a whole file lets Decrypt check
// every chunk before it hands out any plaintext.
namespace stavelin::age {

// An X25519 public key; its text form is the Bech32 string "age1...".
struct Recipient {
  std::array<unsigned char, 32> public_key{};
  [[nodiscard]] std::string String() const;
};

// An X25519 secret key; its text form is the upper-case Bech32 string "AGE-SECRET-KEY-1...".
// The key is wiped from memory when the value goes.
struct Identity {
  std::array<unsigned char, 32> secret_key{};
  ~Identity();
  [[nodiscard]] std::string String() const;
  // ToRecipient computes the public key. Should libcrypto fail (out of memory) the key is all
  // zero, which Encrypt refuses as a low-order point.
  [[nodiscard]] Recipient ToRecipient() const;
};

// GenerateIdentity makes a new X25519 identity from libcrypto's private random source; it fails
// only when that source does.
[[nodiscard]] base::Result<Identity> GenerateIdentity();
// ParseIdentity reads one secret key; white space around it is ignored.
[[nodiscard]] base::Result<Identity> ParseIdentity(std::string_view text);
// ParseIdentityFile reads an identity file as age-keygen writes it: lines starting with '#' and
// blank lines are skipped and the first key is used.
[[nodiscard]] base::Result<Identity> ParseIdentityFile(std::string_view text);
// ParseRecipient reads one "age1..." recipient; white space around it is ignored.
[[nodiscard]] base::Result<Recipient> ParseRecipient(std::string_view text);

// Encrypt makes a binary (unarmoured) age file that any of the recipients can open.
[[nodiscard]] base::Result<std::string> Encrypt(std::string_view plaintext,
                                                std::span<const Recipient> to);
// Decrypt opens a binary age file with the first identity that unwraps one of its X25519
// stanzas. It returns the whole plaintext or an error, never a part of the plaintext.
[[nodiscard]] base::Result<std::string> Decrypt(std::string_view file,
                                                std::span<const Identity> ids);

}  // namespace stavelin::age
