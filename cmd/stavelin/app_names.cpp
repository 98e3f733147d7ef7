#include "cmd/stavelin/app_names.h"

#include <map>

#include "internal/apps/config.h"
#include "internal/backup/backup.h"
#include "internal/base/files.h"
#include "internal/broker/broker.h"
#include "internal/certs/certs.h"
#include "internal/cron/cron.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/names.h"
#include "internal/dl/dl.h"
#include "internal/domains/domains.h"
#include "internal/gitserver/repos.h"
#include "internal/pipeline/pipeline.h"
#include "internal/secrets/secrets.h"

namespace stavelin::cmd {

namespace {

// PostgreSQL keeps the first 63 bytes of a longer name (NAMEDATALEN less one).
constexpr size_t kPostgresNameBytes = 63;

std::string postgresName(std::string name) {
  if (name.size() > kPostgresNameBytes) name.resize(kPostgresNameBytes);
  return name;
}

}  // namespace

std::vector<DerivedName> DerivedNames(const std::string& data_dir, const state::Config& cfg,
                                      const std::string& app, const NameSamples& samples) {
  std::vector<DerivedName> out;
  auto add = [&](const char* kind, std::string name) {
    out.push_back(DerivedName{.kind = kind, .name = std::move(name)});
  };
  const deploy::AppContainerNames containers = deploy::AppContainers(app);
  add("container", containers.live);
  add("container", containers.fresh);
  add("container", containers.retiring);
  add("container", broker::RedisContainer(app));
  add("network", deploy::AppNetworkName(app));
  add("image repository", deploy::ImageRepo(app));
  add("image repository", deploy::RegistryImageRepo(cfg.RegistryAddr, app));
  add("database role", postgresName(broker::DatabaseRole(app)));
  add("database", postgresName(broker::DatabaseName(app)));
  add("database", postgresName(backup::ScratchName(app)));
  add("bucket", broker::BucketName(app));
  add("object-store key", broker::StoreKeyName(app));
  add("traefik router", deploy::TraefikRouter(app));
  add("traefik service", deploy::TraefikService(app));
  add("traefik middleware", deploy::TraefikMiddleware(app));
  // The download site names one router and one service after each of the app's hosts.
  for (const auto& host : samples.download_hosts) {
    add("traefik router", dl::routerName(app, host));
    add("traefik service", dl::routerName(app, host));
  }
  add("dns name", deploy::AppHost(app, cfg.AppsDomain));

  add("file", gitserver::RepoPath(data_dir, app));
  add("file", apps::SettingsPath(data_dir, app));
  add("file", secrets::SetPath(data_dir, app));
  add("file", secrets::SetPath(data_dir, app) + ".lock");
  add("file", pipeline::BuildLogPath(data_dir, app, samples.sha));
  add("file", pipeline::BuildMetaPath(data_dir, app, samples.sha));
  add("file", base::JoinPath(data_dir,
                             "queue/" + pipeline::QueueFileName(samples.queued_at, app) + ".json"));
  add("file", cron::LogPath(data_dir, app, samples.job));
  add("file", backup::DumpPath(data_dir, broker::DatabaseName(app)));
  if (auto cert = certs::FileBase(app); cert) {
    add("file", base::JoinPath(data_dir, "certs/" + *cert + ".crt"));
    add("file", base::JoinPath(data_dir, "certs/" + *cert + ".key"));
  }
  return out;
}

std::vector<NameClash> NameClashes(const std::string& data_dir, const state::Config& cfg,
                                   const std::vector<std::string>& apps) {
  std::vector<NameClash> out;
  std::map<DerivedName, std::string> owner;  // the first app that takes each name
  for (const auto& app : apps) {
    for (auto& name : DerivedNames(data_dir, cfg, app)) {
      auto [it, fresh] = owner.emplace(name, app);
      if (!fresh && it->second != app) {
        out.push_back(NameClash{.first = it->second, .second = app, .shared = name});
      }
    }
  }
  // A custom host is the app's own choice, and two apps may list the same one; it must not be
  // another app's own host, nor the apps domain.
  auto table = domains::All(data_dir);
  if (!table) return out;
  for (const auto& [app, list] : *table) {
    for (const auto& d : list) {
      const DerivedName as_host{.kind = "dns name", .name = d.Host};
      if (d.Host == cfg.AppsDomain) {
        out.push_back(NameClash{.first = app, .second = "", .shared = as_host});
        continue;
      }
      if (auto it = owner.find(as_host); it != owner.end() && it->second != app) {
        out.push_back(NameClash{.first = it->second, .second = app, .shared = as_host});
      }
    }
  }
  return out;
}

}  // namespace stavelin::cmd
