// Sharing, removal and deprovisioning through the settings file, the secret store and a fake
// docker that answers for the service containers.
#include "internal/apps/config.h"
#include "internal/broker/test_support.h"
#include "internal/secrets/secrets.h"
#include "internal/servicekind/test_support.h"

namespace stavelin::broker {
namespace {

class ShareTest : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    fakes_.SetTable("docker", json{{"stateful", true},
                                   {"rules", json::array()},
                                   {"record_stdin", true},
                                   {"record_env", json::array({"MC_HOST_t"})}});
  }

  void setEnv(const std::string& app, const std::map<std::string, std::string>& vars) {
    ASSERT_TRUE(secrets::Set(data_.Path(), app, vars));
  }
  std::string settings(const std::string& app) {
    return testkit::ReadFile(apps::SettingsPath(data_.Path(), app));
  }
  void writeSettings(const std::string& app, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(data_.Sub("apps"), 0700));
    testkit::WriteFile(apps::SettingsPath(data_.Path(), app), text, 0600);
  }
  // serviceContainers starts the shared containers and the app's Redis as earlier provisions
  // left them.
  void serviceContainers(const std::string& app) {
    for (const std::string& name :
         std::vector<std::string>{"stavelin-postgres", "stavelin-garage", "stavelin-redis-" + app})
      docker({"run", "-d", "--name", name, "busybox"});
  }
  // pgRole makes the role lookup answer that the app's role exists.
  void pgRole(bool exists) {
    rule("^exec stavelin-postgres psql -U postgres -tAc ", 0, exists ? "1\n" : "\n");
    rule("^exec -i stavelin-postgres psql -U postgres -q -v ON_ERROR_STOP=1$", 0);
  }
  // The SQL texts that reached psql, in order.
  std::vector<std::string> sqlInputs() {
    std::vector<std::string> out;
    for (const auto& c : fakes_.Calls("docker"))
      if (c.Line().starts_with("exec -i stavelin-postgres psql")) out.push_back(c.stdin_text);
    return out;
  }
  std::vector<std::string> garageCalls() {
    std::vector<std::string> out;
    for (const auto& l : dockerLines())
      if (l.starts_with("exec stavelin-garage /garage ")) out.push_back(l.substr(29));
    return out;
  }
  std::vector<testkit::FakeCall> mcCalls() {
    std::vector<testkit::FakeCall> out;
    for (const auto& c : fakes_.Calls("docker"))
      if (c.Line().find(kMcImage) != std::string::npos) out.push_back(c);
    return out;
  }
};

const std::map<std::string, std::string> kS3 = {
    {"S3_ENDPOINT", "http://stavelin-garage:3900"},
    {"S3_BUCKET", "shop"},
    {"S3_ACCESS_KEY_ID", "GK0123"},
    {"S3_SECRET_ACCESS_KEY", "s3cr:t/@x"},
    {"S3_REGION", "garage"},
};

TEST_F(ShareTest, ShareCopiesSettingsAndRecordsTheSource) {
  setEnv("shop", {{"DATABASE_URL", "postgres://shop:pw@stavelin-postgres:5432/shop"}});
  setEnv("shop", kS3);
  writeSettings("web", "{\"jobs\": [{\"name\": \"a\"}], \"port\": 8080}\n");

  auto env = broker().Share("web", "postgres", "shop");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(*env, (Env{{"DATABASE_URL", "postgres://shop:pw@stavelin-postgres:5432/shop"}}));
  auto s3 = broker().Share("web", "s3", "shop");
  ASSERT_TRUE(s3) << s3.error().message;
  EXPECT_EQ(*s3, Env(kS3.begin(), kS3.end()));

  EXPECT_EQ(settings("web"),
            "{\n  \"jobs\": [\n    {\n      \"name\": \"a\"\n    }\n  ],\n  \"port\": 8080,\n"
            "  \"serviceFrom\": {\n    \"postgres\": \"shop\",\n    \"s3\": \"shop\"\n  }\n}\n");
  EXPECT_EQ(SharedFrom(data_.Path(), "web", "postgres"), "shop");
  EXPECT_EQ(SharedFrom(data_.Path(), "web", "redis"), "");
  // Sharing runs nothing on the services host.
  EXPECT_TRUE(dockerLines().empty());
}

