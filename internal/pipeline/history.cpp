#include "internal/pipeline/history.h"

#include <algorithm>

#include "internal/apps/placement.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/names.h"
#include "internal/pipeline/build_log.h"

namespace stavelin::pipeline {

base::json::Ordered DeployToJSON(const Deploy& d) {
  base::json::Ordered j = base::json::Ordered::object();
  j["sha"] = d.SHA;
  // A time that could not be read is written as the zero time, as readers of this list expect.
  j["time"] = d.Time ? base::FormatRFC3339Local(*d.Time) : "0001-01-01T00:00:00Z";
  j["live"] = d.Live;
  if (d.DurationSec != 0) j["durationSec"] = d.DurationSec;
  if (d.Failed) j["failed"] = true;
  if (!d.LiveStatus.empty()) j["liveStatus"] = d.LiveStatus;
  return j;
}

std::string parseImageSHA(const std::string&, const std::string& ref) {
  std::string text(base::TrimSpace(ref));
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return text;
  return text.substr(colon + 1);
}

base::Result<std::string> liveImageSHA(const std::string& data_dir, const std::string& app) {
  // Only docker's own answer that there is no container means that nothing runs; a settings
  // file that does not parse, an unknown node, a missing key or a node that does not answer
  // leave the running build unknown.
  auto unknown = [](std::string_view why) { return base::Failf("unknown ({})", why); };
  auto placed = apps::PlaceApp(data_dir, app);
  if (!placed) return unknown(placed.error().message);
  auto out = deploy::Capture(placed->Deployer.Docker(
      {"container", "inspect", "-f", "{{.Config.Image}}", deploy::AppContainer(app)}));
  if (out.ok()) return parseImageSHA(app, out.out);
  if (deploy::Absent(out)) return std::string();
  return unknown(deploy::Reason(out));
}

base::Result<std::vector<Deploy>> BuildHistory(const std::string& data_dir,
                                               const std::string& app) {
  auto logs = AppLogs(data_dir, app);
  if (!logs) return std::unexpected(logs.error());
  std::vector<Deploy> out;
  if (logs->empty()) return out;
  const auto looked = liveImageSHA(data_dir, app);
  const std::string live = looked ? *looked : "";
  for (const auto& name : *logs) {
    Deploy d;
    d.SHA = name.substr(app.size() + 1, name.size() - app.size() - 1 - 4);
    if (d.SHA.empty()) continue;
    std::string path = base::JoinPath(data_dir, "builds/" + name);
    if (auto info = base::Stat(path); info) {
      d.Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(info->mtime);
    }
    d.Live = !live.empty() && live.starts_with(d.SHA);
    if (!looked) d.LiveStatus = looked.error().message;
    std::string meta_path = path.substr(0, path.size() - 4) + ".meta.json";
    if (auto text = base::ReadFile(meta_path); text) {
      if (auto meta = base::json::Parse(*text); meta && meta->is_object()) {
        BuildMeta m;
        if (JSONFields(&m).Read(*meta, m)) {
          d.DurationSec = m.DurationSec;
          d.Failed = !m.OK;
        }
      }
    }
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const Deploy& a, const Deploy& b) {
    return a.Time.value_or(base::Time{}) > b.Time.value_or(base::Time{});
  });
  return out;
}

}  // namespace stavelin::pipeline
