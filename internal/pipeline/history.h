#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace stavelin::pipeline {

// BuildMeta is builds/<app>-<sha12>.meta.json, written when a deploy run ends.
struct BuildMeta {
  int64_t DurationSec = 0;  // the run's wall time, to the nearest second
  bool OK = false;
  // When the run ended (RFC 3339). Kept as text: readers of the history need only the other two
  // fields, and a damaged stamp must not hide them.
  std::string Time;
};

// The JSON keys of a BuildMeta, in the order they are written.
inline const auto& JSONFields(const BuildMeta*) {
  namespace json = base::json;
  static const json::Fields t("meta", json::Field{"durationSec", &BuildMeta::DurationSec},
                              json::Field{"ok", &BuildMeta::OK},
                              json::Field{"time", &BuildMeta::Time});
  return t;
}

// Deploy is one entry of an app's build history.
struct Deploy {
  std::string SHA;                 // the commit-id part of the build log's name
  std::optional<base::Time> Time;  // the log's modification time; none when it cannot be examined
  bool Live = false;               // the app's running image carries this commit
  int64_t DurationSec = 0;         // from the run's metadata; left out when 0
  bool Failed = false;             // the run did not succeed; left out when false
  // "unknown (<why>)" when the look that finds the running image failed, so that Live says
  // nothing; empty (and left out) when the look answered, a missing container included.
  std::string LiveStatus;
};

// DeployToJSON writes "sha", "time" (local time with its offset), "live", "durationSec",
// "failed" and "liveStatus".
[[nodiscard]] base::json::Ordered DeployToJSON(const Deploy& d);

// BuildHistory lists the app's builds, newest first. Only a failure to list builds/ is an
// error; unreadable files and unreachable nodes just leave fields empty.
[[nodiscard]] base::Result<std::vector<Deploy>> BuildHistory(const std::string& data_dir,
                                                             const std::string& app);

// liveImageSHA is the commit id of the image the app's container runs; empty when the app has
// no container, and an error ("unknown (<why>)") when its node or engine could not say.
[[nodiscard]] base::Result<std::string> liveImageSHA(const std::string& data_dir,
                                                     const std::string& app);

// parseImageSHA takes the tag of an image reference ("<app>:<sha>", "<registry>/<app>:<sha>").
[[nodiscard]] std::string parseImageSHA(const std::string& app, const std::string& ref);

}  // namespace stavelin::pipeline
