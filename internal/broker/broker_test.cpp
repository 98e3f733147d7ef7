#include <set>

#include "internal/base/record.h"
#include "internal/broker/test_support.h"
#include "internal/secrets/secrets.h"

namespace stavelin::broker {
namespace {

class BrokerTest : public BrokerFixture {};

TEST_F(BrokerTest, WhereServicesRunAndHowAppsReachThem) {
  struct Case {
    std::string name;
    std::string node_address;  // "" = no data node
    int offset;
    std::string service_host;  // config.json's serviceHost
    bool remote;
    std::string host_for;  // HostFor("stavelin-postgres")
    std::string publish;   // publishFlag(5432)
    std::string garage;
    int url_port;  // urlPort(5432)
  };
  const std::vector<Case> cases = {
      {"control node ignores the offset", "", 100, "", false, "stavelin-postgres", "",
       "http://stavelin-garage:3900", 5432},
      {"tailnet address binds the published port to it", "root@100.64.0.9", 100, "", true,
       "100.64.0.9", "100.64.0.9:5532:5432", "http://100.64.0.9:4000", 5532},
      {"address without a user is the host", "100.64.0.9", 0, "", true, "100.64.0.9",
       "100.64.0.9:5432:5432", "http://100.64.0.9:3900", 5432},
      {"a host name publishes on every interface", "admin@db.tail.example", 7, "", true,
       "db.tail.example", "5439:5432", "http://db.tail.example:3907", 5439},
      {"configured service host wins", "root@db1", 0, "100.100.1.2", true, "100.100.1.2",
       "100.100.1.2:5432:5432", "http://100.100.1.2:3900", 5432},
      {"IPv6 service host is bracketed", "root@db1", 0, "fd7a:115c:a1e0::9", true,
       "fd7a:115c:a1e0::9", "[fd7a:115c:a1e0::9]:5432:5432", "http://[fd7a:115c:a1e0::9]:3900",
       5432},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    if (c.node_address.empty()) {
      ASSERT_TRUE(state::SaveConfig(dir.Path(), state::Config{.ServicePortOffset = c.offset}));
    } else {
      ASSERT_TRUE(state::AddNode(
          dir.Path(), state::Node{.Name = "db1", .Address = c.node_address, .Port = 2222}));
      ASSERT_TRUE(state::SaveConfig(dir.Path(), state::Config{.DataNode = "db1",
                                                              .ServiceHost = c.service_host,
                                                              .ServicePortOffset = c.offset}));
    }
    auto b = NewBroker(dir.Path());
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->Remote(), c.remote);
    EXPECT_EQ(b->HostFor("stavelin-postgres"), c.host_for);
    EXPECT_EQ(publishFlag(*b, 5432), c.publish);
    EXPECT_EQ(b->GarageEndpoint(), c.garage);
    EXPECT_EQ(urlPort(*b, 5432), c.url_port);
    EXPECT_EQ(b->DataDir(), dir.Path());
    if (c.remote) {
      EXPECT_EQ(b->DataNode(), "db1");
      EXPECT_EQ(b->Deployer().Host, c.node_address);
      EXPECT_EQ(b->Deployer().Port, 2222);
      EXPECT_EQ(b->Deployer().KeyPath, dir.Path() + "/node_key");
      EXPECT_EQ(b->Deployer().KnownHosts, dir.Path() + "/known_hosts");
      EXPECT_TRUE(base::Exists(dir.Path() + "/node_key")) << "the node key is made on first use";
    } else {
      EXPECT_TRUE(b->Deployer().IsLocal());
      EXPECT_FALSE(base::Exists(dir.Path() + "/node_key"));
    }
  }
}

TEST_F(BrokerTest, NewBrokerErrors) {
  configure(state::Config{.DataNode = "ghost"});
  auto missing = NewBroker(data_.Path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "dataNode \"ghost\" is not a registered node");

  testkit::WriteFile(data_.Sub("config.json"), "{not json");
  auto broken = NewBroker(data_.Path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, state::LoadConfig(data_.Path()).error->message);
}

TEST_F(BrokerTest, ServiceStatusesOnTheControlNode) {
  docker({"network", "create", "stavelin-net"});
  docker({"run", "-d", "--name", "stavelin-postgres", "--network", "stavelin-net",
          "stavelin-postgres:walg"});
  auto rows = broker().ServiceStatuses();
  EXPECT_EQ(rows, (std::vector<ServiceStatus>{
                      {.Name = "postgres",
                       .Container = "stavelin-postgres",
                       .Status = "running",
                       .Node = "control node"},
                      {.Name = "s3",
                       .Container = "stavelin-garage",
                       .Status = "not provisioned",
                       .Node = "control node"},
                  }));
  EXPECT_TRUE(fakes_.Calls("ssh").empty());

  docker({"stop", "stavelin-postgres"});
  EXPECT_EQ(broker().ServiceStatuses()[0].Status, "exited");

  const auto text =
      base::json::Write(JSONFields(static_cast<const ServiceStatus*>(nullptr)).Write(rows[1]));
  EXPECT_EQ(
      text,
      R"({"name":"s3","container":"stavelin-garage","status":"not provisioned","node":"control node"})");
}

TEST_F(BrokerTest, ServiceStatusesAndFleetOnADataNode) {
  dataNode("root@100.64.0.9");
  docker({"run", "-d", "--name", "stavelin-garage", "garage:v1"});
  fakes_.ClearCalls("docker");
  rule("^ps -a --filter label=stavelin.managed=true", 0,
       "stavelin-postgres\tUp 3 hours\tstavelin-postgres:walg\n"
       "   \n"
       "no-tab-line\n"
       "stavelin-redis-web\tExited (0) 2 days ago\n"
       "odd\tUp\timage\twith tab\n");
  const Broker b = broker();
  auto rows = b.ServiceStatuses();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "not provisioned");
  EXPECT_EQ(rows[1].Status, "running");
  EXPECT_EQ(rows[0].Node, "db1");

