#include "internal/broker/broker.h"

#include <arpa/inet.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "internal/apps/placement.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/broker/broker_internal.h"
#include "internal/gitserver/repos.h"
#include "internal/secrets/reserved.h"
#include "internal/servicekind/servicekind.h"
#include "internal/state/config.h"

namespace stavelin::broker {
namespace {

// The broker's work for each kind of service. A new kind is one more line here, beside its row
// in the kinds' table (servicekind.h) and its own file.
constexpr Operations kOperations[] = {
    {"redis", &Broker::ProvisionRedis, &deprovisionRedis, nullptr},
    {"postgres", &Broker::ProvisionPostgres, &deprovisionPostgres, &Broker::MigratePostgres},
    {"s3", &Broker::ProvisionS3, &deprovisionS3, &Broker::MigrateS3},
};

consteval bool rowForRow() {
  if (std::size(kOperations) != std::size(servicekind::kKinds)) return false;
  for (size_t i = 0; i < std::size(kOperations); ++i) {
    if (kOperations[i].kind != servicekind::kKinds[i].name) return false;
  }
  return true;
}
static_assert(rowForRow(), "every kind of service has its operations, in the table's order");

enum class HostKind { Name, IPv4, IPv6 };

HostKind hostKind(const std::string& host) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return HostKind::IPv4;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) return HostKind::IPv6;
  return HostKind::Name;
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& serviceEnvKeys() {
  static const auto keys = [] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& kind : servicekind::kKinds)
      out.emplace(kind.name, std::vector<std::string>(kind.keys.begin(), kind.keys.end()));
    return out;
  }();
  return keys;
}

const Operations* operationsOf(std::string_view kind) {
  for (const auto& ops : kOperations) {
    if (ops.kind == kind) return &ops;
  }
  return nullptr;
}

std::unexpected<base::Error> unknownKind(std::string_view kind) {
  return base::Failf("unknown service type {} ({})", base::Quote(kind),
                     base::Join(servicekind::Names(), "|"));
}

base::Result<> validApp(const std::string& app) {
  if (!gitserver::ValidRepoName(app)) return base::Failf("invalid app name {}", base::Quote(app));
  return base::Ok();
}

base::Result<> validNewService(const std::string& app) {
  if (auto ok = validApp(app); !ok) return ok;
  return gitserver::CheckAppName(app);
}

std::string DatabaseRole(std::string_view app) { return std::string(app); }
std::string DatabaseName(std::string_view app) { return std::string(app); }
std::string BucketName(std::string_view app) { return std::string(app); }
std::string StoreKeyName(std::string_view app) { return std::string(app); }

base::Result<Broker> NewBroker(const std::string& data_dir, Options opts) {
  auto cfg = state::LoadConfig(data_dir);
  if (cfg.error) return std::unexpected(*cfg.error);
  Broker b;
  b.data_dir_ = data_dir;
  b.data_node_ = cfg.value.DataNode;
  b.opts_ = std::move(opts);
  if (b.data_node_.empty()) return b;

  auto placed = apps::FindPlacement(data_dir, b.data_node_);
  if (!placed) return std::unexpected(placed.error());
  if (!placed->has_value())
    return base::Failf("dataNode {} is not a registered node", base::Quote(b.data_node_));
  // "local" names the control node here as everywhere else.
  b.data_node_ = (*placed)->Node;
  if ((*placed)->Control) return b;
  b.d_ = (*placed)->Deployer;
  b.port_offset_ = cfg.value.ServicePortOffset;
  const std::string& address = b.d_.Host;
  const auto at = address.rfind('@');
  b.service_host_ = at == std::string::npos ? address : address.substr(at + 1);
  if (!cfg.value.ServiceHost.empty()) b.service_host_ = cfg.value.ServiceHost;
  return b;
}

std::string Broker::HostFor(const std::string& container) const {
  return Remote() ? service_host_ : container;
}

std::string Broker::GarageEndpoint() const {
  return fmt::format("http://{}:{}", urlHost(*this, kGarageContainer), urlPort(*this, kGaragePort));
}

std::string urlHost(const Broker& b, const std::string& container) {
  std::string host = b.HostFor(container);
  return hostKind(host) == HostKind::IPv6 ? "[" + host + "]" : host;
}

int urlPort(const Broker& b, int port) { return port + b.PortOffset(); }

std::string publishAt(const Broker& b, int host_port, int container_port) {
  if (!b.Remote()) return "";
  // A port published without an address is open on every interface of the node, past its
  // firewall (docker writes its own packet rules); the tailnet address keeps it on the tailnet.
  switch (hostKind(b.ServiceHost())) {
    case HostKind::IPv4:
      return fmt::format("{}:{}:{}", b.ServiceHost(), host_port, container_port);
    case HostKind::IPv6:
      return fmt::format("[{}]:{}:{}", b.ServiceHost(), host_port, container_port);
    case HostKind::Name:
      break;
  }
  return fmt::format("{}:{}", host_port, container_port);
}

std::string publishFlag(const Broker& b, int port) { return publishAt(b, urlPort(b, port), port); }

