// stavelin apps: create, list, inspect and change apps.
#include <fmt/format.h>

#include <iostream>
#include <set>

#include "cmd/stavelin/commands.h"
#include "internal/apps/config.h"
#include "internal/apps/hold.h"
#include "internal/apps/lifecycle.h"
#include "internal/backup/backup.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/gitserver/repos.h"
#include "internal/pipeline/build_log.h"
#include "internal/pipeline/rollback.h"
#include "internal/secrets/secrets.h"

namespace stavelin::cmd {

namespace {

constexpr const char* kAppsUsage = "usage: stavelin apps <create|list|logs> [-data dir] [name]";

struct AppsFlags {
  explicit AppsFlags(base::FlagSet& fs)
      : data(DataFlag(fs)),
        keep_data(
            fs.Bool("keep-data", false, "delete: preserve the postgres database and s3 bucket")),
        runtime(
            fs.Bool("runtime", false, "logs: show runtime (container) logs instead of build logs")),
        follow(fs.Bool("f", false, "logs: follow runtime log output")),
        tail(fs.Int("tail", 200, "logs: lines of runtime log history")),
        since(fs.String("since", "",
                        "logs: only entries after this (e.g. 10m, 2026-08-02T08:00:00)")) {}
  std::string& data;
  bool& keep_data;
  bool& runtime;
  bool& follow;
  int& tail;
  std::string& since;
};

// The settings writers take the app word into a file path, so it must be a possible app name.
base::Result<> checkAppName(const std::string& app) {
  if (gitserver::ValidRepoName(app)) return base::Ok();
  return base::Failf("invalid app name {}", base::Quote(app));
}

base::Result<> appsList(const std::string& data) {
  // The listing goes on with the defaults (the apps domain, the default node); the warning says
  // that its addresses and nodes may not be the configured ones.
  (void)LoadConfigOrWarn(data);
  // An app whose settings cannot be read may run on any node: "local" would be a guess.
  std::set<std::string> unplaced;
  auto listed = apps::List(data, [&](const std::string& app, const base::Error& e) {
    WarnUnreadable(e, fmt::format("listing {} with its node and state unknown", app));
    unplaced.insert(app);
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const auto& a : *listed) {
    const std::string node = unplaced.contains(a.Name) ? "unknown"
                             : a.Node.empty()          ? "local"
                                                       : a.Node;
    std::cout << fmt::format("{}\t{}\t{}\t{}\n", a.Name, a.Status, a.URL, node);
  }
  return base::Ok();
}

base::Result<> appsLogs(const AppsFlags& f, const std::string& app) {
  if (f.runtime) {
    // Timestamps come with a time limit, so the lines show where the limit cut in.
    return apps::RuntimeLogs(
        f.data, app,
        apps::LogOptions{
            .follow = f.follow, .tail = f.tail, .since = f.since, .timestamps = !f.since.empty()},
        std::cout);
  }
  auto log = pipeline::LatestBuildLog(f.data, app);
  if (!log) return std::unexpected(std::move(log.error()));
  std::cout << *log;
  return base::Ok();
}

base::Result<> appsDelete(const AppsFlags& f, const std::string& app) {
  if (auto r = checkAppName(app); !r) return r;
  auto deprovision = [&](const std::string& name, bool keep_data) {
    return backup::TearDownServices(f.data, name, keep_data);
  };
  return apps::Delete(f.data, app, f.keep_data, std::cout, deprovision);
}

base::Result<> appsConfig(const std::string& data, const Args& pos) {
  if (auto r = checkAppName(pos[0]); !r) return r;
  if (pos.size() == 3) {
    auto held = apps::HoldApp(data, pos[0]);
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto r = apps::SetConfigKey(data, pos[0], pos[1], pos[2]); !r) return r;
    std::cout << fmt::format("set {} — takes effect on next deploy\n", pos[1]);
    return base::Ok();
  }
  auto cfg = apps::GetConfig(data, pos[0]);
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  std::cout << base::json::Write(apps::ConfigToJSON(*cfg), true) << "\n";
  return base::Ok();
}

}  // namespace

base::Result<> runApps(const Args& args) {
  if (args.empty()) return base::Fail(kAppsUsage);
  const std::string& sub = args[0];
  base::FlagSet fs("apps " + sub);
  AppsFlags f(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);

  if (sub == "create") {
    if (pos.size() != 1) return base::Fail("usage: stavelin apps create [-data dir] <name>");
    if (auto r = gitserver::CreateRepo(f.data, pos[0]); !r) return r;
    std::cout << fmt::format(
        "created app {} — push with:\n  git remote add stavelin "
        "ssh://git@<control-node>:2222/{}.git\n",
        base::Quote(pos[0]), pos[0]);
    return base::Ok();
  }
  if (sub == "list") return appsList(f.data);
  if (sub == "logs") {
    if (pos.size() != 1) {
      return base::Fail("usage: stavelin apps logs [-data dir] [--runtime] [-f] <name>");
    }
    return appsLogs(f, pos[0]);
  }
  if (sub == "assign") {
    if (pos.size() != 2)
      return base::Fail("usage: stavelin apps assign [-data dir] <app> <node|local>");
    auto held = apps::HoldApp(f.data, pos[0]);
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto r = apps::Assign(f.data, pos[0], pos[1]); !r) return r;
    std::cout << fmt::format("app {} now deploys to {} — takes effect on next push\n",
                             base::Quote(pos[0]), pos[1]);
    return base::Ok();
  }
  if (sub == "delete") {
    if (pos.size() != 1) {
      return base::Fail("usage: stavelin apps delete [-data dir] [--keep-data] <app>");
    }
    return appsDelete(f, pos[0]);
  }
  if (sub == "rollback") {
    if (pos.size() != 2) {
      return base::Fail("usage: stavelin apps rollback [-data dir] <app> <sha-prefix>");
    }
    // Held through the redeploy: a deletion meanwhile would otherwise find the container gone
    // only to see the rollback start it again.
    auto held = apps::HoldApp(f.data, pos[0]);
    if (!held) return std::unexpected(std::move(held.error()));
    return pipeline::Rollback(f.data, pos[0], pos[1], std::cout);
  }
  if (sub == "restart") {
    if (pos.size() != 1) return base::Fail("usage: stavelin apps restart [-data dir] <app>");
    return apps::Restart(f.data, pos[0], std::cout);
  }
  if (sub == "config") {
    if (pos.size() != 1 && pos.size() != 3) {
      return base::Fail(
          "usage: stavelin apps config [-data dir] <app> "
          "[port|healthPath|memoryMB|pidsLimit value]");
    }
    return appsConfig(f.data, pos);
  }
  return base::Failf("unknown apps subcommand {}", base::Quote(sub));
}

}  // namespace stavelin::cmd
