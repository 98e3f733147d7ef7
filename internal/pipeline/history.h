#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace stavelin::pipeline {

// Deploy is one entry of an app's build history.
struct Deploy {
  std::string SHA;           // the commit-id part of the build log's name
  std::optional<base::Time> Time;  // the log's modification time; none when it cannot be examined
  bool Live = false;         // the app's running image carries this commit
  int64_t DurationSec = 0;   // from the run's metadata; left out when 0
  bool Failed = false;       // the run did not succeed; left out when false
};

// DeployToJSON writes "sha", "time" (local time with its offset), "live", "durationSec", "failed".
[[nodiscard]] base::json::Ordered DeployToJSON(const Deploy& d);

// BuildHistory lists the app's builds, newest first. Only a failure to list builds/ is an
// error; unreadable files and unreachable nodes just leave fields empty.
[[nodiscard]] base::Result<std::vector<Deploy>> BuildHistory(const std::string& data_dir, const std::string& app);

// liveImageSHA is the commit id of the image the app's container runs, or empty.
[[nodiscard]] std::string liveImageSHA(const std::string& data_dir, const std::string& app);

// parseImageSHA takes the tag of an image reference ("<app>:<sha>", "<registry>/<app>:<sha>").
[[nodiscard]] std::string parseImageSHA(const std::string& app, const std::string& ref);

}  // namespace stavelin::pipeline
