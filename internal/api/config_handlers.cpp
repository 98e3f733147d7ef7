// The handlers of the system configuration, the control node's status, metrics, live probes,
// the uptime summary and the audit log.

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/api_internal.h"
#include "internal/api/server.h"
#include "internal/audit/audit.h"
#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/broker/broker.h"
#include "internal/deploy/deployer.h"
#include "internal/metrics/metrics.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"
#include "internal/uptime/uptime.h"

namespace stavelin::api {

namespace {

using base::json::Field;
using base::json::Fields;
using base::json::Ordered;

// Each key counts when present, also with an empty value.
struct configBody {
  std::optional<std::string> AppsDomain;
  std::optional<std::string> ACMEEmail;
  std::optional<std::string> DefaultNode;
  std::optional<int> BackupHour;
};
const auto& JSONFields(const configBody*) {
  static const Fields t("api.configBody", Field{"appsDomain", &configBody::AppsDomain},
                        Field{"acmeEmail", &configBody::ACMEEmail},
                        Field{"defaultNode", &configBody::DefaultNode},
                        Field{"backupHour", &configBody::BackupHour});
  return t;
}

constexpr int kMetricsLimit = 720;
constexpr int kAuditLimit = 200;
constexpr int kUptimeDays = 30;

// ConfigHandlers answer the routes of the configuration, the status and the monitors.
class ConfigHandlers {
 public:
  explicit ConfigHandlers(Shared& shared) : data_dir_(shared.data_dir) {}

  void getConfig(Request& r);
  void setConfig(Request& r);
  void getStatus(Request& r);
  void getMetrics(Request& r);
  void probeApps(Request& r);
  void uptimeSummary(Request& r);

 private:
  const std::string data_dir_;
};

// AuditHandlers answer the route of the audit log.
class AuditHandlers {
 public:
  explicit AuditHandlers(Shared& shared) : data_dir_(shared.data_dir), opts_(shared.opts) {}

  void getAudit(Request& r);

 private:
  // An answer with the state of the log it was made from. Kept for as long as the log stays
  // so, it costs a look at the log where a new one decodes and writes every record again.
  struct Kept {
    audit::Stamp stamp;
    std::shared_ptr<const std::string> body;
  };

