#include "internal/dl/dl.h"

#include <algorithm>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/deploy/deployer.h"
#include "internal/deploy/system_container.h"
#include "internal/domains/domains.h"

namespace stavelin::dl {

std::string routerName(const std::string& app, const std::string& host) {
  // One name per app and host, never another's: an app name holds no "_", so the first one
  // ends it, and a host (lower-case letters, digits, hyphens and dots) keeps its hyphens with
  // each dot made "_". Hyphens alone would make app shop with dl.example.com and app shop-dl
  // with example.com one router, and one of the two hosts would lose its route.
  std::string r = app + "_" + host;
  for (char& c : r) {
    if (c == '.') c = '_';
  }
  return r;
}

Site runArgs(const std::map<std::string, std::vector<std::string>>& hosts,
             const std::string& key_id, const std::string& secret, const std::string& endpoint,
             bool tls) {
  constexpr std::string_view kServiceLabel = "stavelin.service=dl";
  Site site;
  site.Secrets = {{"RCLONE_CONFIG_GARAGE_ACCESS_KEY_ID", key_id},
                  {"RCLONE_CONFIG_GARAGE_SECRET_ACCESS_KEY", secret}};
  const std::vector<std::pair<std::string, std::string>> env = {
      {"RCLONE_CONFIG_GARAGE_TYPE", "s3"},
      {"RCLONE_CONFIG_GARAGE_PROVIDER", "Other"},
      {"RCLONE_CONFIG_GARAGE_ACCESS_KEY_ID", ""},
      {"RCLONE_CONFIG_GARAGE_SECRET_ACCESS_KEY", ""},
      {"RCLONE_CONFIG_GARAGE_ENDPOINT", endpoint},
      {"RCLONE_CONFIG_GARAGE_REGION", "garage"},
      {"RCLONE_CONFIG_GARAGE_NO_CHECK_BUCKET", "true"}};
  std::vector<std::string> env_words;
  for (const auto& [k, v] : env) {
    // The two keys are named only: their values reach the container from docker's environment.
    env_words.insert(env_words.end(), {"-e", site.Secrets.contains(k) ? k : k + "=" + v});
  }
  std::vector<std::string> a = deploy::ManagedRunArgs(kContainer, deploy::kSharedNetwork,
                                                      {std::string(kServiceLabel)}, env_words);
  // The fingerprint's label goes right after stavelin.service=dl, once it is known.
  const auto label_at = std::ranges::find(a, kServiceLabel) - a.begin() + 1;

  // One rclone server per app, rooted at the app's bucket: a request path, however it is
  // written ("..", "%2e%2e", "%2f"), is resolved inside that root and never in another bucket.
  std::string script;
  int port = kFirstPort;
  for (const auto& [app, list] : hosts) {
    for (const auto& host : list) {
      const std::string r = routerName(app, host);
      const std::vector<std::string> labels = {
          "traefik.enable=true", fmt::format("traefik.http.routers.{}.rule=Host(`{}`)", r, host),
          fmt::format("traefik.http.routers.{}.entrypoints={}", r, tls ? "websecure" : "web"),
          fmt::format("traefik.http.services.{}.loadbalancer.server.port={}", r, port),
          fmt::format("traefik.http.routers.{}.service={}", r, r)};
      for (const auto& l : labels) a.insert(a.end(), {"--label", l});
      if (tls)
        a.insert(a.end(),
                 {"--label", fmt::format("traefik.http.routers.{}.tls.certresolver=le", r)});
    }
    // A server that stops is started again, so one app's failure never takes the others down.
    script += fmt::format(
        "(while :; do rclone serve http {} --addr :{} --read-only --dir-cache-time 10s; sleep 2; "
        "done) &\n",
        base::ShellQuote("garage:" + app), port);
    ++port;
  }
  script += "wait\n";
  a.insert(a.end(), {"--entrypoint", "sh", kImage, "-c", script});

  // The fingerprint covers the arguments and the secret values, so a new key makes a new container.
  std::string text = base::Join(a, std::string(1, '\0'));
  for (const auto& [k, v] : site.Secrets) text += std::string(1, '\0') + k + "=" + v;
  site.ConfigSHA = deploy::Fingerprint(text);
  a.insert(a.begin() + label_at, {"--label", deploy::ConfigSHALabel(site.ConfigSHA)});
  site.RunArgs = std::move(a);
  return site;
}

base::Result<std::string> garageEndpoint(const std::string& data_dir,
                                         const secrets::Reserved& reserved) {
  if (!reserved.GarageEndpointOverride.empty()) return reserved.GarageEndpointOverride;
  auto b = broker::NewBroker(data_dir);
  if (!b) return std::unexpected(b.error());
  return b->GarageEndpoint();
}

base::Result<> Ensure(const std::string& data_dir, bool tls) {
  auto hosts = domains::AllDownload(data_dir);
  if (!hosts) return std::unexpected(hosts.error());
  const deploy::Deployer control;
  if (hosts->empty()) {
    // Nothing to serve; a container that is already gone is the same outcome.
    (void)deploy::Succeeds(control.Docker({"rm", "-f", kContainer}));
    return base::Ok();
  }
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) return std::unexpected(reserved.error());
  if (reserved->GarageBackupKeyID.empty() || reserved->GarageBackupSecretKey.empty()) {
    return base::Fail("no garage backup key — provision an s3 bucket first");
  }
  auto endpoint = garageEndpoint(data_dir, *reserved);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (auto net = deploy::EnsureNetwork(); !net) return net;
  Site site =
      runArgs(*hosts, reserved->GarageBackupKeyID, reserved->GarageBackupSecretKey, *endpoint, tls);
  auto ensured =
      deploy::EnsureSystemContainer(control, deploy::SystemContainer{.Name = kContainer,
                                                                     .Role = kContainer,
                                                                     .ConfigSHA = site.ConfigSHA,
                                                                     .RunArgs = site.RunArgs,
                                                                     .Secrets = site.Secrets});
  if (!ensured) return std::unexpected(ensured.error());
  return base::Ok();
}

}  // namespace stavelin::dl
