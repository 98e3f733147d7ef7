#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "internal/base/error.h"

namespace stavelin::deploy {

// GCOptions holds the time limits and the API address; the defaults are the production values.
struct GCOptions {
  std::chrono::milliseconds request_timeout{15000};  // per request, the whole exchange
  // How long a collection waits for a push that holds the registry lock.
  std::chrono::milliseconds lock_wait = std::chrono::hours(1);
  // How long the registry's own collector may run. It runs under the registry lock, which
  // every push and rollback waits for; one that has not ended by then is stopped.
  std::chrono::milliseconds collect_timeout = std::chrono::minutes(10);
  // How long restarting the registry (which stops such a collector) may take.
  std::chrono::milliseconds restart_timeout = std::chrono::minutes(2);
  // How often, and how far apart, the registry is asked whether it serves again after the
  // restart that follows a collection which deleted.
  int ready_tries = 30;
  std::chrono::milliseconds ready_pause{1000};
  // The registry's HTTP API; "http://<address>" when empty.
  std::string api_base;
};

// GCRegistry keeps the newest `keep` tags (at least one) of every repository of the internal
// registry, by image creation time, deletes the manifests of the others and then runs the
// registry's own garbage collector to free their layers. Skipped and deleted tags and the
// collector's output go to w; failures of single repositories or tags are only written there.
// The registry lock is held throughout, so no push runs while layers are freed. A collector
// that outlasts its time limit is ended by restarting the registry container.
[[nodiscard]] base::Result<> GCRegistry(const std::string& data_dir, const std::string& address,
                                        int keep, std::ostream& w);
[[nodiscard]] base::Result<> GCRegistry(const std::string& data_dir, const std::string& address,
                                        int keep, std::ostream& w, const GCOptions& opts);

}  // namespace stavelin::deploy
