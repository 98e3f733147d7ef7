#pragma once

#include <string>

#include "internal/base/error.h"

namespace stavelin::deploy {

// The two files of the control plane's key pair for reaching deploy nodes.
struct NodeKeyPaths {
  std::string key;  // <data>/node_key, 0600, OpenSSH private-key format
  std::string pub;  // <data>/node_key.pub, 0644, one authorized-keys line
};

// EnsureNodeKey makes a new Ed25519 key pair in data_dir (which must exist) unless node_key is
// already there; it then returns the paths without looking any further, so a node_key without
// its .pub is left as it is.
[[nodiscard]] base::Result<NodeKeyPaths> EnsureNodeKey(const std::string& data_dir);

}  // namespace stavelin::deploy
