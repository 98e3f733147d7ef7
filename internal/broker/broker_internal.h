#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/broker/broker.h"
#include "internal/deploy/system_container.h"

// Package-internal: the pieces of the broker that its services share and its tests check.
namespace stavelin::broker {

inline constexpr const char* kPostgresContainer = "stavelin-postgres";
inline constexpr const char* kPostgresImage = "stavelin-postgres:walg";
inline constexpr const char* kPostgresVolume = "stavelin-postgres-data";
inline constexpr const char* kGarageContainer = "stavelin-garage";
inline constexpr const char* kRedisImage = "redis:7-alpine";
inline constexpr int kPostgresPort = 5432;
inline constexpr int kGaragePort = 3900;
inline constexpr int kRedisPort = 6379;
inline constexpr int kRedisPortLast = 6890;

// serviceEnvKeys names the environment keys that each service type manages, in their order.
[[nodiscard]] const std::map<std::string, std::vector<std::string>>& serviceEnvKeys();

// validApp refuses a name that breaks the app-name rule, before it becomes part of a container
// name or of SQL.
[[nodiscard]] base::Result<> validApp(const std::string& app);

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

// randomHex is n bytes of the system's secure random source as 2n lower-case hex digits.
[[nodiscard]] base::Result<std::string> randomHex(size_t n);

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
[[nodiscard]] PipeResult pipeCommands(const base::Command& producer, const base::Command& consumer);

// postgresContainer is the server's container: WAL archiving to wal-g, whose settings come with
// the superuser password in secrets (each reaches the container without standing on a command
// line). Making it anew first prepares the archive folder wal_dir.
[[nodiscard]] deploy::SystemContainer postgresContainer(const Broker& b, const std::string& wal_dir,
                                                        Env secrets);
// systemContainer completes a container's description: the run arguments get the fingerprint
// of everything the container is made from, secrets included, as its label.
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

// redisPorts reads the host ports of `docker port <name> 6379/tcp` output (one binding a line,
// IPv4 and IPv6 alike).
[[nodiscard]] std::vector<int> redisPorts(std::string_view output);
[[nodiscard]] base::Result<int> freeRedisPort(const Broker& b);

}  // namespace stavelin::broker
