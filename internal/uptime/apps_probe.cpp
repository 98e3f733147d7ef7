#include <mutex>
#include <thread>

#include "internal/apps/lifecycle.h"
#include "internal/domains/domains.h"
#include "internal/state/config.h"
#include "internal/uptime/uptime_internal.h"

namespace stavelin::uptime {

ProbeResult probeApp(const std::string& data_dir, const std::string& scheme, const apps::Info& app,
                     const ProbeOptions& opts) {
  std::vector<std::string> hosts{app.URL};
  if (auto custom = domains::AppHosts(data_dir, app.Name)) {
    hosts.insert(hosts.end(), custom->begin(), custom->end());
  }
  std::vector<ProbeResult> results(hosts.size());
  {
    std::vector<std::jthread> probes;
    for (size_t i = 0; i < hosts.size(); ++i) {
      probes.emplace_back(
          [&, i] { results[i] = probeWith(fmt::format("{}://{}", scheme, hosts[i]), opts); });
    }
  }  // every probe has ended here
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

std::optional<std::map<std::string, ProbeResult>> probeAllWith(const std::string& data_dir,
                                                               const ProbeOptions& opts) {
  auto list = apps::List(data_dir);
  if (!list) return std::nullopt;
  // A configuration that cannot be read leaves the defaults, which probe over http.
  const std::string scheme = state::LoadConfig(data_dir).value.ACMEEmail.empty() ? "http" : "https";
  std::map<std::string, ProbeResult> table;
  // Guards table.
  std::mutex mu;
  {
    std::vector<std::jthread> probes;
    for (const apps::Info& app : *list) {
      if (app.Status != "running" || app.System || app.Kind == "worker") continue;
      probes.emplace_back([&, app] {
        ProbeResult r = probeApp(data_dir, scheme, app, opts);
        std::lock_guard lock(mu);
        table[app.Name] = std::move(r);
      });
    }
  }  // every probe has ended here
  return table;
}

std::optional<std::map<std::string, ProbeResult>> ProbeAll(const std::string& data_dir) {
  return probeAllWith(data_dir, ProbeOptions{});
}

}  // namespace stavelin::uptime
