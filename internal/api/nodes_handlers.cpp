// The handlers of the node fleet (list, registration, rescale, updates, reboots, power, prune,
// health, the cloud catalogue, provisioning) and of single Cloudflare DNS records.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/api_internal.h"
#include "internal/api/server.h"
#include "internal/audit/audit.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/run_log.h"
#include "internal/base/strings.h"
#include "internal/dns/dns.h"
#include "internal/hcloud/context.h"
#include "internal/hcloud/hcloud.h"
#include "internal/nodes/nodes.h"
#include "internal/nodes/ops.h"
#include "internal/nodes/provision.h"
#include "internal/secrets/reserved.h"
#include "internal/state/config.h"
#include "internal/state/nodes.h"

namespace stavelin::api {

namespace {

using base::json::Field;
using base::json::Fields;
using base::json::Ordered;

// A found type is trusted this long; a failed or empty lookup keeps the cloud out of the node
// list for the shorter hold, so an unreachable cloud costs one deadline a minute, not one per
// request.
constexpr auto kTypeFresh = std::chrono::hours(1);
constexpr auto kTypeFailureHold = std::chrono::minutes(1);
// The catalogue and disk price are served from memory for this long after a successful fetch;
// within that window nodeTypes makes no cloud call.
constexpr auto kCatalogueFresh = std::chrono::minutes(10);
// One deadline covers both catalogue calls in nodeTypes, the server types and the disk price,
// since they share one context.
constexpr auto kCatalogueLimit = std::chrono::seconds(15);
// Each DNS removal or update gets its own deadline of this length, starting when the handler calls
// into dns.
constexpr auto kDNSLimit = std::chrono::seconds(30);

// Under the data directory: provisionNode's task writes it and getProvisionLog serves it, so a
// client reads the latest run's progress from here.
constexpr const char* kProvisionLog = "nodes-provision.log";

// The POST /api/nodes body; a Port of 0 becomes 22 in addNode, while the HTTP ports and Reserved
// pass through unchanged and HostKey goes to nodes::Add apart from the node record.
struct addNodeBody {
  std::string Name;
  std::string Address;
  int Port = 0;
  int HTTPPort = 0;
  int HTTPSPort = 0;
  std::string PublicIP;
  std::string HostKey;
  bool Reserved = false;
};
// Maps the JSON keys of the request body onto addNodeBody's members; a key must be spelled as
// given here to fill its member.
const auto& JSONFields(const addNodeBody*) {
  static const Fields t(
      "api.addNodeBody", Field{"name", &addNodeBody::Name}, Field{"address", &addNodeBody::Address},
      Field{"port", &addNodeBody::Port}, Field{"httpPort", &addNodeBody::HTTPPort},
      Field{"httpsPort", &addNodeBody::HTTPSPort}, Field{"publicIP", &addNodeBody::PublicIP},
      Field{"hostKey", &addNodeBody::HostKey}, Field{"reserved", &addNodeBody::Reserved});
  return t;
}

// The rescale body: Type is required (empty gives 400), and Disk defaults to false when the key is
// absent.
struct scaleBody {
  std::string Type;
  bool Disk = false;
};
const auto& JSONFields(const scaleBody*) {
  static const Fields t("api.scaleBody", Field{"type", &scaleBody::Type},
                        Field{"disk", &scaleBody::Disk});
  return t;
}

// Only "on" and "off" pass powerNode's check; any other action, including an empty one, gets 400.
struct powerBody {
  std::string Action;
};
const auto& JSONFields(const powerBody*) {
  static const Fields t("api.powerBody", Field{"action", &powerBody::Action});
  return t;
}

// All of Name, Type and Content must be non-empty; TTL stays 0 when omitted and reaches
// dns::SetRecord as 0.
struct dnsBody {
  std::string Name;
  std::string Type;
  std::string Content;
  int TTL = 0;
};
const auto& JSONFields(const dnsBody*) {
  static const Fields t("api.dnsBody", Field{"name", &dnsBody::Name}, Field{"type", &dnsBody::Type},
                        Field{"content", &dnsBody::Content}, Field{"ttl", &dnsBody::TTL});
  return t;
}

// Only Name is required; provisionNode fills an empty Type with cpx22 and an empty Location with
// fsn1.
struct provisionBody {
  std::string Name;
  std::string Type;
  std::string Location;
};
const auto& JSONFields(const provisionBody*) {
  static const Fields t("api.provisionBody", Field{"name", &provisionBody::Name},
                        Field{"type", &provisionBody::Type},
                        Field{"location", &provisionBody::Location});
  return t;
}

// claimNode claims the node for one rescale or update, which holds the claim until it ends; it
// fails while another one runs, here or in a command of the command line.
base::Result<std::shared_ptr<base::FileLock>> claimNode(const std::string& data_dir,
                                                        const std::string& name) {
  auto lock = nodes::LockMachine(data_dir, name);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Wrapping the lock in a shared_ptr makes the lambdas that capture it copyable, as std::function
  // requires, and keeps the FileLock alive for as long as any copy of the task's function exists.
  return std::make_shared<base::FileLock>(std::move(*lock));
}

// NodeHandlers answer the routes of the node fleet and of single DNS records.
class NodeHandlers {
 public:
  // Keeps references to shared and its options, so both must outlive this object and every task it
  // starts.
  explicit NodeHandlers(Shared& shared)
      : shared_(shared), data_dir_(shared.data_dir), opts_(shared.opts) {}

