#include "internal/pipeline/build_log.h"

#include <chrono>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace stavelin::pipeline {

base::Result<std::vector<std::string>> AppLogs(const std::string& data_dir,
                                               const std::string& app) {
  std::vector<std::string> logs;
  auto names = base::ListDir(base::JoinPath(data_dir, "builds"));
  if (!names) {
    if (base::IsNotExist(names.error())) return logs;
    return std::unexpected(names.error());
  }
  for (const auto& name : *names) {
    if (!name.ends_with(".log")) continue;
    std::string stem = name.substr(0, name.size() - 4);
    auto dash = stem.rfind('-');
    if (dash == std::string::npos || stem.substr(0, dash) != app) continue;
    logs.push_back(name);
  }
  return logs;
}

base::Result<std::string> LatestBuildLog(const std::string& data_dir, const std::string& app) {
  auto path = LatestBuildLogPath(data_dir, app);
  if (!path) return std::unexpected(path.error());
  return base::ReadFile(*path);
}

base::Result<std::string> LatestBuildLogPath(const std::string& data_dir, const std::string& app) {
  auto logs = AppLogs(data_dir, app);
  if (!logs) return std::unexpected(logs.error());
  std::optional<std::string> best;
  std::chrono::system_clock::time_point best_time;
  for (const auto& name : *logs) {
    const std::string path = base::JoinPath(data_dir, "builds/" + name);
    // A log that is a link to nowhere (its disk not mounted) counts with the link's own time:
    // passed over, it would leave an older build's log shown as the newest without a word, and
    // when it is the newest, reading it names the link.
    auto info = base::Stat(path);
    if (!info) info = base::Lstat(path);
    if (!info) continue;
    if (!best || info->mtime > best_time) {
      best = name;
      best_time = info->mtime;
    }
  }
  if (!best) return base::Failf("no builds yet for {}", base::Quote(app));
  return base::JoinPath(data_dir, "builds/" + *best);
}

}  // namespace stavelin::pipeline
