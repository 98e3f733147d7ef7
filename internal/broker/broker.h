#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/record.h"
#include "internal/deploy/deployer.h"

// Backing services for apps: PostgreSQL, Redis and S3 storage on the services host, which is the
// control node or the data node that config.json's "dataNode" names. The broker stores nothing
// of its own: the connection settings it hands back go into the app's secret set, and the
// system's own credentials live in the reserved set.
namespace stavelin::broker {

// Env is a set of environment variables, key to value.
using Env = std::map<std::string, std::string>;

// ServiceStatus is one row of the data-services view.
struct ServiceStatus {
  std::string Name;       // the service type
  std::string Container;  // the container's name
  // docker's state word ("running", "exited"), "not provisioned", or "unknown (<why>)" when the
  // services host could not say
  std::string Status;
  std::string Node;  // the data node's name, or "control node"

  bool operator==(const ServiceStatus&) const = default;
};

// The JSON keys of a ServiceStatus, in the order they are written.
inline const auto& JSONFields(const ServiceStatus*) {
  static const base::json::Fields t("broker.ServiceStatus",
                                    base::json::Field{"name", &ServiceStatus::Name},
                                    base::json::Field{"container", &ServiceStatus::Container},
                                    base::json::Field{"status", &ServiceStatus::Status},
                                    base::json::Field{"node", &ServiceStatus::Node});
  return t;
}

// Options holds what a test or an operator may change about the broker's work; the defaults
// are the production values.
struct Options {
  // The wait for a new PostgreSQL server: tries, and the pause after each failed one.
  int ready_tries = 60;
  std::chrono::milliseconds ready_pause{1000};
  // The wal-g release that the PostgreSQL image installs, and where releases are downloaded.
  std::string walg_version = "v3.0.8";
  std::string walg_release_url = "https://github.com/wal-g/wal-g/releases/download";
  // Pinned SHA-256 digests (64 hex digits) of the release archive per architecture. Empty: the
  // build checks the archive against the release's own checksum file, fetched over HTTPS.
  std::string walg_sha256_amd64;
  std::string walg_sha256_aarch64;
  // The wait for a new object store: tries, and the pause after each failed one.
  int garage_ready_tries = 30;
  std::chrono::milliseconds garage_ready_pause{1000};
};

// Broker is where the service containers run and how apps address them. Make one per request
// or command: it reads the configuration once, when it is made.
class Broker {
 public:
  Broker(Broker&&) = default;
  Broker& operator=(Broker&&) = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The data directory exactly as the caller gave it.
  [[nodiscard]] const std::string& DataDir() const { return data_dir_; }
  // Remote: the services run on a data node.
  [[nodiscard]] bool Remote() const { return !d_.Host.empty(); }
  // HostFor is the host that apps use for a service container: the service host on a data
  // node, else the container's own name (on the app's network).
  [[nodiscard]] std::string HostFor(const std::string& container) const;
  // The data node's name, or "" for the control node.
  [[nodiscard]] const std::string& DataNode() const { return data_node_; }
  [[nodiscard]] const std::string& ServiceHost() const { return service_host_; }
  [[nodiscard]] int PortOffset() const { return port_offset_; }
  [[nodiscard]] const deploy::Deployer& Deployer() const { return d_; }
  [[nodiscard]] const Options& Opts() const { return opts_; }

  // Docker and SSHRun prepare an unstarted command on the services host.
  [[nodiscard]] base::Result<base::Command> Docker(std::vector<std::string> args) const {
    return d_.Docker(std::move(args));
  }
  [[nodiscard]] base::Result<base::Command> SSHRun(const std::string& line) const {
    return d_.SSHRun(line);
  }

  // Provision makes a service of type (a kind of servicekind.h's table) for the app and returns
  // the app's connection settings; the caller stores them in the app's secret set.
  [[nodiscard]] base::Result<Env> Provision(const std::string& app, const std::string& type) const;
  // ProvisionPostgres gives the app a role and a database of its own name in the shared
  // server, and returns DATABASE_URL.
  [[nodiscard]] base::Result<Env> ProvisionPostgres(const std::string& app) const;
  // ProvisionRedis starts the app's own Redis server and returns REDIS_URL.
  [[nodiscard]] base::Result<Env> ProvisionRedis(const std::string& app) const;
  // ProvisionS3 gives the app a bucket and an access key of its own name in the object store
  // (made on first use) and returns the five S3_* settings.
  [[nodiscard]] base::Result<Env> ProvisionS3(const std::string& app) const;

