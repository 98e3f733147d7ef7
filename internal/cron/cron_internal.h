#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/tasks.h"
#include "internal/base/time.h"
#include "internal/cron/cron.h"
#include "internal/deploy/deployer.h"

// Package-internal: the schedule reader and the scheduler's pieces, exposed to the tests.
namespace stavelin::cron {

// ZonedTime is a moment together with the zone its wall clock is read in: the daemon's local
// zone, or a fixed offset east of UTC (a last start stored while another offset was in force).
struct ZonedTime {
  base::Time At{};
  bool Local = true;
  int OffsetSeconds = 0;  // only when not Local

  bool operator==(const ZonedTime&) const = default;
};

// InLocal is the moment read on the local zone's clock.
[[nodiscard]] inline ZonedTime InLocal(base::Time t) { return ZonedTime{.At = t}; }

// formatZoned writes RFC 3339 with trimmed fractions and the zone's offset at that moment
// ("Z" for an offset of 0).
[[nodiscard]] std::string formatZoned(const ZonedTime& t);
// parseZoned reads RFC 3339; the time is local again when its offset is the one the local zone
// had at that moment, else it keeps a fixed zone of that offset.
[[nodiscard]] base::Result<ZonedTime> parseZoned(std::string_view text);

// parseDuration reads a duration: an optional sign, then one or more decimal numbers (a fraction
// allowed) each with a unit of "ns", "us", "µs", "ms", "s", "m" or "h" ("1h30m", "1.5h", "90s",
// "-5m"); a lone "0" is zero.
[[nodiscard]] base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// One cron field: a wildcard, a step (every multiple of Step) or a value; Step 0 and Value -1
// mean the part is not used.
struct Field {
  bool Wildcard = false;
  int Step = 0;
  int Value = -1;

  bool operator==(const Field&) const = default;
};

// parseField reads "*", "*/N" (0 < N <= largest) or a number from smallest to largest.
[[nodiscard]] base::Result<Field> parseField(std::string_view text, int smallest, int largest);

// nextAfter is the first moment after t at which the schedule fires, read on t's own zone.
[[nodiscard]] base::Result<ZonedTime> nextAfter(std::string_view schedule, const ZonedTime& t);

// The job key of the scheduler's state: "<app>/<job>".
[[nodiscard]] inline std::string jobKey(const std::string& app, const std::string& job) {
  return app + "/" + job;
}

// runState is the scheduler's memory: when each job last started (or was first seen) and which
// runs have not ended yet, and the tasks of those runs, which it waits for when it ends.
struct runState {
  // Guards lastRun, running and the wake-ups of idle_.
  std::mutex mu;
  std::map<std::string, ZonedTime> lastRun;
  std::map<std::string, bool> running;
  std::condition_variable idle_;

  // waitIdle waits until no run is left, at most limit; it tells whether none is.
  bool waitIdle(std::chrono::milliseconds limit);

  // The runs' tasks (when the hooks start none of their own). Last, so that they end before
  // what they use goes.
  base::OwnedTasks jobs;
};

// How a scheduler pass reaches the outside: the clock, and how one job's command runs.
// jobLimits bound one run: the client's deadline and the output kept for the log (the last
// bytes). The defaults are production's; tests shorten them.
struct jobLimits {
  std::chrono::milliseconds run{std::chrono::seconds(360)};
  size_t output = size_t{1} << 20;
};

// SchedulerHooks are the scheduler's clock, its jobs' limits and how it starts a job; tests
// set them.
struct SchedulerHooks {
  std::function<base::Time()> now = base::Now;
  jobLimits limits;
  // Starts fn in a task of its own (one of the state's jobs when empty).
  std::function<void(std::function<void()>)> spawn;
  // Writes a line of the daemon's log (base::LogLine when empty).
  std::function<void(std::string_view)> log;
};

// load fills lastRun from jobs/state.json; a missing or undecodable file leaves it empty.
void load(const std::string& data_dir, runState& state);
// save writes lastRun to jobs/state.json; failures are dropped.
void save(const std::string& data_dir, runState& state);

// runDue makes one pass over every app's jobs at the pass time and starts each due job. A last
// start after the pass time (kept while the clock ran ahead) counts as the pass time, which the
// log says once: the job's clock then runs from now instead of waiting for the wall clock to
// catch up.
void runDue(const std::string& data_dir, const std::shared_ptr<runState>& state,
            const SchedulerHooks& hooks);
// runJob runs one job in the app's container and writes its log; it always clears the job from
// running.
void runJob(const std::string& data_dir, runState& state, const std::string& app, const Job& job,
            const jobLimits& limits = {});
// writeLog writes the job's log whole: the header, then the output; a failure keeps the log
// before and is said in the daemon's log.
void writeLog(const std::string& data_dir, const std::string& app, std::string_view output,
              int exit_figure, const Job& job, base::Time now = base::Now());
// deployerFor says where the app runs.
[[nodiscard]] base::Result<deploy::Deployer> deployerFor(const std::string& data_dir,
                                                         const std::string& app);

// loop is Loop with its period and hooks as parameters.
void loop(std::stop_token stop, const std::string& data_dir, std::chrono::milliseconds period,
          const SchedulerHooks& hooks);

}  // namespace stavelin::cron
