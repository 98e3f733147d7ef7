// stavelin jobs: scheduled commands that run inside an app's container.
#include <fmt/format.h>

#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/apps/hold.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/cron/cron.h"
#include "internal/gitserver/repos.h"

namespace stavelin::cmd {

namespace {

struct JobsFlags {
  explicit JobsFlags(base::FlagSet& fs)
      : data(DataFlag(fs)),
        schedule(fs.String("schedule", "", "add: @every 30m or 5 cron fields (*/n, numbers, *)")),
        cmd(fs.String("cmd", "", "add: command to run in the app container")) {}
  std::string& data;
  std::string& schedule;
  std::string& cmd;
};

base::Result<> jobsList(const std::string& data, const std::string& app) {
  auto jobs = cron::List(data, app);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  if (jobs->empty()) {
    std::cout
        << "no jobs — add one with: stavelin jobs add <app> <name> --schedule ... --cmd ...\n";
    return base::Ok();
  }
  for (const auto& j : *jobs) std::cout << fmt::format("{}\t{}\t{}\n", j.Name, j.Schedule, j.Cmd);
  return base::Ok();
}

base::Result<> jobsLog(const std::string& data, const std::string& app, const std::string& name) {
  // The job name becomes part of the log's path; a name that fails the rule names no job.
  if (!gitserver::ValidRepoName(name)) return base::Failf("invalid job name {}", base::Quote(name));
  auto log = base::ReadFile(cron::LogPath(data, app, name));
  if (!log) {
    return base::Failf("no log for job {} (never ran?): {}", base::Quote(name),
                       log.error().message);
  }
  std::cout << *log;
  return base::Ok();
}

}  // namespace

base::Result<> runJobs(const Args& args) {
  if (args.empty()) {
    return base::Fail("usage: stavelin jobs <list|add|remove|log> [-data dir] <app> [name]");
  }
  const std::string& sub = args[0];
  base::FlagSet fs("jobs " + sub);
  JobsFlags f(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);

  size_t words = 0;
  if (sub == "list") {
    words = 1;
    if (pos.size() != words) return base::Fail("usage: stavelin jobs list [-data dir] <app>");
  } else if (sub == "add") {
    words = 2;
    if (pos.size() != words) {
      return base::Fail(
          "usage: stavelin jobs add [-data dir] <app> <name> --schedule \"*/15 * * * *\" --cmd "
          "\"...\"");
    }
  } else if (sub == "remove") {
    words = 2;
    if (pos.size() != words)
      return base::Fail("usage: stavelin jobs remove [-data dir] <app> <name>");
  } else if (sub == "log") {
    words = 2;
    if (pos.size() != words) return base::Fail("usage: stavelin jobs log [-data dir] <app> <name>");
  } else {
    return base::Failf("unknown jobs subcommand {}", base::Quote(sub));
  }
  const std::string& app = pos[0];
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));

  if (sub == "list") return jobsList(f.data, app);
  const std::string& name = pos[1];
  if (sub == "log") return jobsLog(f.data, app, name);
  // The job list lives in the app's settings file, which the app's deletion takes.
  auto held = apps::HoldApp(f.data, app);
  if (!held) return std::unexpected(std::move(held.error()));
  if (sub == "add") {
    if (auto r =
            cron::Add(f.data, app, cron::Job{.Name = name, .Schedule = f.schedule, .Cmd = f.cmd});
        !r) {
      return r;
    }
    std::cout << fmt::format(
        "added job {} to {} — runs in the app container, last run at data/jobs/{}/{}.log\n",
        base::Quote(name), base::Quote(app), app, name);
    return base::Ok();
  }
  if (auto r = cron::Remove(f.data, app, name); !r) return r;
  std::cout << fmt::format("removed job {} from {}\n", base::Quote(name), base::Quote(app));
  return base::Ok();
}

}  // namespace stavelin::cmd
