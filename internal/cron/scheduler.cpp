#include "internal/apps/placement.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/ticker.h"
#include "internal/cron/cron_internal.h"
#include "internal/deploy/names.h"

namespace stavelin::cron {

namespace {

constexpr std::chrono::seconds kPeriod{30};
// A job runs for 300 s at most inside its container, and is killed 10 s after that when it
// ignores SIGTERM; the client's deadline (jobLimits) leaves room for ssh and docker on top.
constexpr const char* kJobSeconds = "300";
constexpr const char* kJobKillAfter = "10";

std::string jobsDir(const std::string& data_dir) { return base::JoinPath(data_dir, "jobs"); }
std::string statePath(const std::string& data_dir) {
  return base::JoinPath(jobsDir(data_dir), "state.json");
}

}  // namespace

bool runState::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  return idle_.wait_for(lock, limit, [&] { return running.empty(); });
}

std::string LogPath(const std::string& data_dir, const std::string& app, const std::string& job) {
  // One folder per app: app and job names are DNS labels, which cannot hold "/", so no two
  // pairs share a path (the flat "<app>-<job>.log" gave app "a" with job "b-c" and app "a-b"
  // with job "c" the same file).
  std::string path = base::JoinPath(base::JoinPath(jobsDir(data_dir), app), job + ".log");
  if (!base::Exists(path)) {
    std::string legacy = base::JoinPath(jobsDir(data_dir), app + "-" + job + ".log");
    if (base::Exists(legacy)) return legacy;
  }
  return path;
}

void writeLog(const std::string& data_dir, const std::string& app, std::string_view output,
              int exit_figure, const Job& job, base::Time now) {
  std::string dir = base::JoinPath(jobsDir(data_dir), app);
  std::string text =
      fmt::format("# {} \u2014 {} \u2014 exit {}\n# {}\n\n", job.Name,
                  base::FormatUTC(now, "%Y-%m-%d %H:%M:%S UTC"), exit_figure, job.Cmd);
  text.append(output);
  // Written whole or not at all: a write cut short (a full disk) would leave a cut or empty log
  // in place of the last run's. The log of this run is then lost, and only the daemon's log can
  // say so; the next run writes it again.
  auto written = base::MkdirAll(dir, 0700);
  if (written) written = base::WriteFileAtomic(base::JoinPath(dir, job.Name + ".log"), text, 0600);
  if (!written) {
    base::Logf("jobs: the log of {}'s job {} could not be written: {}", app, job.Name,
               written.error().message);
  }
}

base::Result<deploy::Deployer> deployerFor(const std::string& data_dir, const std::string& app) {
  auto placed = apps::PlaceApp(data_dir, app);
  if (!placed) return std::unexpected(placed.error());
  return placed->Deployer;
}

void runJob(const std::string& data_dir, runState& state, const std::string& app, const Job& job,
            const jobLimits& limits) {
  struct Done {
    runState& state;
    std::string key;
    ~Done() {
      {
        std::lock_guard lock(state.mu);
        state.running.erase(key);
      }
      state.idle_.notify_all();
    }
  } done{state, jobKey(app, job.Name)};

  auto target = deployerFor(data_dir, app);
  if (!target) {
    writeLog(data_dir, app, "could not resolve node: " + target.error().message, 1, job);
    return;
  }
  // The command's time limit is timeout's, inside the container (with -k for a command that
  // ignores SIGTERM): a limit of ours stops only the client (docker or ssh). Ours ends a client
  // whose node or engine went quiet, so the job is not held as running for ever.
  auto cmd = target->Docker({"exec", deploy::AppContainer(app), "timeout", "-k", kJobKillAfter,
                             kJobSeconds, "sh", "-c", job.Cmd});
  if (!cmd) {
    writeLog(data_dir, app, cmd.error().message, 1, job);
    return;
  }
  cmd->combined = true;
  cmd->timeout = limits.run;
  cmd->capture_limit = limits.output;
  base::Outcome out = base::Run(*cmd);
  if (out.timed_out) out.out += "\n" + out.error->message + "\n";
  writeLog(data_dir, app, out.out, out.ok() ? 0 : 1, job);
}