TEST_F(ShareTest, ShareRefusals) {
  setEnv("shop", {{"S3_ENDPOINT", "http://stavelin-garage:3900"}, {"S3_BUCKET", "shop"}});
  struct Case {
    std::string type, source, want;
  } cases[] = {
      {servicekind::testing::NoKind(), "shop",
       servicekind::testing::UnknownKindError(servicekind::testing::NoKind())},
      {"Postgres", "shop", servicekind::testing::UnknownKindError("Postgres")},
      {"redis", "web", "an app cannot share its own service"},
      {"redis", "../x", "invalid app name \"../x\""},
      {"redis", "shop", "shop has no redis provisioned — run: stavelin services add shop redis"},
      // Every key of the type must be there: a half-provisioned source is refused.
      {"s3", "shop", "shop has no s3 provisioned — run: stavelin services add shop s3"},
      {"postgres", "nobody",
       "nobody has no postgres provisioned — run: stavelin services add "
       "nobody postgres"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " from " + c.source);
    auto env = broker().Share("web", c.type, c.source);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message, c.want);
  }
  EXPECT_FALSE(base::Exists(apps::SettingsPath(data_.Path(), "web")));
}

TEST_F(ShareTest, BrokenSettingsFileIsNeverWrittenOver) {
  setEnv("shop", {{"REDIS_URL", "redis://default:pw@stavelin-redis-shop:6379/0"}});
  const std::string broken = "{\"port\": 80,";
  writeSettings("web", broken);
  auto env = broker().Share("web", "redis", "shop");
  ASSERT_FALSE(env);
  EXPECT_TRUE(env.error().message.starts_with("parsing apps/web.json: ")) << env.error().message;
  writeSettings("api", "[1]\n");
  auto other = broker().Share("api", "redis", "shop");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message.starts_with("parsing apps/api.json: "));
  EXPECT_EQ(settings("web"), broken);
  EXPECT_EQ(settings("api"), "[1]\n");
  // Reading alone sees no sharing in such a file, and a serviceFrom that is no object (or a
  // source that is no text) counts as none.
  EXPECT_EQ(SharedFrom(data_.Path(), "web", "redis"), "");
  writeSettings("a", "{\"serviceFrom\": [\"redis\"]}");
  writeSettings("b", "{\"serviceFrom\": {\"redis\": 3}}");
  EXPECT_EQ(SharedFrom(data_.Path(), "a", "redis"), "");
  EXPECT_EQ(SharedFrom(data_.Path(), "b", "redis"), "");
}

TEST_F(ShareTest, RemovingASharedServiceOnlyDropsTheRecord) {
  serviceContainers("shop");
  writeSettings("web",
                "{\"port\": 80, \"serviceFrom\": {\"postgres\": \"shop\", \"s3\": \"shop\"}}");
  auto keys = broker().Remove("web", "s3");
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(*keys, (std::vector<std::string>{"S3_ENDPOINT", "S3_BUCKET", "S3_ACCESS_KEY_ID",
                                             "S3_SECRET_ACCESS_KEY", "S3_REGION"}));
  EXPECT_EQ(settings("web"),
            "{\n  \"port\": 80,\n  \"serviceFrom\": {\n    \"postgres\": \"shop\"\n  }\n}\n");
  keys = broker().Remove("web", "postgres");
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(*keys, (std::vector<std::string>{"DATABASE_URL"}));
  // The last record takes the whole key with it.
  EXPECT_EQ(settings("web"), "{\n  \"port\": 80\n}\n");
  // Nothing of the source was looked at, let alone removed.
  for (const auto& l : dockerLines()) EXPECT_TRUE(l.starts_with("run -d ")) << l;
}

TEST_F(ShareTest, RemoveOwnServices) {
  auto redis = broker().Remove("web", "redis");
  ASSERT_TRUE(redis) << redis.error().message;  // no container: nothing to do
  EXPECT_EQ(*redis, (std::vector<std::string>{"REDIS_URL"}));

  serviceContainers("web");
  ASSERT_TRUE(broker().Remove("web", "redis"));
  EXPECT_TRUE(container("stavelin-redis-web").is_null());
  EXPECT_FALSE(container("stavelin-postgres").is_null());

  pgRole(true);
  auto pg = broker().Remove("web", "postgres");
  ASSERT_TRUE(pg) << pg.error().message;
  EXPECT_EQ(*pg, (std::vector<std::string>{"DATABASE_URL"}));
  EXPECT_EQ(sqlInputs(),
            (std::vector<std::string>{
                "DROP DATABASE IF EXISTS \"web\" WITH (FORCE);\nSELECT format('DROP DATABASE IF "
                "EXISTS %I WITH (FORCE)', datname) FROM pg_database WHERE datdba = (SELECT oid "
                "FROM pg_roles WHERE rolname = 'web') \\gexec\nDROP ROLE IF EXISTS \"web\";\n"}));

  const auto word = servicekind::testing::NoKind();
  auto bad = broker().Remove("web", word);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, servicekind::testing::UnknownKindError(word));
}

