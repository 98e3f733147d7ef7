#pragma once

// Helpers of package metrics, shared with its tests; not for other packages.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/metrics/metrics.h"

namespace stavelin::metrics::internal {

[[nodiscard]] std::string path(const std::string& data_dir);

// statsOn runs a prepared `docker stats` under the limit and decodes its lines; any failure of
// the command is an empty map.
[[nodiscard]] std::map<std::string, StatKV> statsOn(base::Result<base::Command> cmd,
                                                    std::chrono::milliseconds limit);

// parseStats decodes `docker stats --format {{json .}}` output; the last line of a name wins.
[[nodiscard]] std::map<std::string, StatKV> parseStats(std::string_view out);

// remoteStats reads each registered node in turn; nodes without containers give no sample.
[[nodiscard]] std::vector<Sample> remoteStats(const std::string& data_dir,
                                              const SampleOptions& opts);

// rotate keeps the lines after the file's middle; any failure leaves the file as it was.
void rotate(const std::string& file);

[[nodiscard]] base::Result<std::vector<Sample>> readAll(const std::string& data_dir);

}  // namespace stavelin::metrics::internal
