#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/broker/broker.h"
#include "internal/deploy/system_container.h"
#include "internal/servicekind/servicekind.h"

// Package-internal: the pieces of the broker that its services share and its tests check.
namespace stavelin::broker {

// The names of the kinds' rows (servicekind.h), as the C strings that docker's words are made
// of; each view there is a whole literal, so its data ends in a NUL.
inline constexpr const char* kPostgresContainer = servicekind::kPostgres.server.data();
inline constexpr const char* kPostgresImage = servicekind::kPostgresImage.ref.data();
inline constexpr const char* kPostgresVolume = "stavelin-postgres-data";
inline constexpr const char* kGarageContainer = servicekind::kS3.server.data();
inline constexpr const char* kRedisImage = servicekind::kRedisImage.ref.data();
inline constexpr const char* kGarageImage = servicekind::kGarageImage.ref.data();
// The object-store client that empties and copies buckets, in a throwaway container.
inline constexpr const char* kMcImage = servicekind::kMcImage.ref.data();
inline constexpr const char* kBackupKeyName = "stavelin-backup";
inline constexpr int kPostgresPort = 5432;
inline constexpr std::chrono::seconds kPostgresStopGrace{60};
inline constexpr int kGaragePort = 3900;
inline constexpr int kRedisPort = 6379;
inline constexpr int kRedisPortLast = 6890;

// Deadlines of the long work of the broker; every other command is a quick look.
// SQL run as the superuser (provisioning, dropping a database with its files).
inline constexpr std::chrono::minutes kSQLLimit{5};
// Building the PostgreSQL image: a package update and the wal-g download.
inline constexpr std::chrono::minutes kImageBuildLimit{30};
// Copying a database to another services host (pg_dump into psql).
inline constexpr std::chrono::hours kMigrateLimit{6};
// Emptying or copying a bucket with the object-store client.
inline constexpr std::chrono::hours kBucketCopyLimit{6};

// serviceEnvKeys names the environment keys that each service type manages, in their order.
[[nodiscard]] const std::map<std::string, std::vector<std::string>>& serviceEnvKeys();

// Operations is the broker's work for one kind of service: a row for each row of the kinds'
// table, in its order (the build checks both), with the work itself in the kind's own file.
struct Operations {
  std::string_view kind;
  // Provisioning the app's own service: its settings.
  base::Result<Env> (Broker::*provision)(const std::string& app) const;
  // Tearing the app's own service down; with keep_data its data stays and only the app's access
  // to it goes.
  base::Result<> (*deprovision)(const Broker& b, const std::string& app, bool keep_data);
  // Copying the app's data from another place onto this broker's services host: its new
  // settings. nullptr for a kind whose data is not kept.
  base::Result<Env> (Broker::*migrate)(const std::string& app, const std::string& place) const;
};
// operationsOf is the row of the kind, or nullptr.
[[nodiscard]] const Operations* operationsOf(std::string_view kind);
// unknownKind is the error for a word that names no kind.
[[nodiscard]] std::unexpected<base::Error> unknownKind(std::string_view kind);

// validApp refuses a name that breaks the app-name rule, before it becomes part of a container
// name or of SQL.
[[nodiscard]] base::Result<> validApp(const std::string& app);
// validNewService also refuses the reserved app names (an app that took one before it was
// reserved): the role, database or key that a service of that name would get are the system's.
[[nodiscard]] base::Result<> validNewService(const std::string& app);

// urlPort is the port that apps use for a service's standard port: shifted on a data node.
[[nodiscard]] int urlPort(const Broker& b, int port);
// publishFlag is the "-p" value for a service's standard port on a data node ("" on the
// control node): the shifted host port to the container's port, bound to the service host
// when that is an IP address, else to every interface.
[[nodiscard]] std::string publishFlag(const Broker& b, int port);
// urlHost is HostFor(container) as it stands in a URL: an IPv6 address in brackets.
[[nodiscard]] std::string urlHost(const Broker& b, const std::string& container);
// publishAt is publishFlag for an already chosen host port.
[[nodiscard]] std::string publishAt(const Broker& b, int host_port, int container_port);

// ensureNetworkOn makes sure stavelin-net exists on the services host.
[[nodiscard]] base::Result<> ensureNetworkOn(const Broker& b);

// SQL text. Identifiers are always double-quoted and literals single-quoted, each with its
// quote characters doubled, so no name or value can end them.
[[nodiscard]] std::string quoteIdent(std::string_view name);
[[nodiscard]] std::string quoteLiteral(std::string_view value);
[[nodiscard]] std::string revokeTemplateConnectSQL();
[[nodiscard]] std::string createRoleSQL(const std::string& app, const std::string& password);
[[nodiscard]] std::string createDatabaseSQL(const std::string& app);
[[nodiscard]] std::string revokeDatabaseSQL(const std::string& app);
[[nodiscard]] std::string dropDatabaseSQL(const std::string& app);
[[nodiscard]] std::string dropRoleSQL(const std::string& app);
[[nodiscard]] std::string roleExistsQuery(const std::string& app);

// psql runs SQL text as the superuser inside the PostgreSQL container; its failure carries
// psql's output.
[[nodiscard]] base::Result<> psql(const Broker& b, const std::string& sql);
[[nodiscard]] base::Result<bool> pgRoleExists(const Broker& b, const std::string& app);

// postgresRecipe is the Dockerfile of the PostgreSQL image with wal-g.
[[nodiscard]] std::string postgresRecipe();
// postgresBuildArgs is the `docker build` of the recipe folder; for_node builds for amd64.
[[nodiscard]] std::vector<std::string> postgresBuildArgs(const Broker& b, const std::string& folder,
                                                         bool for_node);
[[nodiscard]] base::Result<> ensurePostgresImage(const Broker& b);
// pipeCommands runs producer | consumer: both start, our copy of the pipe is closed, and both
// are reaped. The consumer's failure is reported first, since a consumer that stops reading
// also makes the producer fail.
struct PipeResult {
  base::Outcome producer;
  base::Outcome consumer;
};
// prefix, when not empty, goes into the pipe ahead of the producer's output (a secret that the
// consumer reads first from its input rather than from its arguments).
[[nodiscard]] PipeResult pipeCommands(const base::Command& producer, const base::Command& consumer,
                                      const std::string& prefix = "");

// postgresContainer is the server's container: WAL archiving to wal-g, whose settings come with
// the superuser password in secrets (each reaches the container without standing on a command
// line). Making it anew first prepares the archive folder wal_dir.
[[nodiscard]] deploy::SystemContainer postgresContainer(const Broker& b, const std::string& wal_dir,
                                                        Env secrets);
// systemContainer completes a container's description from its `docker run` words up to the
// secrets (from "run" on, as deploy::ManagedRunArgs starts them): the run arguments get the
// fingerprint of everything the container is made from, secrets included, as its label.
[[nodiscard]] deploy::SystemContainer systemContainer(std::string name, std::string role,
                                                      std::vector<std::string> flags, Env secrets,
                                                      std::vector<std::string> image_and_cmd);
// walArchiveDir is backups/walg under the absolute data directory.
[[nodiscard]] base::Result<std::string> walArchiveDir(const Broker& b);
// startPostgres makes sure the server's container runs as described (made anew when its
// description changed, started when it was stopped) and waits until a new or restarted server
// accepts connections.
[[nodiscard]] base::Result<> startPostgres(const Broker& b);
[[nodiscard]] base::Result<> ensurePostgres(const Broker& b);

// fleetRows reads `docker ps --format '{{.Names}}\t{{.Status}}\t{{.Image}}'` output: one row
// of "name", "status" and (when there is a second tab) "image" per line with a tab.
[[nodiscard]] std::vector<std::map<std::string, std::string>> fleetRows(std::string_view ps);

// redisPorts reads the host ports of `docker port <name> 6379/tcp` output (one binding a line,
// IPv4 and IPv6 alike).
[[nodiscard]] std::vector<int> redisPorts(std::string_view output);
[[nodiscard]] base::Result<int> freeRedisPort(const Broker& b);

// The object store. garageExec is `docker exec stavelin-garage /garage <args>` on the services
// host.
[[nodiscard]] base::Result<base::Command> garageExec(const Broker& b,
                                                     std::vector<std::string> args);
// garageConfig is garage.toml for a single-node store with the given RPC secret.
[[nodiscard]] std::string garageConfig(const std::string& rpc_secret);
// ensureGarage makes the store's container when there is none (an existing one is left as it
// is), waits for it and lays out its one node unless the layout in force gives it a role.
[[nodiscard]] base::Result<> ensureGarage(const Broker& b);
[[nodiscard]] bool isHex(std::string_view s);
// parseGarageNodeID is the node ID in `garage status` output: the first field, of 16 or more hex
// digits, of the first line that has one; "" when none has.
[[nodiscard]] std::string parseGarageNodeID(std::string_view status);
// GarageLayout is what `garage layout show` says of the layout in force: its version (none
// when the text names none) and whether the node has a role in it. Staged changes do not count.
struct GarageLayout {
  std::optional<int64_t> version;
  bool has_role = false;
};
[[nodiscard]] GarageLayout parseGarageLayout(std::string_view show, std::string_view node);
struct GarageKey {
  std::string id, secret;
  bool operator==(const GarageKey&) const = default;
};
// parseGarageKey reads the "Key ID" (or "Access key ID") and "Secret key" lines of a key
// command's output; a missing one stays empty.
[[nodiscard]] GarageKey parseGarageKey(std::string_view output);

// garageProvider is the S3 provider on Garage for one broker.
class garageProvider {
 public:
  explicit garageProvider(const Broker& b) : b_(b) {}
  [[nodiscard]] base::Result<Env> Provision(const std::string& app) const;
  // ensureBackupKey makes (or re-imports into a new store) the system's read-all key and
  // returns its ID.
  [[nodiscard]] base::Result<std::string> ensureBackupKey() const;

