#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

// Scheduled jobs: shell commands that run inside an app's container on a schedule ("@every
// <duration>" or five cron fields), kept under "jobs" in apps/<app>.json and run by the
// daemon's scheduler, which remembers each job's last start in jobs/state.json.
namespace stavelin::cron {

// Job is one scheduled command of an app.
struct Job {
  std::string Name;      // unique within the app; a DNS label, since it names the log file
  std::string Schedule;  // "@every <duration>" or five cron fields
  std::string Cmd;       // run by `sh -c` inside the app's container

  bool operator==(const Job&) const = default;
};

// The JSON keys of a Job, in the order they are written.
inline const auto& JSONFields(const Job*) {
  static const base::json::Fields t("cron.Job", base::json::Field{"name", &Job::Name},
                                    base::json::Field{"schedule", &Job::Schedule},
                                    base::json::Field{"cmd", &Job::Cmd});
  return t;
}

// List gives the app's jobs in the order they were added; no file or no "jobs" key is none.
[[nodiscard]] base::Result<std::vector<Job>> List(const std::string& data_dir,
                                                  const std::string& app);

// Add checks the job (a name and a command, a name that is a DNS label, a schedule that fires)
// and appends it, refusing a name the app already has. The settings file's other keys stay.
[[nodiscard]] base::Result<> Add(const std::string& data_dir, const std::string& app,
                                 const Job& job);

// Remove drops the app's job of that name ("no job named %q" when there is none).
[[nodiscard]] base::Result<> Remove(const std::string& data_dir, const std::string& app,
                                    const std::string& name);

// Loop runs every due job of every app at once and then every 30 s, each run in a task of its
// own on the node that runs the app, until stop is requested; it returns once the runs it
// started have ended.
void Loop(std::stop_token stop, const std::string& data_dir);

// LogPath is where the output of the job's last run is kept: jobs/<app>/<job>.log. A log that
// only exists under the former flat name jobs/<app>-<job>.log is found there. The names are
// the caller's to check: both must be DNS labels.
[[nodiscard]] std::string LogPath(const std::string& data_dir, const std::string& app,
                                  const std::string& job);

}  // namespace stavelin::cron