void load(const std::string& data_dir, runState& state) {
  auto text = base::ReadFile(statePath(data_dir));
  if (!text) {
    // Absent on a first start. Anything else (a link to a disk that is not mounted) would
    // restart every job's clock without a word, and its saves fail as long as it lasts.
    if (!base::IsNotExist(text.error())) {
      base::Logf("jobs: the last starts are not kept: {}", text.error().message);
    }
    return;
  }
  auto parsed = base::json::Parse(*text);
  if (!parsed || !parsed->is_object()) return;
  std::map<std::string, ZonedTime> last;
  for (const auto& [key, v] : parsed->items()) {
    if (v.is_null()) continue;
    if (!v.is_string()) return;
    auto t = parseZoned(v.get<std::string>());
    if (!t) return;
    last[key] = *t;
  }
  std::lock_guard lock(state.mu);
  state.lastRun = std::move(last);
}

void save(const std::string& data_dir, runState& state) {
  base::json::Value obj = base::json::Value::object();
  {
    std::lock_guard lock(state.mu);
    for (const auto& [key, t] : state.lastRun) obj[key] = formatZoned(t);
  }
  if (!base::MkdirAll(jobsDir(data_dir), 0700)) return;  // the clocks stay in memory
  // Written whole under a temporary name: a torn file would restart every job's clock.
  (void)base::WriteFileAtomic(statePath(data_dir), base::json::Write(obj), 0600);
}

void runDue(const std::string& data_dir, const std::shared_ptr<runState>& state,
            const SchedulerHooks& hooks) {
  auto names = base::ListDir(base::JoinPath(data_dir, "apps"));
  if (!names) return;
  const ZonedTime pass = InLocal(hooks.now());
  bool changed = false;
  for (const std::string& file : *names) {
    if (!file.ends_with(".json")) continue;
    std::string app = file.substr(0, file.size() - 5);
    auto jobs = List(data_dir, app);
    if (!jobs) continue;
    for (const Job& job : *jobs) {
      std::string key = jobKey(app, job.Name);
      std::unique_lock lock(state->mu);
      if (state->running.contains(key)) continue;
      auto last = state->lastRun.find(key);
      if (last == state->lastRun.end()) {
        state->lastRun[key] = pass;
        changed = true;
        continue;
      }
      if (last->second.At > pass.At) {
        const std::string was = formatZoned(last->second);
        last->second = pass;
        changed = true;
        lock.unlock();
        const auto log = hooks.log ? hooks.log : base::LogLine;
        log(fmt::format("jobs: the last start of {} ({}) lies after now ({}); counting from now",
                        key, was, formatZoned(pass)));
        continue;
      }
      auto next = nextAfter(job.Schedule, last->second);
      if (!next || next->At > pass.At) continue;
      state->running[key] = true;
      last->second = pass;
      changed = true;
      lock.unlock();
      // The run holds the state by reference: the state waits for its runs when it ends.
      auto run = [data_dir, &st = *state, app, job, limits = hooks.limits] {
        runJob(data_dir, st, app, job, limits);
      };
      if (hooks.spawn) {
        hooks.spawn(std::move(run));
      } else {
        state->jobs.Start([run = std::move(run)](std::stop_token) { run(); });
      }
    }
  }
  if (changed) save(data_dir, *state);
}

void loop(std::stop_token stop, const std::string& data_dir, std::chrono::milliseconds period,
          const SchedulerHooks& hooks) {
  auto state = std::make_shared<runState>();
  load(data_dir, *state);
  base::RunEvery(stop, period, [&] { runDue(data_dir, state, hooks); });
}

void Loop(std::stop_token stop, const std::string& data_dir) {
  loop(stop, data_dir, kPeriod, SchedulerHooks{});
}

}  // namespace stavelin::cron
