#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/http_server.h"
#include "internal/base/error.h"
#include "internal/base/tasks.h"
#include "internal/nodes/ops.h"
#include "internal/nodes/provision.h"
#include "internal/uptime/uptime.h"

// The daemon's authenticated JSON API under /api/, and the dashboard at every other path.
namespace stavelin::api {

class Request;
class SharedRuns;
struct domainEntry;
struct NodeState;
class RateLog;
struct runKind;

// RouteInfo is one entry of the route table: the method and the path pattern it answers.
struct RouteInfo {
  std::string method;
  std::string pattern;
};

// Server is the API's state; every route handler is one of its methods.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::string data_dir, std::string token);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Handler is the whole API and dashboard: security headers on every reply, an audit entry
  // for every change under /api/, the route table behind the bearer token, and the dashboard
  // for whatever no route claims. The router is built once, here.
  [[nodiscard]] HttpHandler Handler();

  // Routes lists the route table in the order it is matched, with each pattern as registered
  // ("/api/apps/{app}"); the dashboard that takes every other path is no entry of it.
  [[nodiscard]] std::vector<RouteInfo> Routes() const;

  // SetDashboard replaces the handler of the paths that no route claims (no token there).
  void SetDashboard(HttpHandler dashboard);

  using ProbeFunc = std::function<uptime::ProbeResult(const std::string& url)>;
  // SetProbe replaces the probe of the domain view (uptime::Probe), for tests.
  void SetProbe(ProbeFunc probe);

  // Options are the waits and the clock of the node handlers; tests shorten and set them.
  struct Options {
    nodes::OpsOptions Ops;              // rescale, power and package updates
    nodes::ProvisionOptions Provision;  // new cloud servers
    // The clock that ages the cloud caches.
    std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;
    // One node list waits at most this long for the cloud, however many addresses it looks up.
    std::chrono::milliseconds ControlTypeLimit{10000};
  };
  // SetOptions replaces the options; call it before serving.
  void SetOptions(Options opts);

  // WaitTasks waits at most limit until no background task of this server (rescale, update,
  // provisioning, backup runs and drills) runs; false when one still runs.
  [[nodiscard]] bool WaitTasks(std::chrono::milliseconds limit);

 private:
  struct Router;
  friend struct Router;

  void listApps(Request& r);
  void createApp(Request& r);
  void deleteApp(Request& r);
  void rollbackApp(Request& r);
  void restartApp(Request& r);
  void runCommand(Request& r);
  void listJobs(Request& r);
  void addJob(Request& r);
  void removeJob(Request& r);
  void getJobLog(Request& r);
  void getCert(Request& r);
  void addCert(Request& r);
  void removeCert(Request& r);
  void listCerts(Request& r);
  void getEnv(Request& r);
  void appDisk(Request& r);
  void setEnv(Request& r);
  void unsetEnv(Request& r);
  void provisionService(Request& r);
  void getAppConfig(Request& r);
  void setAppConfig(Request& r);
  void removeService(Request& r);
  void listDomains(Request& r);
  void probeDomains(Request& r);
  void listAppDomains(Request& r);
  void addAppDomain(Request& r);
  void setDomainProxy(Request& r);
  void removeAppDomain(Request& r);
  void getLogs(Request& r);
  void getDeploys(Request& r);
  void getRuntimeLogs(Request& r);
  void listKeys(Request& r);
  void addKey(Request& r);
  void removeKey(Request& r);
  void listNodes(Request& r);
  void removeDNS(Request& r);
  void setDNS(Request& r);
  void addNode(Request& r);
  void provisionNode(Request& r);
  void getProvisionLog(Request& r);
  void scaleNode(Request& r);
  void updateNode(Request& r);
  void rebootNode(Request& r);
  void dockerPruneNode(Request& r);
  void powerNode(Request& r);
  void rebootRequired(Request& r);
  void nodesStatus(Request& r);
  void nodeTypes(Request& r);
  void removeNode(Request& r);
  void getConfig(Request& r);
  void setConfig(Request& r);
  void getStatus(Request& r);
  void probeApps(Request& r);
  void uptimeSummary(Request& r);
  void getMetrics(Request& r);
  void getAudit(Request& r);
  void getSnapshots(Request& r);
  void backupNow(Request& r);
  void backupVerifyNow(Request& r);
  void backupRestore(Request& r);
  void backupSwap(Request& r);
  void backupDropDB(Request& r);
  void listDumps(Request& r);
  void backupCoverage(Request& r);
  void listScratchDBs(Request& r);
  void getVerifyLog(Request& r);
  void backupVerifyPitr(Request& r);
  void getVerifyPitrLog(Request& r);
  void getBackupLog(Request& r);

  // validApp answers 400 "invalid app name" and returns false unless the request's app path
  // value passes the app-name rule.
  [[nodiscard]] bool validApp(Request& r) const;
  // knownApp is validApp, and then answers 404 "no such app %q" and returns false unless the
  // app's repository is there.
  [[nodiscard]] bool knownApp(Request& r) const;
  // allDomains is every host the ingress routes, with its app, kind and certificate word.
  [[nodiscard]] base::Result<std::vector<domainEntry>> allDomains() const;
  // tlsEnabled: apps are served with ACME certificates (acmeEmail and a Cloudflare token).
  [[nodiscard]] base::Result<bool> tlsEnabled() const;

  // controlTypes is the cloud server type of each address ("" when unknown), from the cache or
  // from the cloud within one deadline for all of them; no lock is held across the cloud call.
  [[nodiscard]] std::map<std::string, std::string> controlTypes(
      const std::vector<std::string>& addresses);
  // startBackupRun starts a backup run or drill in the background under the run lock, its log
  // emptied first, and answers 202; 409 while another run, drill or restore holds the lock.
  void startBackupRun(Request& r, const runKind& kind);
  // startTask runs work in a task of the server's own that outlives the request; WaitTasks
  // counts it, and the server waits for it when it goes.
  void startTask(std::function<void()> work);

  void serve(Exchange& ex, const Router& router);

  const std::string data_dir_;
  const std::string token_;
  // Guards prov_running_: one node provisioning run at a time.
  std::mutex prov_mu_;
  bool prov_running_ = false;
  // Set before serving; read by every request.
  HttpHandler dashboard_;
  ProbeFunc probe_ = uptime::Probe;
  // Set before serving, like dashboard_.
  Options opts_;
  // The cloud caches and the nodes under rescale or update; each part has its own mutex
  // (api_internal.h).
  std::unique_ptr<NodeState> node_state_;
  // The bound on the runtime logs' docker runs, which stream and so take turns one by one.
  std::shared_ptr<SharedRuns> runtime_log_runs_;
  // Counts the changes asked for without a valid token, which the audit log does not keep.
  std::unique_ptr<RateLog> refused_changes_;
  // The background tasks (startTask). Last, so that the server waits for them before anything
  // they use goes.
  base::OwnedTasks tasks_;
};

// New makes the API's state for a data directory (used as given) and its token.
[[nodiscard]] std::shared_ptr<Server> New(const std::string& data_dir, const std::string& token);

// EnsureToken returns the API token, API_TOKEN of the reserved secret set, making and storing
// 48 random lowercase hex digits the first time.
[[nodiscard]] base::Result<std::string> EnsureToken(const std::string& data_dir);

}  // namespace stavelin::api
