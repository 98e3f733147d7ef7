#include <mutex>
#include <thread>

#include "internal/apps/lifecycle.h"
#include "internal/base/log.h"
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
      if (app.System || app.Kind == "worker") continue;
      // An app whose node could not say how its container is (a node that does not answer) is
      // probed all the same: left out, it would drop from the history and from alerting just
      // when its node is in trouble.
      const bool unknown = apps::StatusUnknown(app.Status);
      if (app.Status != "running" && !unknown) continue;
      if (unknown) base::Logf("uptime: {}: container state {}", app.Name, app.Status);
      probes.emplace_back([&, app, unknown] {
        ProbeResult r = probeApp(data_dir, scheme, app, opts);
        if (unknown && !r.OK) {
          const std::string why = r.Error.empty() ? fmt::format("http {}", r.Status) : r.Error;
          r.Error = fmt::format("{} (container state {})", why, app.Status);
        }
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