  const std::string data_dir_;
  const Server::Options& opts_;
  std::mutex mu_;
  std::optional<Kept> kept_;
};

// unknownList is a container list that could not be read: one row without a name whose status,
// "unknown (<why>)", says so. An empty list would read as every container gone.
Ordered unknownList(std::string status) {
  Ordered row = Ordered::object();
  row["name"] = "";
  row["status"] = std::move(status);
  return Ordered::array({std::move(row)});
}

}  // namespace

Ordered containerRow(std::string_view line, const std::map<std::string, metrics::StatKV>& stats) {
  std::vector<std::string> fields;
  while (fields.size() < 2) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields.emplace_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.emplace_back(line);
  Ordered o = Ordered::object();
  o["name"] = fields[0];
  o["status"] = fields.size() > 1 ? fields[1] : "";
  if (fields.size() > 2) o["image"] = fields[2];
  if (auto it = stats.find(fields[0]); it != stats.end()) {
    o["cpu"] = it->second.CPU;
    o["mem"] = it->second.Usage;
  }
  return o;
}

void ConfigHandlers::getConfig(Request& r) {
  auto cfg = state::LoadConfig(data_dir_);
  if (cfg.error) return jsonError(r.res(), 500, cfg.error->message);
  // Only whether each secret is there; an unreadable store shows none.
  auto reserved = secrets::ReadReserved(data_dir_);
  const secrets::Reserved s = reserved ? *reserved : secrets::Reserved{};
  Ordered flags = Ordered::object();
  flags["cfToken"] = !s.CFAPIToken.empty();
  flags["restic"] = !s.ResticRepository.empty() && !s.ResticPassword.empty();
  flags["s3mirror"] = !s.S3MirrorEndpoint.empty();
  flags["garageBackupKey"] = !s.GarageBackupKeyID.empty();
  const state::Config& c = cfg.value;
  Ordered o = Ordered::object();
  o["appsDomain"] = c.AppsDomain;
  o["acmeEmail"] = c.ACMEEmail;
  o["httpPort"] = c.HTTPPort;
  o["httpsPort"] = c.HTTPSPort;
  o["backupHour"] = c.BackupHour;
  o["dataNode"] = c.DataNode;
  o["defaultNode"] = c.DefaultNode;
  o["secrets"] = std::move(flags);
  writeJSON(r.res(), 200, o);
}

void ConfigHandlers::setConfig(Request& r) {
  auto cfg = state::LoadConfig(data_dir_);
  if (cfg.error) return jsonError(r.res(), 500, cfg.error->message);
  configBody b;
  if (!decodeJSON(r, b)) return jsonError(r.res(), 400, "invalid JSON");
  state::Config c = cfg.value;
  // Both end up in ingress rules, container labels, DNS names and the ACME account: each takes
  // the one check that every writer of config.json applies.
  if (b.AppsDomain) {
    if (auto ok = state::CheckAppsDomain(*b.AppsDomain); !ok)
      return jsonError(r.res(), 400, ok.error().message);
    c.AppsDomain = state::AppsDomainOf(*b.AppsDomain);
  }
  if (b.ACMEEmail) {
    if (auto ok = state::CheckACMEEmail(*b.ACMEEmail); !ok)
      return jsonError(r.res(), 400, ok.error().message);
    c.ACMEEmail = *b.ACMEEmail;
  }
  if (b.DefaultNode) {
    if (!b.DefaultNode->empty()) {
      auto found = state::FindNode(data_dir_, *b.DefaultNode);
      if (!found) return jsonError(r.res(), 500, found.error().message);
      if (!*found) return jsonError(r.res(), 400, "defaultNode is not a registered node");
    }
    c.DefaultNode = *b.DefaultNode;
  }
  if (b.BackupHour) {
    if (*b.BackupHour < -1 || *b.BackupHour > 23)
      return jsonError(r.res(), 400, "backupHour must be 0-23 or -1");
    c.BackupHour = *b.BackupHour;
  }
  if (auto saved = state::SaveConfig(data_dir_, c); !saved)
    return jsonError(r.res(), 500, saved.error().message);
  writeStatus(r.res(), 200, "saved — restart the daemon to apply");
}

void ConfigHandlers::getStatus(Request& r) {
  // The looks are made side by side, each with a quick look's deadline: an engine that hangs,
  // here or on the data node, holds the answer one look's limit, never the sum of them.
  base::Outcome ps;
  std::map<std::string, metrics::StatKV> stats;
  Ordered services;
  Ordered fleet;
  // One broker for both lists; when it cannot be made both are null.
  const auto brk = broker::NewBroker(data_dir_);
  {
    std::vector<std::jthread> looks;
    looks.emplace_back([&] {
      ps = base::Run(
          base::Command{.argv = {"docker", "ps", "-a", "--filter", "label=stavelin.managed=true",
                                 "--format", "{{.Names}}\t{{.Status}}\t{{.Image}}"},
                        .new_process_group = true});
    });
    looks.emplace_back([&] { stats = metrics::Stats(base::DefaultDeadline()); });
    if (brk) {
      looks.emplace_back([&] {
        services = Ordered::array();
        for (const auto& s : brk->ServiceStatuses()) services.push_back(base::json::ToJSON(s));
      });
      looks.emplace_back([&] {
        auto rows = brk->FleetContainers();
        if (!rows) {
          fleet = unknownList(rows.error().message);  // the node's list is unknown, and why
          return;
        }
        fleet = Ordered::array();
        for (const auto& row : *rows) fleet.push_back(Ordered(row));
      });
    }
  }  // every look has ended here
  Ordered containers = Ordered::array();
  if (ps.ok()) {
    for (const auto& line : base::Split(ps.out, "\n")) {
      const auto t = base::TrimSpace(line);
      if (!t.empty()) containers.push_back(containerRow(t, stats));
    }
  } else {
    // The engine did not answer: its containers are unknown, as the data node's are when that
    // node does not answer, never all gone.
    containers = unknownList(fmt::format("unknown ({})", deploy::Reason(ps)));
  }
  // The configuration's defaults name the apps domain when it cannot be read.
  auto cfg = state::LoadConfig(data_dir_);
  Ordered o = Ordered::object();
  o["containers"] = std::move(containers);
  o["docker"] = ps.ok();
  o["appsDomain"] = cfg.value.AppsDomain;
  o["dataServices"] = std::move(services);
  o["fleet"] = std::move(fleet);
  writeJSON(r.res(), 200, o);
}

void ConfigHandlers::getMetrics(Request& r) {
  auto samples = metrics::Read(data_dir_, kMetricsLimit);
  if (!samples) return jsonError(r.res(), 500, samples.error().message);
  Ordered list = Ordered::array();
  for (const auto& s : *samples) list.push_back(base::json::ToJSON(s));
  writeJSON(r.res(), 200, list);
}

void ConfigHandlers::probeApps(Request& r) {
  auto results = uptime::ProbeAll(data_dir_);
  if (!results) return writeJSON(r.res(), 200, Ordered());
  Ordered o = Ordered::object();
  for (const auto& [app, res] : *results) o[app] = base::json::ToJSON(res);
  writeJSON(r.res(), 200, o);
}

void ConfigHandlers::uptimeSummary(Request& r) {
  auto summary = uptime::Summary(data_dir_, kUptimeDays);
  if (!summary) return jsonError(r.res(), 500, summary.error().message);
  Ordered list = Ordered::array();
  for (const auto& s : *summary) list.push_back(base::json::ToJSON(s));
  writeJSON(r.res(), 200, list);
}

void AuditHandlers::getAudit(Request& r) {
  std::optional<Kept> kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  auto newest = audit::ReadNewest(
      data_dir_, kAuditLimit, kept ? std::optional(kept->stamp) : std::nullopt, opts_.audit_settle);
  if (!newest) return jsonError(r.res(), 500, newest.error().message);
  if (newest->unchanged) {
    r.res().status = 200;
    r.res().set_content(*kept->body, "application/json");
    return;
  }
  Ordered list = Ordered::array();
  for (const auto& e : newest->entries) list.push_back(audit::EntryToJSON(e));
  writeJSON(r.res(), 200, list);
  if (!newest->stamp) return;
  std::lock_guard lock(mu_);
  kept_ = Kept{.stamp = *newest->stamp, .body = std::make_shared<const std::string>(r.res().body)};
}

void addConfigRoutes(RouteTable& routes, Shared& shared) {
  auto h = std::make_shared<ConfigHandlers>(shared);
  routes.Add("GET", "/api/config", h, &ConfigHandlers::getConfig);
  routes.Add("POST", "/api/config", h, &ConfigHandlers::setConfig);
  routes.Inspect("GET", "/api/status", h, &ConfigHandlers::getStatus);
  routes.Inspect("GET", "/api/probe", h, &ConfigHandlers::probeApps);
  routes.Add("GET", "/api/uptime/summary", h, &ConfigHandlers::uptimeSummary);
  routes.Add("GET", "/api/metrics", h, &ConfigHandlers::getMetrics);
}

void addAuditRoutes(RouteTable& routes, Shared& shared) {
  auto h = std::make_shared<AuditHandlers>(shared);
  routes.Add("GET", "/api/audit", h, &AuditHandlers::getAudit);
}

}  // namespace stavelin::api
