// stavelin services: backing services of an app, whose settings go into its secret set.
#include <fmt/format.h>

#include <iostream>

#include "cmd/stavelin/commands.h"
#include "internal/apps/hold.h"
#include "internal/backup/backup.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/servicekind.h"
#include "internal/state/config.h"

namespace stavelin::cmd {

namespace {

struct ServicesFlags {
  explicit ServicesFlags(base::FlagSet& fs)
      : data(DataFlag(fs)),
        from(fs.String("from", "",
                       "migrate: where the service lives now (local|node); add: share this app's "
                       "service instead of provisioning")) {}
  std::string& data;
  std::string& from;
};

constexpr const char* kRedeploy = "redeploy to apply: git push stavelin main";

// kinds are the words of the service types, as the usage lines show them: "postgres|redis|s3".
std::string kinds() { return base::Join(servicekind::Names(), "|"); }

base::Result<> checkApp(const std::string& app) {
  if (gitserver::ValidRepoName(app)) return base::Ok();
  return base::Failf("invalid app name {}", base::Quote(app));
}

std::string sortedKeys(const broker::Env& env) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : env) keys.push_back(k);
  return base::Join(keys, ", ");
}

base::Result<> servicesAdd(const ServicesFlags& f, const std::string& app,
                           const std::string& type) {
  if (auto r = checkApp(app); !r) return r;
  auto held = apps::HoldApp(f.data, app);
  if (!held) {
    if (!base::IsNotExist(held.error())) return std::unexpected(std::move(held.error()));
    return base::Failf("no such app {} (create it with: stavelin apps create {})", base::Quote(app),
                       app);
  }
  auto b = broker::NewBroker(f.data);
  if (!b) return std::unexpected(std::move(b.error()));
  auto env = f.from.empty() ? b->Provision(app, type) : b->Share(app, type, f.from);
  if (!env) return std::unexpected(std::move(env.error()));
  if (auto r = secrets::Set(f.data, app, *env); !r) return r;
  std::cout << fmt::format("{} {} for {} — set: {}\n{}\n",
                           f.from.empty() ? "provisioned" : "shared from " + f.from, type,
                           base::Quote(app), sortedKeys(*env), kRedeploy);
  return base::Ok();
}

base::Result<> servicesMigrate(const ServicesFlags& f, const std::string& app,
                               const std::string& type) {
  if (auto r = checkApp(app); !r) return r;
  if (auto ok = broker::CheckMigrates(type); !ok) return ok;
  std::string source = f.from;
  if (source.empty()) {
    auto cfg = state::LoadConfig(f.data);
    if (cfg.error) return std::unexpected(std::move(*cfg.error));
    if (cfg.value.DataNode.empty())
      return base::Fail("no dataNode configured — pass --from <node> explicitly");
    source = "local";
  }
  auto held = apps::HoldApp(f.data, app);
  if (!held) return std::unexpected(std::move(held.error()));
  auto b = broker::NewBroker(f.data);
  if (!b) return std::unexpected(std::move(b.error()));
  auto env = b->Migrate(app, type, source);
  if (!env) return std::unexpected(std::move(env.error()));
  if (auto r = secrets::Set(f.data, app, *env); !r) return r;
  std::cout << fmt::format(
      "migrated {} for {} from {} — the old data is untouched; delete it after verifying\n{}\n",
      type, base::Quote(app), source, kRedeploy);
  return base::Ok();
}

base::Result<> servicesRemove(const ServicesFlags& f, const std::string& app,
                              const std::string& type) {
  if (auto r = checkApp(app); !r) return r;
  // An app that is there keeps its hold through the removal; one that is not can still lose what
  // its deletion left.
  std::optional<apps::AppHold> held;
  if (auto h = apps::HoldApp(f.data, app); h) {
    held = std::move(*h);
  } else if (!base::IsNotExist(h.error())) {
    return std::unexpected(std::move(h.error()));
  }
  auto b = broker::NewBroker(f.data);
  if (!b) return std::unexpected(std::move(b.error()));
  auto keys = backup::RemoveService(*b, app, type);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (auto r = secrets::Delete(f.data, app, *keys); !r) return r;
  std::cout << fmt::format("removed {} from {} — {}\n", type, base::Quote(app), kRedeploy);
  return base::Ok();
}

}  // namespace

base::Result<> runServices(const Args& args) {
  if (args.empty()) {
    return base::Fail(
        "usage: stavelin services <add|remove|list|migrate> [-data dir] <app> [type]");
  }
  const std::string& sub = args[0];
  base::FlagSet fs("services " + sub);
  ServicesFlags f(fs);
  const Args& pos = ParseAfterSubcommand(fs, args);
  if (sub == "add") {
    if (pos.size() != 2) {
      return base::Failf("usage: stavelin services add [-data dir] <app> <{}> [--from <app>]",
                         kinds());
    }
    return servicesAdd(f, pos[0], pos[1]);
  }
  if (sub == "migrate") {
    if (pos.size() != 2) {
      return base::Fail(
          "usage: stavelin services migrate [-data dir] <app> postgres [--from local|node]");
    }
    return servicesMigrate(f, pos[0], pos[1]);
  }
  if (sub == "remove") {
    if (pos.size() != 2) {
      return base::Failf("usage: stavelin services remove [-data dir] <app> <{}>", kinds());
    }
    return servicesRemove(f, pos[0], pos[1]);
  }
  if (sub == "list") {
    if (pos.size() != 1) return base::Fail("usage: stavelin services list [-data dir] <app>");
    return listEnvKeys(f.data, pos[0]);
  }
  return base::Failf("unknown services subcommand {}", base::Quote(sub));
}

}  // namespace stavelin::cmd
