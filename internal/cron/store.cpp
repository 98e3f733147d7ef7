#include "internal/apps/config.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/cron/cron_internal.h"
#include "internal/gitserver/repos.h"

namespace stavelin::cron {

namespace {

// appFile is this package's view of an app's settings file: the "jobs" key only.
struct appFile {
  std::vector<Job> Jobs;
};

const auto& JSONFields(const appFile*) {
  static const base::json::Fields t("cron.appFile", base::json::Field{"jobs", &appFile::Jobs});
  return t;
}

base::Result<> updateJobs(const std::string& data_dir, const std::string& app,
                          const std::vector<Job>& jobs) {
  auto settings = apps::ReadSettingsFile(data_dir, app);
  if (!settings) return std::unexpected(settings.error());
  // Only "jobs" is ours; the other keys go back as they were read.
  (*settings)["jobs"] = base::json::Value(base::json::ToJSON(appFile{.Jobs = jobs})["jobs"]);
  return apps::WriteSettingsFile(data_dir, app, *settings);
}

}  // namespace

base::Result<std::vector<Job>> List(const std::string& data_dir, const std::string& app) {
  auto settings = apps::ReadSettingsFile(data_dir, app);
  if (!settings) return std::unexpected(settings.error());
  appFile file;
  if (auto read = JSONFields(&file).Read(*settings, file); !read) {
    return base::WrapFail(std::move(read.error()), fmt::format("parsing apps/{}.json", app));
  }
  return std::move(file.Jobs);
}

base::Result<> Add(const std::string& data_dir, const std::string& app, const Job& job) {
  if (job.Name.empty() || job.Cmd.empty()) return base::Fail("job needs a name and a command");
  if (!gitserver::ValidRepoName(job.Name)) {
    return base::Failf(
        "invalid job name {} (lowercase letters, digits and inner dashes, at most 63)",
        base::Quote(job.Name));
  }
  if (auto next = nextAfter(job.Schedule, InLocal(base::Now())); !next) {
    return base::Failf("invalid schedule: {}", next.error().message);
  }
  auto jobs = List(data_dir, app);
  if (!jobs) return std::unexpected(jobs.error());
  for (const Job& j : *jobs) {
    if (j.Name == job.Name)
      return base::Failf("a job named {} already exists", base::Quote(job.Name));
  }
  jobs->push_back(job);
  return updateJobs(data_dir, app, *jobs);
}

base::Result<> Remove(const std::string& data_dir, const std::string& app,
                      const std::string& name) {
  auto jobs = List(data_dir, app);
  if (!jobs) return std::unexpected(jobs.error());
  std::vector<Job> kept;
  for (Job& j : *jobs) {
    if (j.Name != name) kept.push_back(std::move(j));
  }
  if (kept.size() == jobs->size()) return base::Failf("no job named {}", base::Quote(name));
  return updateJobs(data_dir, app, kept);
}

}  // namespace stavelin::cron
