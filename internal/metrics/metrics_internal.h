#pragma once

// Helpers of package metrics, shared with its tests; not for other packages.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/metrics/metrics.h"

namespace stavelin::metrics::internal {

[[nodiscard]] std::string path(const std::string& data_dir);

// statsOn runs a prepared `docker stats` under the limit and decodes its lines; any failure of
// the command is an empty map. Lines that do not read are left out and said in the daemon's log
// once, for the machine named by where.
[[nodiscard]] std::map<std::string, StatKV> statsOn(base::Result<base::Command> cmd,
                                                    std::chrono::milliseconds limit,
                                                    std::string_view where);

// ParsedStats are the readings of a `docker stats` output, the last line of a name winning, and
// how many lines were no reading (not JSON, a value of another type, no name), the first's
// reason.
struct ParsedStats {
  std::map<std::string, StatKV> containers;
  int unreadable = 0;
  std::string first_error;
};

// parseStats decodes `docker stats --format {{json .}}` output.
[[nodiscard]] ParsedStats parseStats(std::string_view out);

// remoteStats reads each registered node in turn; nodes without containers give no sample.
[[nodiscard]] std::vector<Sample> remoteStats(const std::string& data_dir,
                                              const SampleOptions& opts);

// rotate keeps the lines after the file's middle; any failure leaves the file as it was.
void rotate(const std::string& file);

[[nodiscard]] base::Result<std::vector<Sample>> readAll(const std::string& data_dir);

}  // namespace stavelin::metrics::internal