  // Share lets the app use the source app's service of the type: it returns copies of the
  // source's settings (for the caller to store in the app's set) and records the sharing in the
  // app's settings file. The source's service is not touched.
  [[nodiscard]] base::Result<Env> Share(const std::string& app, const std::string& type,
                                        const std::string& source) const;
  // Remove takes one service of the type from the app: a shared one only loses its record, an
  // own one is torn down with its data. It returns the environment keys for the caller to
  // delete from the app's set.
  [[nodiscard]] base::Result<std::vector<std::string>> Remove(const std::string& app,
                                                              const std::string& type) const;
  // Deprovision tears down every service of the app's own (in the order of the kinds' table;
  // shared ones are skipped) and stops at the first failure. With keepData the database and
  // the bucket stay and only the app's access to them goes.
  [[nodiscard]] base::Result<> Deprovision(const std::string& app, bool keepData) const;

  // Migrate moves the app's service of the type from the place onto this broker's services
  // host, as MigratePostgres and MigrateS3 do, and returns its new settings.
  [[nodiscard]] base::Result<Env> Migrate(const std::string& app, const std::string& type,
                                          const std::string& place) const;
  // MigratePostgres copies the app's database from the source place (a node name, or "local"
  // or "" for the control node) into a new database on this broker's services host and returns
  // the new DATABASE_URL. The source stays as it was; a failed copy leaves nothing behind on
  // the target.
  [[nodiscard]] base::Result<Env> MigratePostgres(const std::string& app,
                                                  const std::string& place) const;
  // MigrateS3 copies the bucket that the app's current settings name into a new bucket on this
  // broker's object store and returns the new S3_* settings. The place only serves to refuse a
  // migration onto where the service already is.
  [[nodiscard]] base::Result<Env> MigrateS3(const std::string& app, const std::string& place) const;

  // ServiceStatuses lists the shared service containers of the services host, in a fixed order.
  // It asks about each container at the same time, so a host that does not answer costs one
  // look's limit.
  [[nodiscard]] std::vector<ServiceStatus> ServiceStatuses() const;
  // FleetContainers lists the system's containers on the data node (name, status, image); on
  // the control node it is empty. A listing that failed is an error "unknown (<why>)", never
  // an empty list.
  [[nodiscard]] base::Result<std::vector<std::map<std::string, std::string>>> FleetContainers()
      const;
  // GarageEndpoint is the S3 address that apps use.
  [[nodiscard]] std::string GarageEndpoint() const;

 private:
  friend base::Result<Broker> NewBroker(const std::string& data_dir, Options opts);
  friend base::Result<Broker> brokerOn(const std::string& data_dir, const std::string& place,
                                       Options opts);
  Broker() = default;

  std::string data_dir_;
  deploy::Deployer d_;        // the zero value: the control node
  std::string service_host_;  // with a data node: the host apps use; else empty
  int port_offset_ = 0;       // with a data node: servicePortOffset; else 0
  std::string data_node_;
  Options opts_;
};

// The names of an app's own services, each made from the app's name: its Redis server's
// container "stavelin-redis-<app>", and its PostgreSQL role and database, its bucket and its
// access key in the object store, which all are the app's name.
[[nodiscard]] std::string RedisContainer(std::string_view app);
[[nodiscard]] std::string DatabaseRole(std::string_view app);
[[nodiscard]] std::string DatabaseName(std::string_view app);
[[nodiscard]] std::string BucketName(std::string_view app);
[[nodiscard]] std::string StoreKeyName(std::string_view app);

// CheckMigrates refuses a service type whose data cannot be migrated (or that names no type).
[[nodiscard]] base::Result<> CheckMigrates(std::string_view type);

// NewBroker reads config.json and, with a data node, the node registry and the node key.
[[nodiscard]] base::Result<Broker> NewBroker(const std::string& data_dir, Options opts = {});

// SharedFrom is the app whose service of the type the app uses, from its settings file; "" when
// it shares none (also when the file cannot be read or holds no such record).
[[nodiscard]] std::string SharedFrom(const std::string& data_dir, const std::string& app,
                                     const std::string& type);

// ResolveWalgEnv is wal-g's environment from the reserved secret set: the archive's place and
// credentials, with the mounted archive folder when no other place is set.
[[nodiscard]] base::Result<Env> ResolveWalgEnv(const std::string& data_dir);

}  // namespace stavelin::broker
