#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/deploy/registry.h"

// Package-internal: the pieces of the registry's life, exposed to its tests and to the
// garbage collection.
namespace stavelin::deploy {

// bindAddr is the host part of the address (before the first colon); empty and "localhost"
// mean 127.0.0.1.
[[nodiscard]] std::string bindAddr(const std::string& address);

// guardRegistryBind refuses a bind host that is an IP address outside loopback, link-local,
// the private ranges and the tailnet's 100.64.0.0/10. A host name passes unchecked.
[[nodiscard]] base::Result<> guardRegistryBind(const std::string& address);

// registryConfigSHA is the container's fingerprint: 16 hex digits of the SHA-256 of user,
// password, address, image and the delete setting, concatenated.
[[nodiscard]] std::string registryConfigSHA(const RegistryCredentials& creds,
                                            const std::string& address);

// registryRunArgs is the `docker run` of the registry container; auth_dir is the absolute
// host folder holding htpasswd.
[[nodiscard]] std::vector<std::string> registryRunArgs(const std::string& configsha,
                                                       const std::string& bind,
                                                       const std::string& auth_dir);

// htpasswdLine is "<user>:<bcrypt hash, cost 10>\n" with a fresh salt.
[[nodiscard]] base::Result<std::string> htpasswdLine(const RegistryCredentials& creds);

// waitRegistry waits until the registry answers HTTP at all (401 included).
[[nodiscard]] base::Result<> waitRegistry(const std::string& address, const RegistryOptions& opts);

// registryAPIBase is the API address: the swapped one, else "http://<address>".
[[nodiscard]] std::string registryAPIBase(const std::string& address, const std::string& swapped);

// lockRegistry holds locks/registry.lock, which serialises pushes and garbage collection.
[[nodiscard]] base::Result<base::FileLock> lockRegistry(const std::string& data_dir,
                                                        std::chrono::milliseconds wait);

// What the garbage collection reads from the registry's answers.

// A creation time as read from the registry, with the date as the text gives it (the time's
// own zone).
struct Created {
  base::Time at;
  std::string date;
};

// parseCreated reads an RFC 3339 "created" value; absent, null and the zero time are none.
[[nodiscard]] base::Result<std::optional<Created>> parseCreated(const base::json::Value* v);

// stringList reads a list of names (the catalogue's "repositories", a listing's "tags");
// absent or null is an empty list.
[[nodiscard]] base::Result<std::vector<std::string>> stringList(const base::json::Value& obj,
                                                                const char* key);

struct tagInfo {
  std::string tag;
  std::string digest;                 // the manifest's, from Docker-Content-Digest
  std::optional<Created> created;     // none sorts last
  std::vector<std::string> children;  // an index's manifests, one per platform or attestation
};

// newestFirst orders the tags by creation time, the newest first and those without a time
// last, keeping the registry's order among equals.
void newestFirst(std::vector<tagInfo>& infos);

}  // namespace stavelin::deploy
