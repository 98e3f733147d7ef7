#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavelin::base {

// SSHKeyPair is a key pair in OpenSSH's own file formats.
struct SSHKeyPair {
  std::string PrivatePEM;  // the OpenSSH private-key format, unencrypted, carrying the comment
  std::string PublicLine;  // "ssh-ed25519 <base64>", without comment or line break
};

// NewEd25519Key makes a fresh Ed25519 key pair from the system's secure random source. The
// private half is wiped from every buffer but the one returned.
[[nodiscard]] Result<SSHKeyPair> NewEd25519Key(std::string_view comment);

}  // namespace stavelin::base
