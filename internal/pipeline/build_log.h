#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace stavelin::pipeline {

// LatestBuildLog returns the text of the app's newest build log. A log that is a link to nowhere
// counts with the link's own time, and reading it then names the link.
[[nodiscard]] base::Result<std::string> LatestBuildLog(const std::string& data_dir,
                                                       const std::string& app);
// LatestBuildLogPath is the path of the app's newest build log, for readers that take it in
// pieces; the error is LatestBuildLog's.
[[nodiscard]] base::Result<std::string> LatestBuildLogPath(const std::string& data_dir,
                                                           const std::string& app);

// AppLogs lists the app's own build logs in builds/ (names "<app>-<sha>.log", the sha holding
// no "-"), in name order.
[[nodiscard]] base::Result<std::vector<std::string>> AppLogs(const std::string& data_dir,
                                                             const std::string& app);

}  // namespace stavelin::pipeline