TEST_F(ShareTest, RemoveS3EmptiesTheBucketWithoutPuttingSecretsOnCommandLines) {
  serviceContainers("web");
  auto s3 = kS3;
  s3["S3_BUCKET"] = "web";
  setEnv("web", s3);
  rule("^exec stavelin-garage /garage (bucket|key) info web$", 0, "ok\n");
  rule("^exec stavelin-garage /garage (bucket|key) delete --yes web$", 0);
  rule("^run --rm --network stavelin-net -e MC_HOST_t ", 0);
  auto keys = broker().Remove("web", "s3");
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->size(), 5u);
  EXPECT_EQ(garageCalls(), (std::vector<std::string>{"bucket info web", "bucket delete --yes web",
                                                     "key info web", "key delete --yes web"}));
  const auto mc = mcCalls();
  ASSERT_EQ(mc.size(), 1u);
  EXPECT_EQ(mc[0].argv, (Args{"run", "--rm", "--network", "stavelin-net", "-e", "MC_HOST_t",
                              kMcImage, "rm", "--recursive", "--force", "t/web"}));
  // The credentials reach the client by environment, encoded so that no ':', '/' or '@' of a
  // secret changes where the URL's parts end.
  EXPECT_EQ(mc[0].env.at("MC_HOST_t"), "http://GK0123:s3cr%3At%2F%40x@stavelin-garage:3900");
  expectNotOnCommandLines("s3cr:t/@x");
  // The bucket went before the app's settings for it did, so emptying could still use them.
  const auto lines = dockerLines();
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  EXPECT_LT(at("run --rm"), at("exec stavelin-garage /garage bucket delete"));
}