base::Result<> ensureNetworkOn(const Broker& b) {
  if (!b.Remote()) return deploy::EnsureNetwork();
  return b.Deployer().EnsureSharedNetwork();
}

deploy::SystemContainer systemContainer(std::string name, std::string role,
                                        std::vector<std::string> flags, Env secrets,
                                        std::vector<std::string> image_and_cmd) {
  std::vector<std::string> args = flags;
  // The secrets come by name; their values reach docker apart from its arguments.
  for (const auto& [k, v] : secrets) args.insert(args.end(), {"-e", k});
  args.insert(args.end(), image_and_cmd.begin(), image_and_cmd.end());
  std::string config = base::Join(args, "\n");
  for (const auto& [k, v] : secrets) config += "\n" + k + "=" + v;
  const std::string sha = deploy::Fingerprint(config);
  // The label goes with the other labels, before the image.
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(flags.size()),
              {"--label", deploy::ConfigSHALabel(sha)});
  return deploy::SystemContainer{.Name = std::move(name),
                                 .Role = std::move(role),
                                 .ConfigSHA = sha,
                                 .RunArgs = std::move(args),
                                 .Secrets = std::move(secrets)};
}

base::Result<Env> Broker::Provision(const std::string& app, const std::string& type) const {
  const Operations* ops = operationsOf(type);
  if (ops == nullptr) return unknownKind(type);
  if (auto ok = validApp(app); !ok) return std::unexpected(ok.error());
  return (this->*ops->provision)(app);
}

base::Result<> CheckMigrates(std::string_view type) {
  const Operations* ops = operationsOf(type);
  if (ops == nullptr || ops->migrate == nullptr)
    return base::Fail("only postgres and s3 migration is supported (redis is an ephemeral cache)");
  return base::Ok();
}

base::Result<Env> Broker::Migrate(const std::string& app, const std::string& type,
                                  const std::string& place) const {
  if (auto ok = CheckMigrates(type); !ok) return std::unexpected(ok.error());
  return (this->*operationsOf(type)->migrate)(app, place);
}

std::vector<ServiceStatus> Broker::ServiceStatuses() const {
  // The kinds with a server of their own, by name.
  std::vector<ServiceStatus> rows;
  for (const auto& name : servicekind::Names()) {
    const auto* kind = servicekind::Find(name);
    if (!kind->server.empty())
      rows.push_back({.Name = name, .Container = std::string(kind->server)});
  }
  {
    std::vector<std::jthread> looks;
    for (auto& row : rows) {
      row.Node = data_node_.empty() ? "control node" : data_node_;
      row.Status = "not provisioned";
      looks.emplace_back([this, &row] {
        auto got = deploy::Capture(
            Docker({"container", "inspect", "-f", "{{.State.Status}}", row.Container}));
        if (got.ok()) {
          row.Status = std::string(base::TrimSpace(got.out));
        } else if (!deploy::Absent(got)) {
          // Only the engine's own answer says that there is none; a host that does not answer
          // leaves the state unknown, with the reason.
          row.Status = fmt::format("unknown ({})", deploy::Reason(got));
        }
      });
    }
  }  // every look has ended here
  return rows;
}

base::Result<std::vector<std::map<std::string, std::string>>> Broker::FleetContainers() const {
  std::vector<std::map<std::string, std::string>> out;
  if (!Remote()) return out;
  auto got = deploy::Capture(Docker({"ps", "-a", "--filter", "label=stavelin.managed=true",
                                     "--format", "{{.Names}}\t{{.Status}}\t{{.Image}}"}));
  if (!got.ok()) return base::Failf("unknown ({})", deploy::Reason(got));
  return fleetRows(got.out);
}

std::vector<std::map<std::string, std::string>> fleetRows(std::string_view ps) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& raw : base::Split(ps, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    const auto tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    std::map<std::string, std::string> row{{"name", std::string(line.substr(0, tab1))}};
    std::string_view rest = line.substr(tab1 + 1);
    // At most three fields: a tab inside the image column stays in it.
    const auto tab2 = rest.find('\t');
    row["status"] = std::string(rest.substr(0, tab2));
    if (tab2 != std::string_view::npos) row["image"] = std::string(rest.substr(tab2 + 1));
    out.push_back(std::move(row));
  }
  return out;
}

base::Result<Env> ResolveWalgEnv(const std::string& data_dir) {
  auto reserved = secrets::ReadReserved(data_dir);
  if (!reserved) return std::unexpected(reserved.error());
  Env env;
  for (const char* key : {"WALG_FILE_PREFIX", "WALG_S3_PREFIX", "AWS_ENDPOINT", "AWS_ACCESS_KEY_ID",
                          "AWS_SECRET_ACCESS_KEY", "AWS_REGION"}) {
    if (const std::string& v = reserved->Value(key); !v.empty()) env[key] = v;
  }
  if (env.contains("AWS_ENDPOINT")) env["AWS_S3_FORCE_PATH_STYLE"] = "true";
  if (!env.contains("WALG_S3_PREFIX") && !env.contains("WALG_FILE_PREFIX"))
    env["WALG_FILE_PREFIX"] = "/walbackups";
  return env;
}

}  // namespace stavelin::broker