  using Row = std::map<std::string, std::string>;
  EXPECT_EQ(b.FleetContainers(),
            (std::vector<Row>{
                {{"name", "stavelin-postgres"},
                 {"status", "Up 3 hours"},
                 {"image", "stavelin-postgres:walg"}},
                {{"name", "stavelin-redis-web"}, {"status", "Exited (0) 2 days ago"}},
                {{"name", "odd"}, {"status", "Up"}, {"image", "image\twith tab"}},
            }));
  // Everything went through ssh to the node, with the format's two tabs intact.
  auto ssh = fakes_.Calls("ssh");
  ASSERT_EQ(ssh.size(), 3u);
  EXPECT_EQ(ssh[2].argv.back(),
            "docker 'ps' '-a' '--filter' 'label=stavelin.managed=true' '--format' "
            "'{{.Names}}\t{{.Status}}\t{{.Image}}'");

  fakes_.SetTable("docker", json{{"rules", json::array({{{"match", "^ps"}, {"exit", 1}}})}});
  EXPECT_TRUE(b.FleetContainers().empty()) << "a failed listing is an empty one";
}

TEST_F(BrokerTest, FleetIsEmptyOnTheControlNode) {
  EXPECT_TRUE(broker().FleetContainers().empty());
  EXPECT_TRUE(fakes_.Calls("docker").empty());
}

TEST_F(BrokerTest, ResolveWalgEnv) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> reserved;
    Env want;
  };
  const std::vector<Case> cases = {
      {"nothing set: the mounted folder", {}, {{"WALG_FILE_PREFIX", "/walbackups"}}},
      {"empty values are left out",
       {{"WALG_S3_PREFIX", ""}, {"AWS_REGION", ""}, {"WALG_FILE_PREFIX", ""}},
       {{"WALG_FILE_PREFIX", "/walbackups"}}},
      {"S3 with an endpoint forces path style",
       {{"WALG_S3_PREFIX", "s3://wal/pg"},
        {"AWS_ENDPOINT", "https://s3.example"},
        {"AWS_ACCESS_KEY_ID", "AK"},
        {"AWS_SECRET_ACCESS_KEY", "SK"},
        {"AWS_REGION", "eu-1"},
        {"RESTIC_PASSWORD", "not wal-g's"}},
       {{"WALG_S3_PREFIX", "s3://wal/pg"},
        {"AWS_ENDPOINT", "https://s3.example"},
        {"AWS_ACCESS_KEY_ID", "AK"},
        {"AWS_SECRET_ACCESS_KEY", "SK"},
        {"AWS_REGION", "eu-1"},
        {"AWS_S3_FORCE_PATH_STYLE", "true"}}},
      {"S3 without an endpoint",
       {{"WALG_S3_PREFIX", "s3://wal"}},
       {{"WALG_S3_PREFIX", "s3://wal"}}},
      {"both prefixes are kept",
       {{"WALG_S3_PREFIX", "s3://wal"}, {"WALG_FILE_PREFIX", "/elsewhere"}},
       {{"WALG_S3_PREFIX", "s3://wal"}, {"WALG_FILE_PREFIX", "/elsewhere"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    if (!c.reserved.empty()) {
      ASSERT_TRUE(secrets::Set(dir.Path(), "_stavelin", c.reserved));
    }
    auto env = ResolveWalgEnv(dir.Path());
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_EQ(*env, c.want);
  }
}

TEST_F(BrokerTest, RandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto h = randomHex(24);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 48u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
    seen.insert(*h);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(randomHex(0).value_or("x"), "");
}

TEST_F(BrokerTest, ProvisionDispatch) {
  const Broker b = broker();
  struct Case {
    std::string app, type, want;
  };
  for (const auto& c : std::vector<Case>{
           {"web", "mysql", "unknown service type \"mysql\" (postgres|redis|s3)"},
           {"web", "Postgres", "unknown service type \"Postgres\" (postgres|redis|s3)"},
           {"web", "", "unknown service type \"\" (postgres|redis|s3)"},
           {"Bad_App", "postgres", "invalid app name \"Bad_App\""},
           {"x\"; DROP ROLE postgres; --", "postgres",
            "invalid app name \"x\\\"; DROP ROLE postgres; --\""},
           {"../web", "redis", "invalid app name \"../web\""},
       }) {
    SCOPED_TRACE(c.app + " " + c.type);
    auto got = b.Provision(c.app, c.type);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
  EXPECT_TRUE(fakes_.Calls("docker").empty()) << "nothing runs for a refused request";
}

TEST_F(BrokerTest, ServiceEnvKeys) {
  EXPECT_EQ(
      serviceEnvKeys(),
      (std::map<std::string, std::vector<std::string>>{
          {"postgres", {"DATABASE_URL"}},
          {"redis", {"REDIS_URL"}},
          {"s3",
           {"S3_ENDPOINT", "S3_BUCKET", "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY", "S3_REGION"}},
      }));
}

}  // namespace
}  // namespace stavelin::broker
