#pragma once

#include <string>

#include "internal/base/error.h"

struct ssh_key_struct;

namespace stavelin::gitserver {

// loadOrGenerateHostKey reads host_key from the data directory, or makes it on first start: an
// Ed25519 key in the OpenSSH private-key format, mode 0600. The caller owns the key.
[[nodiscard]] base::Result<ssh_key_struct*> loadOrGenerateHostKey(const std::string& data_dir);

}  // namespace stavelin::gitserver