  void listNodes(Request& r);
  void addNode(Request& r);
  void removeNode(Request& r);
  void scaleNode(Request& r);
  void updateNode(Request& r);
  void rebootNode(Request& r);
  void powerNode(Request& r);
  void dockerPruneNode(Request& r);
  void rebootRequired(Request& r);
  void nodesStatus(Request& r);
  void nodeTypes(Request& r);
  void provisionNode(Request& r);
  void getProvisionLog(Request& r);
  void removeDNS(Request& r);
  void setDNS(Request& r);

 private:
  // The queued work captures this, so the handlers object must outlive every task handed over
  // here.
  void startTask(std::function<void()> work) { shared_.StartTask(std::move(work)); }
  // controlTypes is the cloud server type of each address ("" when unknown), from the cache or
  // from the cloud within one deadline for all of them; no lock is held across the cloud call.
  [[nodiscard]] std::map<std::string, std::string> controlTypes(
      const std::vector<std::string>& addresses);

  Shared& shared_;
  const std::string data_dir_;
  const Server::Options& opts_;
  // The cloud caches and the nodes under rescale or update; each part has its own mutex
  // (api_internal.h).
  std::unique_ptr<NodeState> node_state_ = std::make_unique<NodeState>();
  // Guards prov_running_: one node provisioning run at a time.
  std::mutex prov_mu_;
  bool prov_running_ = false;
};

}  // namespace

std::map<std::string, std::string> NodeHandlers::controlTypes(
    const std::vector<std::string>& addresses) {
  NodeState& st = *node_state_;
  const auto now = opts_.now();
  std::map<std::string, std::string> out;
  std::vector<std::string> todo;
  {
    std::lock_guard lock(st.types_mu);
    for (const auto& ip : addresses) {
      if (ip.empty() || out.contains(ip)) continue;
      const auto& e = st.types[ip];
      out[ip] = e.type;
      // For example, a type found 30 minutes ago is fresh and not asked again; a failure 90
      // seconds ago is past the one-minute hold, so that address is asked again.
      bool fresh = e.found && now - *e.found < kTypeFresh;
      bool held = e.failed && now - *e.failed < kTypeFailureHold;
      if (!fresh && !held && std::find(todo.begin(), todo.end(), ip) == todo.end()) {
        todo.push_back(ip);
      }
    }
  }
  // When everything is fresh or held, no secrets are read and no cloud call is made.
  if (todo.empty()) return out;
  auto reserved = secrets::ReadReserved(data_dir_);
  // Without a readable token nothing is marked failed, so the next request reads the secrets
  // again; the reply holds only cached types.
  if (!reserved || reserved->HcloudToken.empty()) return out;

  // One deadline for the whole list, and the first failure ends the lookups: a cloud that does
  // not answer is asked once per list, not once per address.
  const hcloud::Client cloud{.Token = reserved->HcloudToken};
  const auto ctx = hcloud::Context::WithTimeout(opts_.control_type_limit);
  std::map<std::string, std::string> found;
  for (const auto& ip : todo) {
    auto type = cloud.FindServerTypeByIP(ctx, ip);
    // Addresses after the first failure never reach found, so the loop below marks them failed
    // along with the one that failed.
    if (!type) break;
    found[ip] = *type;
  }
  const auto done = opts_.now();
  // The lock is taken again only after the cloud calls, so another request may have updated these
  // entries meanwhile; this pass overwrites them with its own outcome.
  std::lock_guard lock(st.types_mu);
  for (const auto& ip : todo) {
    auto& e = st.types[ip];
    auto it = found.find(ip);
    // An empty type counts as a failure; e.type then keeps any earlier value, so a stale type is
    // still shown while new lookups are held off.
    if (it != found.end() && !it->second.empty()) {
      e.type = it->second;
      e.found = done;
    } else {
      e.failed = done;
    }
    out[ip] = e.type;
  }
  return out;
}

void NodeHandlers::listNodes(Request& r) {
  auto list = state::LoadNodes(data_dir_);
  if (!list) return jsonError(r.res(), 500, list.error().message);
  // Without a readable configuration the control node has no known address.
  auto cfg = state::LoadConfig(data_dir_);
  // The control node's address comes first; if it is empty, controlTypes skips it and the control
  // row gets no type.
  std::vector<std::string> addresses{cfg.value.PublicIP};
  for (const auto& n : *list) {
    // Only nodes registered without a type are looked up in the cloud.
    if (n.Type.empty()) addresses.push_back(n.PublicIP);
  }
  auto types = controlTypes(addresses);
  auto typeOf = [&](const std::string& ip) {
    auto it = types.find(ip);
    return it == types.end() ? std::string() : it->second;
  };
  Ordered rows = Ordered::array();
  // The control node is not in nodes.json; its row is built here and always leads the list.
  rows.push_back(state::NodeToJSON(state::Node{.Name = nodes::kControl,
                                               .Address = "local",
                                               .PublicIP = cfg.value.PublicIP,
                                               .Type = typeOf(cfg.value.PublicIP)}));
  for (auto n : *list) {
    // Only the reply: nodes.json keeps what was registered.
    if (n.Type.empty() && !n.PublicIP.empty()) n.Type = typeOf(n.PublicIP);
    rows.push_back(state::NodeToJSON(n));
  }
  writeJSON(r.res(), 200, rows);
}

void NodeHandlers::addNode(Request& r) {
  addNodeBody b;
  if (!decodeJSON(r, b) || b.Name.empty() || b.Address.empty()) {
    return jsonError(r.res(), 400,
                     "expected {\"name\": ..., \"address\": \"user@host\", \"port\": 22}");
  }
  // The name is checked before nodes::Add runs, so a bad name gets 400 without touching the node.
  if (auto ok = nodes::CheckName(b.Name); !ok) return jsonError(r.res(), 400, ok.error().message);
  // The host key is scanned and the login probed at the port given; without one that is 22,
  // the port the node is then recorded with.
  const state::Node node{.Name = b.Name,
                         .Address = b.Address,
                         .Port = b.Port == 0 ? 22 : b.Port,
                         .HTTPPort = b.HTTPPort,
                         .HTTPSPort = b.HTTPSPort,
                         .PublicIP = b.PublicIP,
                         .Reserved = b.Reserved};
  if (auto added = nodes::Add(data_dir_, node, b.HostKey); !added) {
    return operationError(r.res(), added.error());
  }
  Ordered o = Ordered::object();
  o["name"] = b.Name;
  writeJSON(r.res(), 201, o);
}

void NodeHandlers::removeNode(Request& r) {
  if (auto removed = state::RemoveNode(data_dir_, r.PathValue("name")); !removed) {
    return operationError(r.res(), removed.error());
  }
  writeStatus(r.res(), 200, "removed");
}

void NodeHandlers::scaleNode(Request& r) {
  scaleBody b;
  if (!decodeJSON(r, b) || b.Type.empty())
    return jsonError(r.res(), 400, "expected {\"type\": \"cpx32\", \"disk\": false}");
  const std::string name = r.PathValue("name");
  // The claim is taken before the task is queued, so a second rescale or update of the same node
  // gets 409 at once rather than failing later in the background.
  auto busy = claimNode(data_dir_, name);
  // Only a lock that cannot be opened carries the system's error code; a busy one does not.
  if (!busy) return jsonError(r.res(), busy.error().code ? 500 : 409, busy.error().message);
  // The claim travels into the task and is held until the task's function object is gone; the
  // request body is copied, not referenced, as the request ends first.
  startTask([this, name, b, busy = *busy] {
    auto done = nodes::Scale(data_dir_, name, b.Type, b.Disk, opts_.ops);
    if (!done) base::Logf("scale {}: {}", name, done.error().message);
    // The audit log is where the outcome of a background run shows; nothing else to tell.
    (void)audit::Log(data_dir_, "nodes",
                     fmt::format("scale {} to {} (disk={})", name, b.Type, b.Disk),
                     done ? "" : done.error().message, done ? 0 : 1);
  });
  // The 202 is sent before the rescale finishes; its outcome shows only in the daemon log and the
  // audit log.
  writeStatus(r.res(), 202,
              name == nodes::kControl
                  ? "rescaling control, driven by another node — the stavelin itself is down for "
                    "a few minutes and comes back on its own"
                  : "rescaling — the node reboots; apps on it are down for a few minutes");
}

void NodeHandlers::updateNode(Request& r) {
  const std::string name = r.PathValue("name");
  // Shares the per-node claim with scaleNode, so an update and a rescale of one node never
  // overlap.
  auto busy = claimNode(data_dir_, name);
  // Only a lock that cannot be opened carries the system's error code; a busy one does not.
  if (!busy) return jsonError(r.res(), busy.error().code ? 500 : 409, busy.error().message);
  startTask([this, name, busy = *busy] {
    auto done = nodes::Update(data_dir_, name, opts_.ops);
    if (!done) base::Logf("update {}: {}", name, done.error().message);
    // As for a rescale: the audit entry is the outcome's only record.
    (void)audit::Log(data_dir_, "nodes", "update " + name, done ? "" : done.error().message,
                     done ? 0 : 1);
  });
  writeStatus(r.res(), 202, "updating packages in the background");
}

void NodeHandlers::rebootNode(Request& r) {
  // Runs in the request itself and takes no claim; the 202 means the reboot was issued, not that
  // the node is back.
  if (auto done = nodes::Reboot(data_dir_, r.PathValue("name")); !done)
    return operationError(r.res(), done.error());
  writeStatus(r.res(), 202, "rebooting — back in about a minute");
}

void NodeHandlers::powerNode(Request& r) {
  powerBody b;
  if (!decodeJSON(r, b) || (b.Action != "on" && b.Action != "off"))
    return jsonError(r.res(), 400, "expected {\"action\": \"on\"|\"off\"}");
  const std::string name = r.PathValue("name");
  // The warning is logged before the power call, so it appears even when that call then fails.
  if (name == nodes::kControl && b.Action == "off") {
    base::LogLine(
        "power: control powered OFF via API — stavelin goes down until powered on externally");
  }
  if (auto done = nodes::Power(data_dir_, name, b.Action == "on", opts_.ops); !done)
    return operationError(r.res(), done.error());
  writeStatus(r.res(), 202, "power " + b.Action + " issued");
}

void NodeHandlers::dockerPruneNode(Request& r) {
  // Runs in the request and sends the command's output back as one string.
  auto out = nodes::DockerPrune(data_dir_, r.PathValue("name"));
  if (!out) return operationError(r.res(), out.error());
  Ordered o = Ordered::object();
  o["output"] = *out;
  writeJSON(r.res(), 200, o);
}

void NodeHandlers::rebootRequired(Request& r) {
  auto names = nodes::RebootRequired(data_dir_);
  // An empty result is sent as a default Ordered rather than an empty array.
  writeJSON(r.res(), 200, names.empty() ? Ordered() : Ordered(names));
}

void NodeHandlers::nodesStatus(Request& r) {
  auto list = nodes::Statuses(data_dir_);
  if (!list) return jsonError(r.res(), 500, list.error().message);
  // The control node's disk figures come from the local disk of the data directory, not from
  // nodes::Statuses.
  const auto disk = nodes::LocalDisk(data_dir_);
  Ordered rows = Ordered::array();
  for (const auto& s : *list) rows.push_back(base::json::ToJSON(s));
  Ordered control = Ordered::object();
  control["pct"] = disk.UsedPct;
  control["avail"] = disk.Avail;
  Ordered o = Ordered::object();
  o["nodes"] = std::move(rows);
  o["controlDisk"] = std::move(control);
  writeJSON(r.res(), 200, o);
}

void NodeHandlers::nodeTypes(Request& r) {
  NodeState& st = *node_state_;
  // Called only while catalogue_mu is held, so it reads a consistent catalogue and disk price;
  // "arch" is present only on a reply that has just fetched.
  auto reply = [&](bool fetched) {
    Ordered list = Ordered::array();
    for (const auto& t : st.catalogue) list.push_back(base::json::ToJSON(t));
    Ordered o = Ordered::object();
    o["types"] = std::move(list);
    o["diskGBMonthly"] = st.disk_gb_monthly;
    if (fetched) o["arch"] = "x86";
    writeJSON(r.res(), 200, o);
  };
  // The lock is held across the cloud calls, so concurrent requests wait up to the catalogue
  // deadline and then find the fresh cache.
  std::lock_guard lock(st.catalogue_mu);
  // For example, a catalogue fetched 4 minutes ago is replied from cache; one fetched 11 minutes
  // ago is fetched again.
  if (st.catalogue_fetched && opts_.now() - *st.catalogue_fetched < kCatalogueFresh)
    return reply(false);
  auto reserved = secrets::ReadReserved(data_dir_);
  if (!reserved || reserved->HcloudToken.empty())
    return jsonError(r.res(), 400, "no hcloud token configured");
  const hcloud::Client cloud{.Token = reserved->HcloudToken};
  const auto ctx = hcloud::Context::WithTimeout(kCatalogueLimit);
  auto types = cloud.ServerTypes(ctx);
  // On failure catalogue_fetched is unchanged, so the next request tries the cloud again.
  if (!types) return jsonError(r.res(), 502, "hcloud: " + types.error().message);
  std::vector<serverTypeInfo> kept;
  for (const auto& t : *types) {
    // Only x86 types with at least 1 of memory reach the catalogue.
    if (t.Architecture != "x86" || t.Memory < 1) continue;
    serverTypeInfo info{.Name = t.Name, .Cores = t.Cores, .Memory = t.Memory, .Disk = t.Disk};
    // Each location's monthly price is kept as its net amount.
    for (const auto& p : t.Prices) info.Monthly[p.Location] = p.PriceMonthly.NetF();
    kept.push_back(std::move(info));
  }
  // Uses the same context, so it shares the deadline that ServerTypes already used part of.
  st.disk_gb_monthly = cloud.PrimaryDiskGBMonthly(ctx);
  st.catalogue = std::move(kept);
  st.catalogue_fetched = opts_.now();
  reply(true);
}

void NodeHandlers::provisionNode(Request& r) {
  provisionBody b;
  if (!decodeJSON(r, b) || b.Name.empty()) {
    return jsonError(r.res(), 400,
                     "expected {\"name\": ..., \"type\": \"cpx22\", \"location\": \"fsn1\"}");
  }
  if (b.Type.empty()) b.Type = "cpx22";
  if (b.Location.empty()) b.Location = "fsn1";
  {
    // The check and the set happen under one lock, so of two simultaneous requests exactly one
    // passes and the other gets 409.
    std::lock_guard lock(prov_mu_);
    if (prov_running_) return jsonError(r.res(), 409, "a node is already being provisioned");
    prov_running_ = true;
  }
  auto idle = [this] {
    std::lock_guard lock(prov_mu_);
    prov_running_ = false;
  };
  // Made before the 202, so a client that reads the log at once finds this run's.
  auto log = base::RunLog::Start(base::JoinPath(data_dir_, kProvisionLog), 0700);
  if (!log) {
    // The flag is cleared on this early return as well, or no provisioning could ever start again.
    idle();
    return jsonError(r.res(), 500, log.error().message);
  }
  // The run log moves into a shared_ptr so the lambda stays copyable for std::function; idle is
  // captured for the guard below.
  startTask([this, b, idle, log = std::make_shared<base::RunLog>(std::move(*log))] {
    // Clears the run on every way out of the task, exceptions included.
    struct clear {
      std::function<void()> f;
      ~clear() { f(); }
    } at_end{idle};
    // The log is the run's only report; a line that cannot be written is lost with it.
    log->W() << fmt::format("provisioning {} ({}, {})…\n", b.Name, b.Type, b.Location);
    // A default context is used here, unlike the catalogue and type lookups, which have a
    // WithTimeout deadline.
    auto node =
        nodes::Provision(hcloud::Context{}, data_dir_, b.Name, b.Type, b.Location, opts_.provision);
    if (!node) {
      log->W() << "FAILED: " << node.error().message << "\n";
    } else {
      log->W() << fmt::format("done: {} at {} — registered and reachable over ssh\n",
                              base::Quote(node->Name), node->Address);
    }
    log->Close();
  });
  writeStatus(r.res(), 202, "provisioning started");
}

void NodeHandlers::getProvisionLog(Request& r) {
  auto sent = writeTextFile(r.res(), base::JoinPath(data_dir_, kProvisionLog));
  if (!sent) {
    // A missing file means no run has started yet and gets 404; any other read error gets 500.
    if (base::IsNotExist(sent.error())) return jsonError(r.res(), 404, "no provision run yet");
    return jsonError(r.res(), 500, sent.error().message);
  }
}

void NodeHandlers::removeDNS(Request& r) {
  const std::string name = r.Query("name");
  std::string type = r.Query("type");
  // The type defaults to AAAA when the query omits it.
  if (type.empty()) type = "AAAA";
  if (name.empty()) return jsonError(r.res(), 400, "expected ?name=<host>[&type=AAAA]");
  auto reserved = secrets::ReadReserved(data_dir_);
  if (!reserved) return jsonError(r.res(), 500, reserved.error().message);
  if (reserved->CFAPIToken.empty())
    return jsonError(r.res(), 400, "no Cloudflare token configured");
  auto deleted =
      dns::RemoveRecords(dns::DeadlineAfter(kDNSLimit), reserved->CFAPIToken, name, type);
  // Any failure from Cloudflare, including an expired deadline, is sent as 400 with its message.
  if (!deleted) return jsonError(r.res(), 400, deleted.error().message);
  Ordered o = Ordered::object();
  // Carries what dns::RemoveRecords returned, together with the name and type that were asked for.
  o["deleted"] = *deleted;
  o["type"] = type;
  o["name"] = name;
  writeJSON(r.res(), 200, o);
}

void NodeHandlers::setDNS(Request& r) {
  dnsBody b;
  if (!decodeJSON(r, b) || b.Name.empty() || b.Type.empty() || b.Content.empty()) {
    return jsonError(r.res(), 400, "expected {\"name\": ..., \"type\": \"TXT\", \"content\": ...}");
  }
  auto reserved = secrets::ReadReserved(data_dir_);
  if (!reserved) return jsonError(r.res(), 500, reserved.error().message);
  if (reserved->CFAPIToken.empty())
    return jsonError(r.res(), 400, "no Cloudflare token configured");
  // The body's fields are sent as one record; a missing TTL arrives as 0.
  const dns::Record rec{.Type = b.Type, .Name = b.Name, .Content = b.Content, .TTL = b.TTL};
  if (auto set = dns::SetRecord(dns::DeadlineAfter(kDNSLimit), reserved->CFAPIToken, rec); !set)
    return jsonError(r.res(), 400, set.error().message);
  Ordered o = Ordered::object();
  o["type"] = b.Type;
  o["name"] = b.Name;
  o["content"] = b.Content;
  writeJSON(r.res(), 200, o);
}

void addNodeRoutes(RouteTable& routes, Shared& shared) {
  // One handlers object serves every route, so the type cache, the catalogue and the provisioning
  // flag are shared by all requests.
  auto h = std::make_shared<NodeHandlers>(shared);
  routes.Add("GET", "/api/nodes", h, &NodeHandlers::listNodes);
  routes.Add("DELETE", "/api/dns", h, &NodeHandlers::removeDNS);
  routes.Add("POST", "/api/dns", h, &NodeHandlers::setDNS);
  routes.Add("POST", "/api/nodes", h, &NodeHandlers::addNode);
  routes.Add("POST", "/api/nodes/provision", h, &NodeHandlers::provisionNode);
  routes.Add("GET", "/api/nodes/provision/log", h, &NodeHandlers::getProvisionLog);
  routes.Add("POST", "/api/nodes/{name}/scale", h, &NodeHandlers::scaleNode);
  routes.Add("POST", "/api/nodes/{name}/update", h, &NodeHandlers::updateNode);
  routes.Add("POST", "/api/nodes/{name}/reboot", h, &NodeHandlers::rebootNode);
  routes.Add("POST", "/api/nodes/{name}/docker-prune", h, &NodeHandlers::dockerPruneNode);
  routes.Add("POST", "/api/nodes/{name}/power", h, &NodeHandlers::powerNode);
  routes.Add("GET", "/api/nodes/reboot-required", h, &NodeHandlers::rebootRequired);
  routes.Inspect("GET", "/api/nodes/status", h, &NodeHandlers::nodesStatus);
  routes.Add("GET", "/api/nodes/types", h, &NodeHandlers::nodeTypes);
  routes.Add("DELETE", "/api/nodes/{name}", h, &NodeHandlers::removeNode);
}

}  // namespace stavelin::api
