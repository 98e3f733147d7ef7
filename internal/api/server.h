#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/base/error.h"
#include "internal/httpd/server.h"
#include "internal/nodes/ops.h"
#include "internal/nodes/provision.h"
#include "internal/uptime/uptime.h"

namespace stavelin::base {
class RateLog;
}

// The daemon's authenticated JSON API under /api/, and the dashboard at every other path.
namespace stavelin::api {

class RouteTable;
struct RequestTarget;
struct Shared;

// RouteInfo is one entry of the route table: the method and the path pattern it answers.
struct RouteInfo {
  std::string method;
  std::string pattern;
};

// Server is the API's state: the route table, whose handlers each area of the API adds, and
// what they share.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::string data_dir, std::string token);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Handler is the whole API and dashboard: security headers on every reply, an audit entry
  // for every change under /api/, the route table behind the bearer token, and the dashboard
  // for whatever no route claims. The route table is built once, with the server.
  [[nodiscard]] httpd::Handler Handler();

  // Routes lists the route table in the order it is matched, with each pattern as registered
  // ("/api/apps/{app}"); the dashboard that takes every other path is no entry of it.
  [[nodiscard]] std::vector<RouteInfo> Routes() const;

  // SetDashboard replaces the handler of the paths that no route claims (no token there).
  void SetDashboard(httpd::Handler dashboard);

  using ProbeFunc = std::function<uptime::ProbeResult(const std::string& url)>;
  // SetProbe replaces the probe of the domain view (uptime::Probe), for tests.
  void SetProbe(ProbeFunc probe);

  // Options are the waits and the clock of the node handlers; tests shorten and set them.
  struct Options {
    nodes::OpsOptions ops;              // rescale, power and package updates
    nodes::ProvisionOptions provision;  // new cloud servers
    // The clock that ages the cloud caches.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // One node list waits at most this long for the cloud, however many addresses it looks up.
    std::chrono::milliseconds control_type_limit{10000};
    // The audit log's answer is made once for each state of the log, when that state is older
    // than this (audit::kSettle, which tests shorten).
    std::chrono::nanoseconds audit_settle = audit::kSettle;
  };
  // SetOptions replaces the options; call it before serving.
  void SetOptions(Options opts);

  // WaitTasks waits at most limit until no background task of this server (rescale, update,
  // provisioning, backup runs and drills, the text of a streamed reply) runs; false when one
  // still runs.
  [[nodiscard]] bool WaitTasks(std::chrono::milliseconds limit);

 private:
  // serve answers one request: the security headers, the route or the dashboard, and the
  // record of a change.
  void serve(httpd::Exchange& ex);
  void route(httpd::Exchange& ex, const RequestTarget& target, bool signed_in);
  // recordChange appends the audit entry of a change under /api/ once it has been answered, or
  // counts it in the daemon's log when it carried no valid token.
  void recordChange(const httpd::Exchange& ex, const std::string& path, bool signed_in);

  const std::string data_dir_;
  const std::string token_;
  // Set before serving; read by every request.
  httpd::Handler dashboard_;
  // Counts the changes asked for without a valid token, which the audit log does not keep.
  std::unique_ptr<base::RateLog> refused_changes_;
  // The routes with the handlers of every area (api_internal.h), made with the server.
  std::unique_ptr<RouteTable> routes_;
  // What the handlers share, their background tasks among it. Last, so that those tasks have
  // ended before the handlers they run in go.
  std::unique_ptr<Shared> shared_;
};

// SecurityHeaders are the fields that every reply of the API carries: the Handler sets them on
// each reply it makes, and the HTTP server that serves the Handler is given them for the
// replies that it makes itself (httpd::Server::Listen), its refusals among them.
[[nodiscard]] const httpd::HeaderList& SecurityHeaders();

// New makes the API's state for a data directory (used as given) and its token.
[[nodiscard]] std::shared_ptr<Server> New(const std::string& data_dir, const std::string& token);

// EnsureToken returns the API token, API_TOKEN of the reserved secret set, making and storing
// 48 random lowercase hex digits the first time.
[[nodiscard]] base::Result<std::string> EnsureToken(const std::string& data_dir);

}  // namespace stavelin::api
