#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

// Container resource use, sampled with `docker stats` on the control node and on every
// registered node, kept as JSON lines in <data>/metrics.log.
namespace stavelin::metrics {

// StatKV is one container's reading, the texts exactly as `docker stats` prints them.
struct StatKV {
  std::string CPU;
  std::string Mem;
  std::string Usage;
  bool operator==(const StatKV&) const = default;
};

// The JSON keys of a StatKV, in the order they are written.
inline const auto& JSONFields(const StatKV*) {
  namespace json = base::json;
  static const json::Fields t("metrics.StatKV", json::Field{"cpu", &StatKV::CPU},
                              json::Field{"mem", &StatKV::Mem},
                              json::Field{"usage", &StatKV::Usage, json::kOmitEmpty});
  return t;
}

// Sample is one reading of one machine; Node is "" for the control node.
struct Sample {
  base::Time Time;
  std::string Node;
  std::map<std::string, StatKV> Containers;
  bool operator==(const Sample&) const = default;
};

// The JSON keys of a Sample, in the order they are written.
inline const auto& JSONFields(const Sample*) {
  namespace json = base::json;
  static const json::Fields t("metrics.Sample", json::Field{"time", &Sample::Time},
                              json::Field{"node", &Sample::Node},
                              json::Field{"containers", &Sample::Containers});
  return t;
}

// Files past this size are cut to their newer half before the next append.
inline constexpr int64_t kRotateSize = 5 * 1024 * 1024;
// Readers refuse lines longer than this.
inline constexpr size_t kMaxLine = 1024 * 1024;

// SampleOptions are a sampling pass's clock and limits; tests shorten them.
struct SampleOptions {
  std::function<base::Time()> now = [] { return base::Now(); };
  // Each machine's `docker stats` is killed after this long, so one node that hangs cannot
  // hold up the others; its containers are left out of that minute.
  std::chrono::milliseconds stats_limit{std::chrono::seconds(30)};
};

// Stats reads the control node's containers; empty when docker fails.
[[nodiscard]] std::map<std::string, StatKV> Stats(
    std::chrono::milliseconds limit = std::chrono::seconds(30));

// SampleOnce appends one line for the control node (always) and one per registered node that
// reported containers, cutting the file first when it has grown past kRotateSize. Only opening
// or writing metrics.log is an error.
[[nodiscard]] base::Result<> SampleOnce(const std::string& data_dir,
                                        const SampleOptions& opts = {});

// Loop samples at once and then every interval until stop is requested; errors are dropped.
void Loop(std::stop_token stop, const std::string& data_dir, std::chrono::milliseconds interval,
          const SampleOptions& opts = {});

// Read gives the last limit samples (limit >= 0), oldest first. A missing file is an empty
// list; lines that do not decode are skipped; an unopenable file or a line over kMaxLine fails.
// Answers come from a one-entry cache while the file is unchanged.
[[nodiscard]] base::Result<std::vector<Sample>> Read(const std::string& data_dir, int limit);

}  // namespace stavelin::metrics
