#include <algorithm>

#include "internal/apps/lifecycle.h"
#include "internal/base/log.h"
#include "internal/domains/domains.h"
#include "internal/state/config.h"
#include "internal/uptime/uptime_internal.h"

namespace stavelin::uptime {

namespace {

// hostsOf is what an app is probed at: its own address, then its custom hosts of kind "app" in
// the table's order (none when the table could not be read).
std::vector<std::string> hostsOf(const apps::Info& app, const domains::Table* table) {
  std::vector<std::string> hosts{app.URL};
  if (table == nullptr) return hosts;
  if (auto it = table->find(app.Name); it != table->end()) {
    for (const auto& d : it->second) {
      if (d.Kind == "app") hosts.push_back(d.Host);
    }
  }
  return hosts;
}

// aggregate makes one result of an app's hosts: ok only when every host is, with the slowest
// time; the first failed host gives status and error; all ok, the app's own address gives both.
ProbeResult aggregate(const std::vector<std::string>& hosts, const ProbeResult* results) {
  ProbeResult agg{.OK = true, .Ms = 0};
  for (size_t i = 0; i < hosts.size(); ++i) {
    const ProbeResult& r = results[i];
    agg.Ms = std::max(agg.Ms, r.Ms);
    if (r.OK) continue;
    if (agg.OK) {
      agg.Status = r.Status;
      agg.Error = r.Error;
    }
    agg.OK = false;
    agg.FailedHosts.push_back(hosts[i]);
  }
  if (agg.OK) {
    agg.Status = results[0].Status;
    agg.Ms = results[0].Ms;
  }
  return agg;
}

std::vector<std::string> urlsOf(const std::string& scheme, const std::vector<std::string>& hosts) {
  std::vector<std::string> urls;
  for (const auto& h : hosts) urls.push_back(fmt::format("{}://{}", scheme, h));
  return urls;
}

}  // namespace

ProbeResult probeApp(const std::string& data_dir, const std::string& scheme, const apps::Info& app,
                     const ProbeOptions& opts) {
  auto table = domains::All(data_dir);
  const auto hosts = hostsOf(app, table ? &*table : nullptr);
  const auto results = probeEach(urlsOf(scheme, hosts), opts);
  return aggregate(hosts, results.data());
}

std::optional<std::map<std::string, ProbeResult>> probeAllWith(const std::string& data_dir,
                                                               const ProbeOptions& opts) {
  auto list = apps::List(data_dir);
  if (!list) return std::nullopt;
  // A configuration that cannot be read leaves the defaults, which probe over http.
  const std::string scheme = state::LoadConfig(data_dir).value.ACMEEmail.empty() ? "http" : "https";
  auto table = domains::All(data_dir);
  // Every host of every probed app in one go; each app's hosts are a run of the list.
  struct probed {
    const apps::Info* app;
    std::vector<std::string> hosts;
    size_t first;
  };
  std::vector<probed> todo;
  std::vector<std::string> urls;
  for (const apps::Info& app : *list) {
    if (app.System || app.Kind == "worker") continue;
    // An app whose node could not say how its container is (a node that does not answer) is
    // probed all the same: left out, it would drop from the history and from alerting just
    // when its node is in trouble.
    const bool unknown = apps::StatusUnknown(app.Status);
    if (app.Status != "running" && !unknown) continue;
    if (unknown) base::Logf("uptime: {}: container state {}", app.Name, app.Status);
    probed p{.app = &app, .hosts = hostsOf(app, table ? &*table : nullptr), .first = urls.size()};
    for (auto& u : urlsOf(scheme, p.hosts)) urls.push_back(std::move(u));
    todo.push_back(std::move(p));
  }
  const auto results = probeEach(urls, opts);
  std::map<std::string, ProbeResult> out;
  for (const probed& p : todo) {
    ProbeResult r = aggregate(p.hosts, results.data() + p.first);
    if (apps::StatusUnknown(p.app->Status) && !r.OK) {
      const std::string why = r.Error.empty() ? fmt::format("http {}", r.Status) : r.Error;
      r.Error = fmt::format("{} (container state {})", why, p.app->Status);
    }
    out[p.app->Name] = std::move(r);
  }
  return out;
}

std::optional<std::map<std::string, ProbeResult>> ProbeAll(const std::string& data_dir) {
  return probeAllWith(data_dir, ProbeOptions{});
}

}  // namespace stavelin::uptime