 private:
  const Broker& b_;
};
[[nodiscard]] garageProvider storageProvider(const Broker& b);

// mcHost is the value of MC_HOST_<alias> for the client: the endpoint with the credentials,
// percent-encoded, as its user part.
[[nodiscard]] base::Result<std::string> mcHost(const std::string& endpoint,
                                               const std::string& access_key,
                                               const std::string& secret_key);
// mcRun runs the client with args on the control node; each alias's MC_HOST_<alias> value
// reaches it through docker's environment, never through an argument.
[[nodiscard]] base::Outcome mcRun(const std::map<std::string, std::string>& hosts,
                                  std::vector<std::string> args);
// emptyBucketWith removes every object of the bucket with the given settings (best effort).
void emptyBucketWith(const Env& s3, const std::string& bucket);
// emptyBucket empties the app's bucket with the app's own stored S3 settings.
void emptyBucket(const Broker& b, const std::string& app);

// Sharing records under "serviceFrom" of apps/<app>.json.
[[nodiscard]] base::Result<> setServiceFrom(const std::string& data_dir, const std::string& app,
                                            const std::string& type, const std::string& source);
[[nodiscard]] base::Result<> clearServiceFrom(const std::string& data_dir, const std::string& app,
                                              const std::string& type);

// lookFailed is the error of a removal that could not tell whether there is anything to remove:
// it stops the removal, so that the caller keeps the app's settings and can run it again.
[[nodiscard]] base::Result<> lookFailed(base::Error e, std::string_view type,
                                        const std::string& app);
// Redis keeps no data of its own: keep_data changes nothing.
[[nodiscard]] base::Result<> deprovisionRedis(const Broker& b, const std::string& app,
                                              bool keep_data);
[[nodiscard]] base::Result<> deprovisionPostgres(const Broker& b, const std::string& app,
                                                 bool keep_data);
[[nodiscard]] base::Result<> deprovisionS3(const Broker& b, const std::string& app, bool keep_data);
// deleteBucketAndKey takes the app's bucket (emptied first with the settings s3) and its key
// from the store.
[[nodiscard]] base::Result<> deleteBucketAndKey(const Broker& b, const std::string& app,
                                                const Env* s3);

// brokerOn is a broker for a migration's source place: "" or "local" is the control node, any
// other name a registered node (its address as service host, no port offset).
[[nodiscard]] base::Result<Broker> brokerOn(const std::string& data_dir, const std::string& place,
                                            Options opts = {});

}  // namespace stavelin::broker