TEST_F(ShareTest, RemovalFailuresAreReported) {
  struct Case {
    std::string name, type, match, out, want;
  } cases[] = {
      {"redis", "redis", "^rm -f stavelin-redis-web$", "Error: device busy",
       "removing redis for web: Error: device busy"},
      {"sql", "postgres", "^exec -i stavelin-postgres psql", "ERROR:  database is in use",
       "psql: ERROR:  database is in use"},
      {"bucket", "s3", "^exec stavelin-garage /garage bucket delete", "Error: bucket not empty",
       "deleting bucket web: Error: bucket not empty"},
      {"key", "s3", "^exec stavelin-garage /garage key delete", "Error: no such key",
       "deleting garage key web: Error: no such key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.SetTable("docker", json{{"stateful", true}, {"rules", json::array()}});
    serviceContainers("web");
    rule(c.match, 1, "", c.out + "\n");
    pgRole(true);
    rule("^exec stavelin-garage /garage (bucket|key) info web$", 0, "ok\n");
    rule("^exec stavelin-garage /garage", 0);
    auto r = broker().Remove("web", c.type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    docker({"rm", "-f", "stavelin-postgres", "stavelin-garage", "stavelin-redis-web"});
  }
}

TEST_F(ShareTest, DeprovisionTearsDownOwnServicesAndSkipsSharedOnes) {
  struct Case {
    std::string name;
    bool keep_data;
    std::string settings;
    std::vector<std::string> sql, garage;
    bool redis_gone;
  } cases[] = {
      {"all",
       false,
       "{}",
       {"DROP DATABASE IF EXISTS \"web\" WITH (FORCE);\nSELECT format('DROP DATABASE IF EXISTS %I "
        "WITH (FORCE)', datname) FROM pg_database WHERE datdba = (SELECT oid FROM pg_roles WHERE "
        "rolname = 'web') \\gexec\nDROP ROLE IF EXISTS \"web\";\n"},
       {"bucket info web", "bucket delete --yes web", "key info web", "key delete --yes web"},
       true},
      // Keeping data: the role only loses its login and the bucket stays; the key still goes.
      {"keep data",
       true,
       "{}",
       {"ALTER ROLE \"web\" NOLOGIN;\n"},
       {"key info web", "key delete --yes web"},
       true},
      {"shared ones are the source's",
       false,
       "{\"serviceFrom\": {\"postgres\": \"shop\", \"redis\": \"shop\", \"s3\": \"shop\"}}",
       {},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.SetTable("docker",
                    json{{"stateful", true}, {"rules", json::array()}, {"record_stdin", true}});
    fakes_.ClearCalls("docker");
    serviceContainers("web");
    writeSettings("web", c.settings);
    pgRole(true);
    rule("^exec stavelin-garage /garage (bucket|key) info web$", 0, "ok\n");
    rule("^exec stavelin-garage /garage", 0);
    rule("^run --rm --network stavelin-net", 0);
    ASSERT_TRUE(broker().Deprovision("web", c.keep_data));
    EXPECT_EQ(sqlInputs(), c.sql);
    EXPECT_EQ(garageCalls(), c.garage);
    EXPECT_EQ(container("stavelin-redis-web").is_null(), c.redis_gone);
    docker({"rm", "-f", "stavelin-postgres", "stavelin-garage", "stavelin-redis-web"});
  }
}

TEST_F(ShareTest, DeletingAnAppNamedLikeTheBackupKeyLeavesThatKey) {
  // Such an app could be made before the name was reserved; its bucket was its own, the key of
  // its name is the system's.
  const std::string app = kBackupKeyName;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep data" : "delete");
    fakes_.ClearCalls("docker");
    serviceContainers(app);
    pgRole(false);
    rule("^exec stavelin-garage /garage (bucket|key) info ", 0, "ok\n");
    rule("^exec stavelin-garage /garage", 0);
    rule("^run --rm --network stavelin-net", 0);
    auto done = broker().Deprovision(app, keep);
    ASSERT_TRUE(done) << done.error().message;
    for (const auto& call : garageCalls()) EXPECT_FALSE(call.starts_with("key ")) << call;
    EXPECT_EQ(garageCalls().size(), keep ? 0u : 2u);
    docker({"rm", "-f", "stavelin-postgres", "stavelin-garage", "stavelin-redis-" + app});
  }
}

TEST_F(ShareTest, DeprovisionStopsAtTheFirstFailure) {
  serviceContainers("web");
  pgRole(true);
  rule("^rm -f stavelin-redis-web$", 1, "", "Error: busy\n");
  auto r = broker().Deprovision("web", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "removing redis for web: Error: busy");
  EXPECT_TRUE(sqlInputs().empty());
  EXPECT_TRUE(garageCalls().empty());
}

TEST_F(ShareTest, DeprovisionWithoutServicesDoesNothing) {
  // No service container on the host: every step has nothing to do.
  ASSERT_TRUE(broker().Deprovision("web", false));
  for (const auto& l : dockerLines()) EXPECT_TRUE(l.starts_with("container inspect ")) << l;
  // A database of the app's name without its role is not ours to drop.
  serviceContainers("web");
  pgRole(false);
  ASSERT_TRUE(broker().Deprovision("web", false));
  EXPECT_TRUE(sqlInputs().empty());
}

// A services host that ssh cannot reach (its status 255), or that does not answer in time, is
// never taken for one without the service: the removal fails, so the caller keeps the app's
// settings and the removal can be run again.
TEST_F(ShareTest, RemovalFailsWhenTheServicesHostDoesNotAnswer) {
  testkit::ShortLooks short_looks(std::chrono::milliseconds(300));
  dataNode("root@db1.example");
  struct Case {
    std::string name, ssh, type, want;
  } cases[] = {
      {"unreachable",
       "echo 'ssh: connect to host db1.example port 2222: Connection refused' >&2\nexit 255",
       "postgres",
       "removing postgres for web: could not look at the services host: docker container inspect "
       "stavelin-postgres on root@db1.example: ssh: connect to host db1.example port 2222: "
       "Connection refused"},
      {"unreachable",
       "echo 'ssh: connect to host db1.example port 2222: Connection refused' >&2\nexit 255",
       "redis",
       "removing redis for web: could not look at the services host: docker container inspect "
       "stavelin-redis-web on root@db1.example: ssh: connect to host db1.example port 2222: "
       "Connection refused"},
      {"silent", "exec sleep 20", "s3",
       "removing s3 for web: could not look at the services host: docker container inspect "
       "stavelin-garage on root@db1.example: no answer within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    testkit::WriteFile(fakes_.BinDir() + "/ssh", "#!/bin/sh\n" + c.ssh + "\n", 0755);
    const auto start = std::chrono::steady_clock::now();
    auto removed = broker().Remove("web", c.type);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, c.want);
    auto all = broker().Deprovision("web", false);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message.substr(0, all.error().message.find(':')),
              "removing redis for web");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace stavelin::broker
