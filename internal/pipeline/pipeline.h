#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/run_log.h"
#include "internal/deploy/registry.h"
#include "internal/deploy/registry_gc.h"
#include "internal/deploy/spec.h"
#include "internal/pipeline/build.h"

namespace stavelin::pipeline {

// Job is one queued deploy, a compact JSON file in queue/.
struct Job {
  std::string App;
  std::string SHA;  // the full commit id
  // The access key that pushed; empty in jobs written before keys were recorded and in those
  // queued for a push whose callback never ran.
  std::string Key;
};

// The JSON keys of a Job, in the order they are written.
inline const auto& JSONFields(const Job*) {
  namespace json = base::json;
  static const json::Fields t("Job", json::Field{"app", &Job::App}, json::Field{"sha", &Job::SHA},
                              json::Field{"key", &Job::Key, json::kOmitEmpty});
  return t;
}

// The files of one build of an app, named after the app and the first 12 digits of the commit:
// its log builds/<app>-<sha12>.log, which the push hook starts and the worker appends to, and
// its record builds/<app>-<sha12>.meta.json. The 12 digits after the last "-" make the app's
// name the rest, so no two apps share a file.
[[nodiscard]] std::string BuildLogPath(const std::string& data_dir, const std::string& app,
                                       std::string_view sha);
[[nodiscard]] std::string BuildMetaPath(const std::string& data_dir, const std::string& app,
                                        std::string_view sha);
// StartBuildLog begins the commit's build log for the push hook's build, emptying an earlier
// one; also gets every line first. ContinueBuildLog opens it for the worker's deploy, which
// appends, making it with mode 0600 when the hook did not. Both make builds/ (0755) when missing.
[[nodiscard]] base::Result<base::RunLog> StartBuildLog(const std::string& data_dir,
                                                       const std::string& app,
                                                       const std::string& sha, base::Sink also);
[[nodiscard]] base::Result<base::RunLog> ContinueBuildLog(const std::string& data_dir,
                                                          const std::string& app,
                                                          const std::string& sha);
// QueueFileName is a queued job's file name in queue/ without its ending: the time of the
// enqueue in Unix nanoseconds, "-" and the app ("<name>.json" while it waits).
[[nodiscard]] std::string QueueFileName(int64_t nanoseconds, const std::string& app);

// PipelineOptions holds the waits of the worker; the defaults are the production values.
struct PipelineOptions {
  std::chrono::milliseconds idle_poll{2000};
  // The limit of each DNS call of a deploy.
  std::chrono::milliseconds dns_timeout{30000};
  deploy::DeployOptions deploy;
  BuildOptions build;
  // The registry's waits and API address, for the push to a deploy node and the clean-up after.
  deploy::RegistryOptions registry;
  deploy::GCOptions gc;
};

// Pipeline is the deploy queue of one data directory and its single worker. The git server's
// push callback enqueues; Start runs the jobs one at a time, oldest first.
class Pipeline {
 public:
  explicit Pipeline(std::string data_dir, PipelineOptions opts = {});
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Enqueue writes a job for the commit, pushed with the named access key (empty: unknown),
  // under a temporary name and moves it into the queue.
  [[nodiscard]] base::Result<> Enqueue(const std::string& app, const std::string& sha,
                                       const std::string& key = "");
  // QueueMissedPushes queues the commit on main of every repository that no run has recorded,
  // no job waits for and that is not the running image: a push whose callback never ran because
  // the daemon stopped. It logs and returns each one queued (app@sha).
  std::vector<std::string> QueueMissedPushes();
  // Start queues missed pushes, then runs the worker until the stop is requested; a run in
  // progress is never cut short by the worker, but a run that fails once the stop is requested
  // (the daemon ends its children as it stops) keeps its claimed job for the next start and
  // leaves no record.
  void Start(std::stop_token stop);

  // claimOne takes the oldest job, runs it and removes it; it reports whether it took one,
  // and what went wrong with the job file, if anything.
  [[nodiscard]] base::WithError<bool> claimOne();
  // run is one deploy with its alert, audit entry and metadata file; the audit entry names the
  // access key that pushed, when it is known.
  [[nodiscard]] base::Result<> run(const std::string& app, const std::string& sha,
                                   const std::string& key = "");

  [[nodiscard]] const std::string& DataDir() const { return data_dir_; }

 private:
  // What the alert of a good run names: the app's routed address.
  struct RunResult {
    bool tls = false;
    std::string apps_domain;
  };
  base::Result<RunResult> runE(const std::string& app, const std::string& sha);

  std::string data_dir_;
  PipelineOptions opts_;
  // The stop that Start was given; run reads it to tell a cut-off deploy from a failed one.
  std::stop_token stop_;
};

// writeMeta records a run's outcome next to its build log; failures are ignored.
void writeMeta(const std::string& data_dir, const std::string& app, const std::string& sha12,
               bool ok, std::chrono::nanoseconds elapsed);

}  // namespace stavelin::pipeline
